#pragma once
// SystemDerivedKeyEncryptor makes and reads the text that follows "{aes,1}"
// in a protected password value: Base64 of AES-256-CBC over a sealed text
// (a fixed 4-character marker, a 12-character random salt, the plain text).
// Key and IV are derived in memory from the machine and never stored:
//
//   key = first 32 bytes of SHA-512(volume identity + identity-files number)
//   IV  = first 16 bytes of SHA-512(host name + identity-files number)
//
// so a value opens only where the same root volume and identity files are
// found, under the current host name or one recorded as a former one.
//
//   const CopiedUString<UTF8> sealed = GetSystemDerivedKeyEncryptor().Encrypt(MakeRef("s3cret"));
//   CopiedUString<UTF8> plain = GetSystemDerivedKeyEncryptor().Decrypt(sealed.Ref());
//
// The marker makes a wrong key show as an error (a padding failure or one of
// the three errors below) rather than as garbage. Building an encryptor
// records the host name in the host identity file and creates the identity
// files when they are missing (protected/IdentityFiles.h).
#include "crypto/setup/OpenSSLError.h"
#include "crypto/pkcs7/SymmetricCipher.h"
#include "foundation/text/UString.h"

VLT_DECLARE_EXCEPTION(NoPrefixInDecryptedString, OpenSSLError);
VLT_DECLARE_EXCEPTION(DecryptedStringHasNoSaltAndPrefix, OpenSSLError);
VLT_DECLARE_EXCEPTION(PlainTextPrefixDoesNotMatch, OpenSSLError);

// The cipher (AES-256-CBC), its 32-byte key and 16-byte IV.
using DerivedKeyMaterial = CipherParameters;

class SystemDerivedKeyEncryptor {
 public:
  // Derives from this machine: host name, then volume, then identity files.
  SystemDerivedKeyEncryptor();
  // The same, but the IV comes from a former host name (the current name is
  // still asked for, and so recorded). An empty name is the default.
  explicit SystemDerivedKeyEncryptor(UStringRef<UTF8> formerHostName);
  // From the three texts given, asking nothing of the machine.
  SystemDerivedKeyEncryptor(UStringRef<UTF8> identityFilesText, UStringRef<UTF8> volumeText, UStringRef<UTF8> hostText);
  virtual ~SystemDerivedKeyEncryptor();
  SystemDerivedKeyEncryptor(const SystemDerivedKeyEncryptor&) = delete;
  SystemDerivedKeyEncryptor& operator=(const SystemDerivedKeyEncryptor&) = delete;

  virtual CopiedUString<UTF8> Encrypt(UStringRef<UTF8> plain) const;
  // With the own key; when that fails, with the key of each former host name
  // of the host identity file in turn. The first failure when none opens it.
  virtual CopiedUString<UTF8> Decrypt(UStringRef<UTF8> text) const;
  virtual CopiedUString<UTF8> GetIdentityFilesText() const;
  virtual CopiedUString<UTF8> GetVolumeText() const;
  virtual CopiedUString<UTF8> GetHostText() const;

  const DerivedKeyMaterial& KeyMaterial() const { return material_; }
  // The text the IV came from (host name and identity-files number).
  const CopiedUString<UTF8>& IdentityText() const { return identity_; }

  friend void DeriveKeyMaterial(SystemDerivedKeyEncryptor& encryptor, UStringRef<UTF8> identityFilesText,
                                UStringRef<UTF8> volumeText, UStringRef<UTF8> hostText);

 private:
  void DeriveFromMachine();

  DerivedKeyMaterial material_;
  CopiedUString<UTF8> identity_;
};

// Fills the encryptor's key and IV from the texts (see the file comment).
void DeriveKeyMaterial(SystemDerivedKeyEncryptor& encryptor, UStringRef<UTF8> identityFilesText,
                       UStringRef<UTF8> volumeText, UStringRef<UTF8> hostText);
// Base64 of the cipher text of marker, fresh salt and plain text.
CopiedUString<UTF8> EncryptWithKey(UStringRef<UTF8> plain, const DerivedKeyMaterial& material);
// The plain text, or the cipher's OpenSSLError, or one of the three errors
// above (checked in their order).
CopiedUString<UTF8> DecryptWithKey(UStringRef<UTF8> text, const DerivedKeyMaterial& material);

// The process-wide encryptor, derived on first use (thread-safe) and kept
// until exit; a failed derivation is tried again at the next use.
const SystemDerivedKeyEncryptor& GetSystemDerivedKeyEncryptor();
// Drops the process-wide encryptor so the next use derives anew. Only for
// tests that change the machine's identity between cases.
void ForgetSystemDerivedKeyEncryptorForTesting();
