#pragma once
// Base64, hexadecimal and percent (URL) codecs, each a DataFilter that keeps
// its partial state between calls, so any block boundary is allowed.
//
//   Base64Encode(ByteRange(std::string_view("abc")))   -> "YWJj"
//   Base64Decode(MakeRef("YW\r\nJj"))                  -> {'a', 'b', 'c'}   (tolerant)
//   HexEncode(bytes)                                    -> lower-case digits
//   URLDecodeToText(MakeRef("a+b%2Bc"))                 -> "a b+c"
//
// Base64 follows RFC 4648 section 4 with padding on output; the decoder skips
// every byte outside the alphabet ('=', white space, line ends, anything) and
// drops an incomplete last quantum without error. The URL-safe form (section
// 5 alphabet, no padding) is made by character substitution around it. Hex
// decoding is strict: anything but a hex digit, or an odd count, throws
// InvalidHexDigit. Percent decoding leaves malformed escapes as they were.
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/streams/ByteStreams.h"
#include "foundation/errors/Exceptions.h"
#include "foundation/streams/LineReceivers.h"
#include "foundation/text/UString.h"

// A character that is not a hexadecimal digit, or an odd number of digits.
VLT_DECLARE_EXCEPTION(InvalidHexDigit, DebuggableException);

class Base64Encoder : public DataFilter {
 public:
  void Filter(ByteCursor& input, ByteCursor& output) override;
  bool CanEnd() override { return pending_ == 0; }
  // Writes the last characters and the '=' padding.
  void Finish(ByteCursor& output) override;

 private:
  std::uint32_t bits_ = 0;
  std::uint8_t pending_ = 0;
};

class Base64Decoder : public DataFilter {
 public:
  void Filter(ByteCursor& input, ByteCursor& output) override;
  // Clears a partial quantum.
  void Reset() {
    bits_ = 0;
    pending_ = 0;
  }
  // True when the decoding table maps exactly the standard alphabet.
  static bool CheckTable();

 private:
  std::uint32_t bits_ = 0;
  std::uint8_t pending_ = 0;
};

// Decodes Base64 text that arrives as lines into a target receiver; line
// breaks are not data and a quantum may continue on the next line.
class Base64DecodingDataMaker : public LineReceiver {
 public:
  Base64DecodingDataMaker() = default;
  explicit Base64DecodingDataMaker(DataReceiver& target) : target_(&target) {}
  void SetTarget(DataReceiver& target) { target_ = &target; }

  void Begin(std::uint64_t offset) override;
  void LineText(const std::uint8_t* begin, const std::uint8_t* end) override;
  void LineEnd(std::uint64_t, std::uint64_t) override {}
  void End(std::uint64_t offset) override;

 private:
  Base64Decoder decoder_;
  DataReceiver* target_ = nullptr;
};

class HexEncoder : public DataFilter {
 public:
  void Filter(ByteCursor& input, ByteCursor& output) override;
  bool CanEnd() override { return pending_ == 0; }
  void Finish(ByteCursor& output) override;

 private:
  std::uint8_t pending_ = 0;  // a second digit still to write, 0 when none
};

class HexDecoder : public DataFilter {
 public:
  void Filter(ByteCursor& input, ByteCursor& output) override;
  bool CanEnd() override { return pending_ == 0; }
  // A digit left over (an odd count) throws InvalidHexDigit.
  void Finish(ByteCursor& output) override;
  void Reset() { pending_ = 0; }

 private:
  std::uint8_t pending_ = 0;  // a first digit waiting for its pair, 0 when none
};

// Undoes percent-encoding; '+' stays '+' and a '%' that starts no complete
// escape is kept as written ("%4g" stays "%4g", "%%41" gives "%A").
class URLDecoder : public DataFilter {
 public:
  void Filter(ByteCursor& input, ByteCursor& output) override;
  bool CanEnd() override { return state_ == Plain; }
  void Finish(ByteCursor& output) override;

 private:
  enum State : std::uint8_t { Plain = 0, AfterPercent = 1, AfterDigit = 2, SavedPending = 3 };
  State state_ = Plain;
  std::uint8_t saved_ = 0;
};

[[nodiscard]] std::string Base64Encode(ByteRange bytes);
// '+' -> '-', '/' -> '_', no '='.
[[nodiscard]] CopiedUString<UTF8> Base64UrlEncode(ByteRange bytes);
[[nodiscard]] std::vector<std::uint8_t> Base64Decode(UStringRef<UTF8> text);
[[nodiscard]] std::vector<std::uint8_t> Base64UrlDecode(UStringRef<UTF8> text);

[[nodiscard]] std::string HexEncode(ByteRange bytes);
[[nodiscard]] CopiedUString<UTF8> HexEncodeToUString(ByteRange bytes);
// The decoded bytes; InvalidHexDigit for a non-digit or an odd count.
[[nodiscard]] std::string HexDecode(UStringRef<UTF8> text);

// Form decoding of a query-string name or value: '+' becomes a space first,
// then escapes are decoded, so "%2B" stays a '+'.
[[nodiscard]] CopiedUString<UTF8> URLDecodeToText(UStringRef<UTF8> text);
