#include "platform/locations/FileNameChecks.h"

#include "foundation/text/AsciiText.h"
#include "foundation/text/RawByteText.h"
#include "platform/files/FileLoop.h"
#include "platform/locations/FileTypes.h"

namespace {

UStringRef<UTF8> NameText(const FileName& name) {
  if (name.IsRaw()) return RequireRepresentableAsUTF8(name.Raw().Ref());
  return name.Text().Ref();
}

bool Equal(UStringRef<UTF8> a, UStringRef<UTF8> b, bool ignoreCase) {
  return ignoreCase ? Ascii::EqualIgnoringCase(a, b) : a == b;
}

UStringRef<UTF8> Head(UStringRef<UTF8> text, std::uint64_t n) { return UStringRef<UTF8>(text.Begin(), text.Begin() + n); }
UStringRef<UTF8> Tail(UStringRef<UTF8> text, std::uint64_t n) { return UStringRef<UTF8>(text.End() - n, text.End()); }

// Offset of the last '.', or NotFound.
std::uint64_t LastDot(UStringRef<UTF8> text) {
  for (std::uint64_t i = text.Length(); i > 0; --i) {
    if (text[i - 1] == '.') return i - 1;
  }
  return UStringRef<UTF8>::NotFound;
}

}  // namespace

bool FileName::HasPrefix(UStringRef<UTF8> prefix, bool ignoreCase) const {
  const UStringRef<UTF8> name = NameText(*this);
  if (prefix.Length() > name.Length()) return false;
  return Equal(Head(name, prefix.Length()), prefix, ignoreCase);
}

FileName FileName::RemovePrefix(UStringRef<UTF8> prefix, bool ignoreCase) const {
  if (!HasPrefix(prefix, ignoreCase)) throw PrefixDoesNotMatch();
  const UStringRef<UTF8> name = NameText(*this);
  if (prefix.Length() == name.Length()) throw IllegalFileName();
  return FromText(UStringRef<UTF8>(name.Begin() + prefix.Length(), name.End()));
}

bool FileName::HasSuffix(UStringRef<UTF8> suffix, bool ignoreCase) const {
  const UStringRef<UTF8> name = NameText(*this);
  if (suffix.Length() > name.Length()) return false;
  return Equal(Tail(name, suffix.Length()), suffix, ignoreCase);
}

bool FileName::HasExtension(UStringRef<UTF8> extension, bool ignoreCase) const {
  if (!HasSuffix(extension, ignoreCase)) return false;
  if (!extension.IsEmpty() && extension[0] == '.') return true;
  const UStringRef<UTF8> name = NameText(*this);
  return name.Length() > extension.Length() && name[name.Length() - extension.Length() - 1] == '.';
}

FileName FileName::RemoveExtension(UStringRef<UTF8> extension, bool ignoreCase) const {
  if (!HasExtension(extension, ignoreCase)) throw ExtensionDoesNotMatch();
  const UStringRef<UTF8> name = NameText(*this);
  if (extension.Length() == name.Length()) throw IllegalFileName();
  return FromText(Head(name, name.Length() - extension.Length()));
}

CopiedUString<UTF8> FileName::WithoutLastExtension() const {
  const UStringRef<UTF8> name = NameText(*this);
  const std::uint64_t dot = LastDot(name);
  if (dot == UStringRef<UTF8>::NotFound) return CopiedUString<UTF8>(name);
  return CopiedUString<UTF8>(Head(name, dot));
}

FileName FileName::LeadingDigits() const {
  const UStringRef<UTF8> name = NameText(*this);
  std::uint64_t n = 0;
  while (n < name.Length() && Ascii::DigitSet.Contains(name[n])) ++n;
  if (n == 0) throw IllegalFileName();
  return FromText(Head(name, n));
}

std::int32_t FileName::ExtensionKind() const {
  const UStringRef<UTF8> name = NameText(*this);
  const std::uint64_t dot = LastDot(name);
  if (dot == UStringRef<UTF8>::NotFound) return FileTypeOfExtension(name);
  return FileTypeOfExtension(UStringRef<UTF8>(name.Begin() + dot, name.End()));
}

bool FileName::Matches(UStringRef<UTF8> pattern) const { return UnixPlatform::WildcardMatch(NameText(*this), pattern); }

void DateFromFileName(const FileLocation& location, std::uint32_t& year, std::uint32_t& month, std::uint32_t& day) {
  const FileName name = location.GetName();
  const UStringRef<UTF8> text = NameText(name);
  if (text.Length() < 8) throw IllegalFileName();
  auto digit = [&](std::uint64_t i) { return static_cast<std::uint32_t>(static_cast<std::uint8_t>(text[i] - '0')); };
  year = digit(0) * 1000 + digit(1) * 100 + digit(2) * 10 + digit(3);
  month = digit(4) * 10 + digit(5);
  day = digit(6) * 10 + digit(7);
}
