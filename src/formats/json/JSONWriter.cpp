#include "formats/json/JSONWriter.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>

#include "foundation/numbers/FloatingPointNumerals.h"
#include "foundation/text/RawByteText.h"

namespace {

UStringRef<UTF8> WriterLiteral(std::string_view s) { return MakeRef(s); }

void Send(UTextReceiver<UTF8>& out, UStringRef<UTF8> text) { out.ReceiveText(text.Begin(), text.End()); }

// Which bytes a JSON string writes escaped: controls, '"', '\'', '/', '\\'
// and DEL. The apostrophe and the slash are escaped so that the text can sit
// inside HTML and single-quoted contexts unchanged.
struct EscapeTable {
  bool escaped[256] = {};
  constexpr EscapeTable() {
    for (int c = 0; c < 0x20; ++c) escaped[c] = true;
    escaped[0x22] = escaped[0x27] = escaped[0x2F] = escaped[0x5C] = escaped[0x7F] = true;
  }
};
constexpr EscapeTable kEscapes;

void WriteEscaped(UTextReceiver<UTF8>& out, const std::uint8_t* p, const std::uint8_t* end) {
  static constexpr char kHex[] = "0123456789abcdef";
  while (p < end) {
    const std::uint8_t* run = p;
    while (p < end && !kEscapes.escaped[*p]) ++p;
    if (p > run) out.ReceiveText(run, p);
    if (p == end) return;
    const std::uint8_t c = *p++;
    switch (c) {
      case 0x08:
        Send(out, WriterLiteral("\\b"));
        break;
      case 0x09:
        Send(out, WriterLiteral("\\t"));
        break;
      case 0x0A:
        Send(out, WriterLiteral("\\n"));
        break;
      case 0x0C:
        Send(out, WriterLiteral("\\f"));
        break;
      case 0x0D:
        Send(out, WriterLiteral("\\r"));
        break;
      case 0x22:
        Send(out, WriterLiteral("\\\""));
        break;
      case 0x5C:
        Send(out, WriterLiteral("\\\\"));
        break;
      default: {
        const std::uint8_t digits[2] = {static_cast<std::uint8_t>(kHex[c >> 4]),
                                        static_cast<std::uint8_t>(kHex[c & 0x0F])};
        Send(out, WriterLiteral("\\u00"));
        out.ReceiveText(digits, digits + 2);
        break;
      }
    }
  }
}

}  // namespace

void JSONEscaper::ReceiveText(const std::uint8_t* begin, const std::uint8_t* end) {
  WriteEscaped(*target_, begin, end);
}

void JSONWriter::Begin() { output_.Begin(UTF8{}); }

void JSONWriter::End() { output_.End(); }

void JSONWriter::WriteSeparator() {
  if (separator_pending_) Send(output_, WriterLiteral(","));
  separator_pending_ = true;
}

void JSONWriter::WriteToken(UStringRef<UTF8> token) {
  if (separator_pending_) Send(output_, WriterLiteral(","));
  Send(output_, token);
  separator_pending_ = false;
}

void JSONWriter::WriteCloser(UStringRef<UTF8> token) {
  Send(output_, token);
  separator_pending_ = true;
}

void JSONWriter::WriteQuotedEscaped(UStringRef<UTF8> text) {
  Send(output_, WriterLiteral("\""));
  WriteEscaped(output_, text.Begin(), text.End());
  Send(output_, WriterLiteral("\""));
}

void JSONWriter::WriteKey(UStringRef<UTF8> key) {
  WriteSeparator();
  WriteQuotedEscaped(key);
  Send(output_, WriterLiteral(":"));
  separator_pending_ = false;
}

void JSONWriter::WriteString(UStringRef<UTF8> text) {
  WriteSeparator();
  WriteQuotedEscaped(text);
}

void JSONWriter::WriteUnsigned(std::int64_t value) {
  WriteSeparator();
  char digits[24];
  const auto r = std::to_chars(digits, digits + sizeof digits, value);
  Send(output_, MakeRef(std::string_view(digits, static_cast<std::size_t>(r.ptr - digits))));
}

void JSONWriter::WriteBool(bool value) {
  WriteSeparator();
  Send(output_, WriterLiteral(value ? "true" : "false"));
}

void JSONWriter::WriteNull() {
  WriteSeparator();
  Send(output_, WriterLiteral("null"));
}

void JSONWriter::WriteFloat(double value, double precision) {
  WriteSeparator();
  // JSON has no infinities and no NaN, and no reader accepts the formatter's
  // "+infinity" or "NaN"; null is what other writers put there too (an
  // overflowing numeral such as 1e400 is read as an infinity).
  if (!std::isfinite(value)) {
    Send(output_, WriterLiteral("null"));
    return;
  }
  // The precision is relative to the value: the formatter's resolution is
  // absolute, and an absolute 1e-15 would write 1e-20 as zero.
  const double magnitude = std::fabs(value);
  const double resolution = magnitude > 0 && std::isfinite(magnitude) ? magnitude * precision : precision;
  const FloatingPointText formatted = FormatFloatingPoint(value, resolution);
  const UStringRef<UTF8> text = formatted.Text();
  // JSON wants a digit before the decimal point: ".5" -> "0.5", "-.5" -> "-0.5".
  const std::uint8_t* p = text.Begin();
  if (p < text.End() && *p == '-') ++p;
  if (p < text.End() && *p == '.') {
    Send(output_, UStringRef<UTF8>(text.Begin(), p));
    Send(output_, WriterLiteral("0"));
    Send(output_, UStringRef<UTF8>(p, text.End()));
    return;
  }
  Send(output_, text);
}

void JSONWriter::WriteOptional(const DuplicatingPtr<std::uint32_t>& value) {
  if (value.Get()) {
    WriteUnsigned(*value);
  } else {
    WriteNull();
  }
}

void JSONWriter::WriteRaw(UStringRef<UTF8> text) {
  WriteSeparator();
  Send(output_, text);
}

void JSONWriter::WriteCString(const char* text) { WriteString(MakeRef(std::string_view(text))); }

void JSONWriter::WriteFileLocation(const FileLocation& location) {
  // Convert before anything is written, so a failure leaves no half-written
  // member behind.
  if (location.IsRaw()) {
    const CopiedUString<UTF8> text = BinaryToUTF8String(location.Raw().Ref());
    WriteString(text.Ref());
    return;
  }
  WriteString(location.ToText().Ref());
}

UTextReceiver<UTF8>& JSONWriter::BeginStringValue() {
  WriteSeparator();
  Send(output_, WriterLiteral("\""));
  appender_.SetTarget(output_);
  escaper_.SetTarget(appender_);
  return escaper_;
}

void JSONWriter::EndStringValue() { Send(output_, WriterLiteral("\"")); }

CopiedUString<UTF8> EscapeJSONText(UStringRef<UTF8> text) {
  CopiedUString<UTF8> escaped;
  class Collector : public UTextReceiver<UTF8> {
   public:
    explicit Collector(CopiedUString<UTF8>& target) : target_(target) {}
    void Begin(const UTF8&) override {}
    void ReceiveText(const std::uint8_t* begin, const std::uint8_t* end) override {
      target_.AppendText(UStringRef<UTF8>(begin, end));
    }
    void End() override {}
    std::uint64_t LengthAfter(const std::uint8_t*, const std::uint8_t*) const override { return 0; }

   private:
    CopiedUString<UTF8>& target_;
  } collector(escaped);
  WriteEscaped(collector, text.Begin(), text.End());
  return escaped;
}
