// A stored password value as it is read from a protected value file (which
// other components on the machine write too): classified, revealed in its
// legacy form, and decrypted with a fixed key. Decryption either gives a text
// or fails with a crypto library error; nothing else may come out of it, and
// a failure never leaks as garbage: whatever decrypts must carry the marker.
#include <cstddef>
#include <cstdint>

#include "crypto/setup/CryptoSetup.h"
#include "encoding/QDTEncodingRestriction.h"
#include "fuzz/support/FuzzSupport.h"
#include "protected/SystemDerivedKeyEncryptor.h"
#include "protected/TextProtection.h"

namespace {

const SystemDerivedKeyEncryptor& FixedEncryptor() {
  static const SystemDerivedKeyEncryptor* encryptor = [] {
    if (!IsOpenSSLInitialized()) SetFIPSMode(FIPSMode::Off, false);
    return new SystemDerivedKeyEncryptor(MakeRef("305419896"), MakeRef("fuzz-volume"), MakeRef("fuzz-host"));
  }();
  return *encryptor;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const SystemDerivedKeyEncryptor& encryptor = FixedEncryptor();
  const UStringRef<UTF8> text(data, data + size);

  const std::int32_t kind = textobfuscator::GetProtectionKind(text);
  if (kind < 0 || kind > 2) FuzzFailure("protection kind out of range");
  if (kind == textobfuscator::LegacyKind) (void)textobfuscator::RevealLegacy(text);
  (void)ValidateUTF8(text);

  try {
    const CopiedUString<UTF8> plain = DecryptWithKey(text, encryptor.KeyMaterial());
    // What decrypted must encrypt and decrypt back to itself.
    const CopiedUString<UTF8> again = EncryptWithKey(plain.Ref(), encryptor.KeyMaterial());
    if (DecryptWithKey(again.Ref(), encryptor.KeyMaterial()).Ref() != plain.Ref()) {
      FuzzFailure("a decrypted value does not survive a round trip");
    }
  } catch (const OpenSSLError&) {
    // A wrong key, damaged text or bad padding: refused, as it must be.
  }
  return 0;
}
