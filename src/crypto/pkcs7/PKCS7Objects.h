#pragma once
// PKCS#7 messages: creating and filling one (type, cipher, recipients,
// certificates, revocation lists, signers), reading and writing its DER
// form, the stream chains that sign, encrypt, decrypt or digest its content,
// and verifying one signer's signature over a digest stream.
//
//   PKCS7Ptr message = ReadPKCS7(stream);
//   PKCS7_SIGNED* signedData = PKCS7SignedContent(message.get());  // borrowed
//   PKCS7SignatureVerify(digestChain, message.get(), signerInfo, signer);
//
// The signer's certificate chain is not verified here (see X509Stores.h).
// A PKCS7SignatureVerifyFailed keeps its type when it is captured and
// rethrown on another thread (CaughtException.h).
#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "crypto/setup/BIO.h"
#include "crypto/x509/CertificateStacks.h"
#include "crypto/setup/CryptoOwners.h"
#include "crypto/setup/OpenSSLError.h"
#include "crypto/revocation/RevocationLists.h"
#include "foundation/streams/ByteStreams.h"

typedef struct pkcs7_signed_st PKCS7_SIGNED;
typedef struct pkcs7_enveloped_st PKCS7_ENVELOPE;
typedef struct pkcs7_signer_info_st PKCS7_SIGNER_INFO;

VLT_DECLARE_EXCEPTION(CreatePKCS7Failed, OpenSSLError);
VLT_DECLARE_EXCEPTION(DuplicatePKCS7Failed, OpenSSLError);
VLT_DECLARE_EXCEPTION(PKCS7SetTypeFailed, OpenSSLError);
VLT_DECLARE_EXCEPTION(PKCS7ContentNewFailed, OpenSSLError);
VLT_DECLARE_EXCEPTION(PKCS7SetCipherFailed, OpenSSLError);
VLT_DECLARE_EXCEPTION(PKCS7AddRecipientFailed, OpenSSLError);
VLT_DECLARE_EXCEPTION(PKCS7AddCertificateFailed, OpenSSLError);
VLT_DECLARE_EXCEPTION(PKCS7AddRevocationListFailed, OpenSSLError);
VLT_DECLARE_EXCEPTION(PKCS7AddSignerFailed, OpenSSLError);
VLT_DECLARE_EXCEPTION(WrongPKCS7Type, OpenSSLError);
VLT_DECLARE_EXCEPTION(ReadPKCS7Failed, OpenSSLError);
VLT_DECLARE_EXCEPTION(WritePKCS7Failed, OpenSSLError);
VLT_DECLARE_EXCEPTION(PKCS7DataInitFailed, OpenSSLError);
VLT_DECLARE_EXCEPTION(PKCS7DataDecodeFailed, OpenSSLError);
VLT_DECLARE_EXCEPTION(PKCS7SignatureVerifyFailed, OpenSSLError);

struct FreePKCS7SignerInfo {
  void operator()(PKCS7_SIGNER_INFO* info) const noexcept;
};
using PKCS7SignerInfoPtr = std::unique_ptr<PKCS7_SIGNER_INFO, FreePKCS7SignerInfo>;

// Content type NIDs.
inline constexpr int kPKCS7SignedNID = 22;
inline constexpr int kPKCS7EnvelopedNID = 23;

PKCS7Ptr CreatePKCS7();
// DuplicatePKCS7Failed also for a null object.
PKCS7Ptr DuplicatePKCS7(PKCS7* message);
void PKCS7SetType(PKCS7* message, int typeNID);
void PKCS7ContentNew(PKCS7* message, int typeNID);
// Marks signed data as detached (content not included) or not; the library's
// answer is ignored.
void PKCS7SetDetached(PKCS7* message, bool detached) noexcept;
void PKCS7SetCipher(PKCS7* message, const EVP_CIPHER* cipher);
void PKCS7AddRecipient(PKCS7* message, X509* certificate);
// Each certificate in stack order; stops at the first failure. The count added.
int PKCS7AddRecipients(PKCS7* message, stack_st_X509* certificates);
void PKCS7AddCertificate(PKCS7* message, X509* certificate);
void PKCS7AddCertificates(PKCS7* message, stack_st_X509* certificates);
void PKCS7AddRevocationList(PKCS7* message, X509_CRL* list);
void PKCS7AddRevocationLists(PKCS7* message, stack_st_X509_CRL* lists);
// On success the message owns the signer info and the holder is empty; on
// failure the holder keeps it.
void PKCS7AddSigner(PKCS7* message, PKCS7SignerInfoPtr& signer);

// WrongPKCS7Type unless the message is signed (enveloped) data with its record.
PKCS7_SIGNED* PKCS7SignedContent(PKCS7* message);
PKCS7_ENVELOPE* PKCS7EnvelopedContent(PKCS7* message);
// The signer certificates found in `extra` (may be null) and the message's
// own certificates; the stack is the caller's, its certificates new
// references. Null when the library finds none.
X509StackPtr GetPKCS7Signers(PKCS7* message, stack_st_X509* extra) noexcept;
// The signer info names the certificate: equal serial and issuer name.
bool SignerInfoMatchesCertificate(const PKCS7_SIGNER_INFO* signer, X509* certificate) noexcept;

PKCS7Ptr ReadPKCS7(BIO* stream);
void WritePKCS7(BIO* stream, PKCS7* message);
std::string PKCS7ToDER(PKCS7* message);
// A chain whose head takes the content; the encoded content reaches the
// receiver through a data-writer stream at the chain's end.
BIOChainPtr PKCS7DataInit(PKCS7* message, DataReceiver& receiver);
// A chain that yields the decrypted content (enveloped data) or passes the
// content through digest streams (signed data), reading the raw content from
// the reader.
BIOChainPtr PKCS7DataDecode(PKCS7* message, EVP_PKEY* key, DataReader& reader, X509* certificate);
// Verifies the signer's signature with the digest the chain has computed;
// PKCS7SignatureVerifyFailed when it does not verify.
void PKCS7SignatureVerify(BIO* chain, PKCS7* message, PKCS7_SIGNER_INFO* signer, X509* certificate);
