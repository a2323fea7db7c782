#include "foundation/streams/PercentEncoding.h"

namespace {

inline std::uint8_t Digit(unsigned v) { return static_cast<std::uint8_t>(v < 10 ? '0' + v : 'a' + v - 10); }

// Decodes a whole text into an area of its own length (enough: decoding never
// lengthens) and returns the end of the decoded bytes.
std::uint8_t* DecodeInto(const std::uint8_t* begin, const std::uint8_t* end, std::uint8_t* out) {
  URLDecoder decoder;
  ByteCursor input = ByteCursor::Input(begin, end);
  ByteCursor output(out, out + (end - begin));
  decoder.Filter(input, output);
  decoder.Finish(output);
  return output.current;
}

}  // namespace

void URLEncoder::WriteOwed(ByteCursor& output) {
  while (pending_ != 0 && !output.IsFull()) {
    *output.current++ = Digit(pending_ == 2 ? current_ >> 4 : current_ & 15);
    --pending_;
  }
}

void URLEncoder::Filter(ByteCursor& input, ByteCursor& output) {
  WriteOwed(output);
  while (pending_ == 0 && !input.IsFull() && !output.IsFull()) {
    const std::uint8_t b = *input.current++;
    if (kept_->Contains(b)) {
      *output.current++ = b;
    } else {
      *output.current++ = '%';
      current_ = b;
      pending_ = 2;
      WriteOwed(output);
    }
  }
}

void URLEncoder::Finish(ByteCursor& output) { WriteOwed(output); }

std::uint64_t URLEncodedLength(UStringRef<UTF8> text, const Ascii::CharacterClass& kept) {
  std::uint64_t n = text.Length();
  for (const std::uint8_t* p = text.Begin(); p < text.End(); ++p) {
    if (!kept.Contains(*p)) n += 2;
  }
  return n;
}

CopiedUString<UTF8> URLEncodeToUString(UStringRef<UTF8> text, const Ascii::CharacterClass& kept) {
  if (text.IsEmpty()) return CopiedUString<UTF8>();
  const std::uint64_t n = URLEncodedLength(text, kept);
  AutoUString<UTF8> out(AutoUString<UTF8>::SizedTag{}, n, n);
  // The room is exact, so one filter call encodes the whole text.
  URLEncoder encoder(kept);
  ApplyDataFilter(encoder, text.Begin(), text.End(), out.Data(), out.Data() + n);
  return CopiedUString<UTF8>(std::move(out));
}

CopiedUString<UTF8> URLDecodeToUString(UStringRef<UTF8> text) {
  if (text.IsEmpty()) return CopiedUString<UTF8>();
  AutoUString<UTF8> out(AutoUString<UTF8>::SizedTag{}, text.Length(), text.Length());
  out.SetEnd(DecodeInto(text.Begin(), text.End(), out.Data()));
  return CopiedUString<UTF8>(std::move(out));
}

CopiedUString<IANANamedTextEncoding> URLDecodeNamedText(UStringRef<IANANamedTextEncoding> text) {
  if (text.IsEmpty()) return CopiedUString<IANANamedTextEncoding>(text.TextEncoding(), nullptr, nullptr);
  AutoUString<UTF8> out(AutoUString<UTF8>::SizedTag{}, text.Length(), text.Length());
  out.SetEnd(DecodeInto(text.Begin(), text.End(), out.Data()));
  return CopiedUString<IANANamedTextEncoding>(text.TextEncoding(), out.Begin(), out.End());
}
