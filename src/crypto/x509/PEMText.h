#pragma once
// Certificates and keys as PEM text, and private-key files under a password.
//
//   std::string pem = CertificateToPEMText(certificate.get());
//   X509StackPtr chain = CertificatesFromPEMText(bundleText);
//   WriteEncryptedPrivateKeyFile(key.get(), keyFile, MakeRef("secret"));
//   EVPKeyPtr back = ReadEncryptedPrivateKeyFile(keyFile, MakeRef("secret"));
//
// Every call but the private-key text conversions throws
// OpenSSLNotInitialized before the crypto set-up; failures throw the
// library wrapper of the step (PEMWriteX509Failed, ReadPrivateKeyFailed, ...).
// Key files are written readable by their owner only.
#include <openssl/types.h>

#include <string>

#include "crypto/setup/CryptoOwners.h"
#include "crypto/x509/CertificateStacks.h"
#include "foundation/text/UStringRef.h"
#include "platform/locations/FileLocation.h"

// PEM of one certificate.
std::string CertificateToPEMText(X509* certificate);
// The library's printed form of the certificate (its public key left out
// when it does not decode), then its PEM.
std::string CertificateToPrintedPEMText(X509* certificate);
// The certificates at positions [first, last) (first < 0: 0; last < 0 or
// beyond the end: the end), each followed by an empty line; in the second
// form each printed as by CertificateToPrintedPEMText.
std::string CertificatesToPEMText(stack_st_X509* certificates, int first, int last);
std::string CertificatesToPrintedPEMText(stack_st_X509* certificates, int first, int last);

// The first PEM certificate of the text (PEMReadX509Failed).
X509Ptr CertificateFromPEMText(const std::string& text);
// Every PEM certificate of the text: the first is required
// (PEMReadX509Failed), the rest are read until the text ends or one fails.
X509StackPtr CertificatesFromPEMText(const std::string& text);

// Unencrypted PKCS#8 PEM.
std::string PrivateKeyToPEMText(EVP_PKEY* key);
// A private key from PEM text, encrypted or not; an empty password for
// unencrypted text.
EVPKeyPtr PrivateKeyFromPEMText(const std::string& text, UStringRef<UTF8> password = UStringRef<UTF8>());
std::string PublicKeyToPEMText(EVP_PKEY* key);
EVPKeyPtr PublicKeyFromPEMText(const std::string& text);

// PKCS#8 PEM encrypted with AES-256-CBC under the password, created with
// mode 0600 and flushed to the disk (BIO_write_filenameFailed when the file
// cannot be opened).
void WriteEncryptedPrivateKeyFile(EVP_PKEY* key, const FileLocation& file, UStringRef<UTF8> password);
// Reads the key with the password; when that fails, once more with the
// password in the locale's 8-bit character set (a file written by a tool
// that took the password as local text). The second failure passes.
EVPKeyPtr ReadEncryptedPrivateKeyFile(const FileLocation& file, UStringRef<UTF8> password);
// Whether the password opens the key file. With `passFailures`, a failure
// to read (a wrong password included) throws instead of answering false.
bool PrivateKeyFilePasswordMatches(const FileLocation& file, UStringRef<UTF8> password, bool passFailures = false);
// Re-encrypts the key file under the new password: the key is written to a
// new file in the same folder that then replaces the old one, so a failure
// leaves the old file as it was.
void ChangePrivateKeyFilePassword(const FileLocation& file, UStringRef<UTF8> oldPassword,
                                  UStringRef<UTF8> newPassword);

// A name on one line: "CN=made.test, O=Test Org, C=US" in the name's own
// order, several values of one component joined by " + ", values escaped as
// RFC 2253 asks and in UTF-8; empty when the library cannot print it.
std::string X509NameToText(const X509_NAME* name);
