#include "foundation/PercentEncoding.h"

#include "foundation/Codecs.h"

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

}  // namespace

void URLEncoder::WritePending(ByteCursor& output) {
  while (pending_digits_ != 0 && output.current < output.end) {
    const unsigned nibble = pending_digits_ == 2 ? current_ >> 4 : current_ & 0x0F;
    *output.current++ = static_cast<std::uint8_t>(kHexDigits[nibble]);
    --pending_digits_;
  }
}

void URLEncoder::Filter(ByteCursor& input, ByteCursor& output) {
  WritePending(output);
  while (pending_digits_ == 0 && input.current < input.end && output.current < output.end) {
    const std::uint8_t byte = *input.current++;
    if (kept_.Contains(byte)) {
      *output.current++ = byte;
      continue;
    }
    *output.current++ = '%';
    current_ = byte;
    pending_digits_ = 2;
    WritePending(output);
  }
}

void URLEncoder::Finish(ByteCursor& output) { WritePending(output); }

std::uint64_t URLEncodedLength(UStringRef<UTF8> text, const Ascii::CharacterClass& kept) {
  std::uint64_t length = text.Length();
  for (const std::uint8_t* p = text.Begin(); p < text.End(); ++p) {
    if (!kept.Contains(*p)) length += 2;
  }
  return length;
}

CopiedUString<UTF8> URLEncodeToUString(UStringRef<UTF8> text, const Ascii::CharacterClass& kept) {
  if (text.IsEmpty()) return CopiedUString<UTF8>();
  const std::uint64_t length = URLEncodedLength(text, kept);
  AutoUString<UTF8> encoded(AutoUString<UTF8>::SizedTag{}, length, length);
  URLEncoder encoder(kept);
  ByteCursor input = ByteCursor::Input(text.Begin(), text.End());
  ByteCursor output(encoded.Data(), encoded.Data() + length);
  encoder.Filter(input, output);
  return CopiedUString<UTF8>(std::move(encoded));
}

CopiedUString<UTF8> URLDecodeToUString(UStringRef<UTF8> text) {
  if (text.IsEmpty()) return CopiedUString<UTF8>();
  // Decoding never lengthens a text.
  AutoUString<UTF8> decoded(AutoUString<UTF8>::SizedTag{}, text.Length(), text.Length());
  URLDecoder decoder;
  ByteCursor input = ByteCursor::Input(text.Begin(), text.End());
  ByteCursor output(decoded.Data(), decoded.Data() + text.Length());
  decoder.Filter(input, output);
  if (!decoder.CanEnd()) decoder.Finish(output);
  decoded.SetEnd(output.current);
  return CopiedUString<UTF8>(std::move(decoded));
}
