#pragma once
// Encoded words in free-text header values (RFC 2047):
// "=?" charset "?" B-or-Q "?" encoded-text "?=".
//
// TextHeaderDecoder takes an (unfolded) header value as it arrives and hands
// the text on in runs, each labelled with its character set: plain runs in the
// receiver's default set, each encoded word decoded from Base64 ("B") or the
// Q encoding ("Q") and labelled with the set it names.
//
//   TextHeaderDecoder decoder;
//   decoder.SetTarget(runs);              // a CharsetRunReceiver
//   decoder.ReceiveAll("Caf=?ISO-8859-1?Q?=E9?= ok");
//   // runs: default "Caf", then ISO-8859-1 {0xE9}, then default " ok"
//
// Blanks between two adjacent encoded words are dropped; blanks between an
// encoded word and plain text stay. The decoder never fails on its input: a
// head it cannot use (a set name over 80 bytes, an encoding other than one B
// or Q letter) goes out as plain text, and a word left open at the end is
// decoded to the end. Any cut of the value into pieces gives the same runs.
#include <cstdint>

#include "foundation/streams/ByteStreams.h"
#include "foundation/streams/Codecs.h"
#include "foundation/streams/LineFraming.h"

// Receiver of labelled runs. Each returned DataReceiver gets Begin, the run's
// bytes and End before the next run is asked for.
class CharsetRunReceiver {
 public:
  virtual ~CharsetRunReceiver() = default;
  virtual void Begin() {}
  virtual DataReceiver& DefaultText() = 0;
  // The set's name as written in the word (no case change).
  virtual DataReceiver& CharsetText(ByteRange charsetName) = 0;
  virtual void End() {}
};

// The Q encoding: '_' is a space, "=XX" (two hexadecimal digits of either
// case) the byte they spell; anything else, a malformed escape included, is
// passed on as it is. An escape cut by the end of a piece is completed by the
// next one.
class QDecodingDataMaker : public DataReceiver {
 public:
  QDecodingDataMaker() = default;
  explicit QDecodingDataMaker(DataReceiver& target) : target_(&target) {}
  void SetTarget(DataReceiver& target) { target_ = &target; }

  void Begin() override;
  void ReceiveRange(const std::uint8_t* begin, const std::uint8_t* end) override;
  // A held escape goes out as ordinary bytes.
  void End() override;

 private:
  DataReceiver* target_ = nullptr;
  std::uint8_t held_[3] = {};
  std::uint32_t heldCount_ = 0;
};

class TextHeaderDecoder : public DataReceiver {
 public:
  // Raised when a word's head names an unusable encoding; caught inside the
  // decoder, which then treats the head as plain text.
  VLT_DECLARE_EXCEPTION(UnknownTransferEncodingTag, DebuggableException);

  // "=?" + up to 80 name bytes + "?X?".
  static constexpr std::uint32_t HoldCapacity = 85;

  TextHeaderDecoder() = default;
  TextHeaderDecoder(const TextHeaderDecoder&) = delete;
  TextHeaderDecoder& operator=(const TextHeaderDecoder&) = delete;
  void SetTarget(CharsetRunReceiver& target) { target_ = &target; }

  void Begin() override;
  void ReceiveRange(const std::uint8_t* begin, const std::uint8_t* end) override;
  void End() override;

 private:
  enum class State { PlainText, EqualsSeen, CharsetName, EncodingLetter, EncodedText, QuestionSeen, AfterWord,
                     AfterWordEquals };

  // Bytes for the open run (a plain run is opened when none is).
  void Write(const std::uint8_t* begin, const std::uint8_t* end);
  // The held bytes go to the open run.
  void WriteHeld();
  void Hold(std::uint8_t b) { held_[heldCount_++] = b; }
  void EndHead();
  void StartWord();
  void EndWord();
  void CloseRun();

  CharsetRunReceiver* target_ = nullptr;
  DataReceiver* run_ = nullptr;
  State state_ = State::PlainText;
  // Bytes that may still turn out to belong to a word's frame, or to the
  // blanks between two words, and so are not yet written.
  std::uint8_t held_[HoldCapacity] = {};
  std::uint32_t heldCount_ = 0;
  LineMaker lines_;
  Base64DecodingDataMaker base64_;
  QDecodingDataMaker q_;
};
