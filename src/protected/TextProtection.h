#pragma once
// The three forms of a stored password value and the moves between them:
//
//   kind 0  plain text
//   kind 1  "{aes,1}" + the encryptor's text (protected/
//           SystemDerivedKeyEncryptor.h): the only form ever written
//   kind 2  "{obf}" + Base64 of the plain bytes: the legacy form, which is
//           readable without any key; only read and migrated
//
//   CopiedUString<UTF8> stored = textobfuscator::Protect(MakeRef("s3cret"));   // "{aes,1}..."
//   CopiedUString<UTF8> plain = textobfuscator::Reveal(stored.Ref());          // "s3cret"
//
// A form is recognised by its tag at the start of the text, which is where
// every writer of these values puts it. (A plain password that merely
// contains a tag is plain text and is encrypted like any other.)
//
// Revealed values are secrets: callers never log or show them.
#include <cstdint>

#include "foundation/errors/Exceptions.h"
#include "foundation/text/UString.h"

namespace textobfuscator {

// "Impossible to obfuscate legacy obfusctaed password": a legacy value was
// to be protected.
class LegacyObfuscationException : public ExceptionPL {
 public:
  LegacyObfuscationException();
};

inline constexpr std::int32_t PlainKind = 0;
inline constexpr std::int32_t EncryptedKind = 1;
inline constexpr std::int32_t LegacyKind = 2;

std::int32_t GetProtectionKind(UStringRef<UTF8> text);
// Kind 1 or 2.
bool IsProtected(UStringRef<UTF8> text);
// Plain text encrypted (with the process-wide encryptor), an encrypted text
// unchanged; LegacyObfuscationException for a legacy one.
CopiedUString<UTF8> Protect(UStringRef<UTF8> text);
// The plain text. An encrypted text that no key opens raises ExceptionPL
// "Unable to decrypt {aes,1} encrypted string", whatever failed inside.
CopiedUString<UTF8> Reveal(UStringRef<UTF8> text);
// The plain text of a legacy value; any other text unchanged.
CopiedUString<UTF8> RevealLegacy(UStringRef<UTF8> text);

}  // namespace textobfuscator

// Transformations for RunProtectedValuePass (protected/
// ProtectedValueStore.h): the replacement of a stored text, or empty when it
// stays as it is.
// A legacy value, encrypted.
CopiedUString<UTF8> MigrateLegacyValue(UStringRef<UTF8> text);
// An encrypted value that only a former host name's key opens, encrypted
// again with the current key.
CopiedUString<UTF8> RekeyEncryptedValue(UStringRef<UTF8> text);
