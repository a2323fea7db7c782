#pragma once
// Content transfer decoding of a MIME entity's body, chosen by the value of
// its Content-Transfer-Encoding field.
//
//   ContentTransferDecoder decoder;
//   LineReceiver& body = decoder.Select(ByteRange(encodingName), decodedSink);
//   // give `body` Begin, the body's lines and End; the decoded bytes reach
//   // decodedSink between its Begin and End.
//
// "base64" and "quoted-printable" are matched exactly (case and blanks
// count, as the relay's peers have always written them); every other name,
// "7bit" and "8bit" among them, passes the lines through, each followed by
// CR LF. (A file's bytes are written from a stream with FileDataReceiver,
// foundation/streams/ByteStreams.h.)
#include <cstdint>

#include "foundation/streams/ByteStreams.h"
#include "foundation/streams/Codecs.h"
#include "foundation/streams/LineFraming.h"
#include "foundation/streams/LineReceivers.h"

// Quoted-printable lines decoded into a LineReceiver: "=XX" (two hexadecimal
// digits of either case) becomes its byte, anything else passes unchanged,
// and the blanks at the end of a line are dropped. A '=' at the end of a line
// stays as text: lines are not joined. How a line is cut into pieces does not
// change the result (as long as a line's trailing blanks fit the 80-byte hold).
class QuotedPrintableLineMaker : public LineReceiver {
 public:
  static constexpr std::uint32_t BlankHoldCapacity = 80;

  QuotedPrintableLineMaker() = default;
  void SetTarget(LineReceiver& target) { target_ = &target; }

  void Begin(std::uint64_t offset) override;
  void LineText(const std::uint8_t* begin, const std::uint8_t* end) override;
  void LineEnd(std::uint64_t start, std::uint64_t end) override;
  void End(std::uint64_t offset) override;

 private:
  void Decode(const std::uint8_t* begin, const std::uint8_t* end);
  void PassHeldEscape();

  LineReceiver* target_ = nullptr;
  std::uint8_t escape_[3] = {};
  std::uint32_t escapeCount_ = 0;
  std::uint8_t blanks_[BlankHoldCapacity] = {};
  std::uint32_t blankCount_ = 0;
};

class ContentTransferDecoder {
 public:
  ContentTransferDecoder() = default;
  ContentTransferDecoder(const ContentTransferDecoder&) = delete;
  ContentTransferDecoder& operator=(const ContentTransferDecoder&) = delete;

  // The receiver of the encoded body lines for the named encoding, aimed at
  // `decoded`. Valid until the next Select or the decoder's end.
  LineReceiver& Select(ByteRange encodingName, DataReceiver& decoded);

 private:
  QuotedPrintableLineMaker quotedPrintable_;
  Base64DecodingDataMaker base64_;
  LineFlattener lines_{CRLFText.Begin(), CRLFText.End(), IgnoreDataReceiver::Instance()};
};
