#include "protected/TextProtection.h"

#include <string_view>
#include <vector>

#include "crypto/setup/OpenSSLError.h"
#include "foundation/streams/Codecs.h"
#include "protected/IdentityFiles.h"
#include "protected/SystemDerivedKeyEncryptor.h"

namespace {

constexpr std::string_view EncryptedTag = "{aes,1}";
constexpr std::string_view LegacyTag = "{obf}";

bool StartsWith(UStringRef<UTF8> text, std::string_view tag) { return AsStringView(text).starts_with(tag); }

// The text after a tag of `length` bytes; empty when the text is shorter.
UStringRef<UTF8> Payload(UStringRef<UTF8> text, std::size_t length) {
  if (text.Length() < length) return UStringRef<UTF8>(text.End(), text.End());
  return UStringRef<UTF8>(text.Begin() + length, text.End());
}

CopiedUString<UTF8> WithTag(std::string_view tag, UStringRef<UTF8> body) {
  CopiedUString<UTF8> out(MakeRef(tag));
  out.AppendText(body);
  return out;
}

CopiedUString<UTF8> ProtectEncrypted(UStringRef<UTF8> plain) {
  return WithTag(EncryptedTag, GetSystemDerivedKeyEncryptor().Encrypt(plain).Ref());
}

CopiedUString<UTF8> RevealEncrypted(UStringRef<UTF8> text) {
  try {
    return GetSystemDerivedKeyEncryptor().Decrypt(Payload(text, EncryptedTag.size()));
  } catch (...) {
    // One clear statement for every cause (a wrong host, damaged text,
    // unreadable identity files); never anything of the value itself.
    throw ExceptionPL(MakeRef("Unable to decrypt {aes,1} encrypted string"));
  }
}

CopiedUString<UTF8> RevealLegacyForm(UStringRef<UTF8> text) {
  const std::vector<std::uint8_t> bytes = Base64Decode(Payload(text, LegacyTag.size()));
  return CopiedUString<UTF8>(bytes.data(), bytes.data() + bytes.size());
}

}  // namespace

namespace textobfuscator {

LegacyObfuscationException::LegacyObfuscationException()
    : ExceptionPL(MakeRef("Impossible to obfuscate legacy obfusctaed password")) {}

std::int32_t GetProtectionKind(UStringRef<UTF8> text) {
  if (StartsWith(text, EncryptedTag)) return EncryptedKind;
  if (StartsWith(text, LegacyTag)) return LegacyKind;
  return PlainKind;
}

bool IsProtected(UStringRef<UTF8> text) { return GetProtectionKind(text) != PlainKind; }

CopiedUString<UTF8> Protect(UStringRef<UTF8> text) {
  switch (GetProtectionKind(text)) {
    case LegacyKind:
      throw LegacyObfuscationException();
    case EncryptedKind:
      return CopiedUString<UTF8>(text);
    default:
      return ProtectEncrypted(text);
  }
}

CopiedUString<UTF8> Reveal(UStringRef<UTF8> text) {
  switch (GetProtectionKind(text)) {
    case EncryptedKind:
      return RevealEncrypted(text);
    case LegacyKind:
      return RevealLegacyForm(text);
    default:
      return CopiedUString<UTF8>(text);
  }
}

CopiedUString<UTF8> RevealLegacy(UStringRef<UTF8> text) {
  return GetProtectionKind(text) == LegacyKind ? RevealLegacyForm(text) : CopiedUString<UTF8>(text);
}

}  // namespace textobfuscator

CopiedUString<UTF8> MigrateLegacyValue(UStringRef<UTF8> text) {
  if (textobfuscator::GetProtectionKind(text) != textobfuscator::LegacyKind) return CopiedUString<UTF8>();
  return ProtectEncrypted(RevealLegacyForm(text).Ref());
}

CopiedUString<UTF8> RekeyEncryptedValue(UStringRef<UTF8> text) {
  if (textobfuscator::GetProtectionKind(text) != textobfuscator::EncryptedKind) return CopiedUString<UTF8>();
  const UStringRef<UTF8> payload = Payload(text, EncryptedTag.size());
  const SystemDerivedKeyEncryptor& current = GetSystemDerivedKeyEncryptor();
  try {
    (void)DecryptWithKey(payload, current.KeyMaterial());
    return CopiedUString<UTF8>();
  } catch (const OpenSSLError&) {
    // Written under another host name, or not readable at all: try the
    // names the host identity file remembers.
  }
  for (const HostRecord& record : ListKnownHosts()) {
    try {
      const SystemDerivedKeyEncryptor former(record.host.Ref());
      const CopiedUString<UTF8> plain = DecryptWithKey(payload, former.KeyMaterial());
      return WithTag(EncryptedTag, EncryptWithKey(plain.Ref(), current.KeyMaterial()).Ref());
    } catch (const OpenSSLError&) {
    }
  }
  return CopiedUString<UTF8>();
}
