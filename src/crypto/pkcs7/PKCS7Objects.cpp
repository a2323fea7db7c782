/*
 * Wraps the OpenSSL PKCS#7 calls so that most failures throw an exception type of their own and
 * ownership lies in smart pointers. A message is created, given its type and then filled, and its
 * content passes through a BIO chain from PKCS7DataInit or PKCS7DataDecode. The receiver or reader
 * behind such a chain is borrowed and must outlive it. GetPKCS7Signers and
 * SignerInfoMatchesCertificate do not throw; they answer null or false instead.
 */
#include "crypto/pkcs7/PKCS7Objects.h"

#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include "foundation/errors/CaughtException.h"

namespace {

// A captured PKCS7SignatureVerifyFailed is rethrown as itself on the thread
// that waits for the verification.
const bool kCatchersRegistered = [] {
  RegisterExceptionCatchersFor<PKCS7SignatureVerifyFailed>();
  return true;
}();

}  // namespace

void FreePKCS7SignerInfo::operator()(PKCS7_SIGNER_INFO* info) const noexcept { PKCS7_SIGNER_INFO_free(info); }

PKCS7Ptr CreatePKCS7() {
  PKCS7Ptr message(PKCS7_new());
  if (!message) throw CreatePKCS7Failed();
  return message;
}

PKCS7Ptr DuplicatePKCS7(PKCS7* message) {
  PKCS7Ptr copy(message != nullptr ? PKCS7_dup(message) : nullptr);
  if (!copy) throw DuplicatePKCS7Failed();
  return copy;
}

void PKCS7SetType(PKCS7* message, int typeNID) {
  if (PKCS7_set_type(message, typeNID) == 0) throw PKCS7SetTypeFailed();
}

void PKCS7ContentNew(PKCS7* message, int typeNID) {
  if (PKCS7_content_new(message, typeNID) == 0) throw PKCS7ContentNewFailed();
}

void PKCS7SetDetached(PKCS7* message, bool detached) noexcept { PKCS7_set_detached(message, detached ? 1 : 0); }

void PKCS7SetCipher(PKCS7* message, const EVP_CIPHER* cipher) {
  if (PKCS7_set_cipher(message, cipher) == 0) throw PKCS7SetCipherFailed();
}

void PKCS7AddRecipient(PKCS7* message, X509* certificate) {
  // The library returns the new recipient info, which the message owns, so the pointer serves only
  // as the success test.
  if (PKCS7_add_recipient(message, certificate) == nullptr) throw PKCS7AddRecipientFailed();
}

int PKCS7AddRecipients(PKCS7* message, stack_st_X509* certificates) {
  int count = 0;
  // count grows only after a success. If the third of five certificates fails, the first two stay
  // in the message and the exception takes the place of the count.
  for (int i = 0; i < sk_X509_num(certificates); ++i, ++count) PKCS7AddRecipient(message, sk_X509_value(certificates, i));
  return count;
}

void PKCS7AddCertificate(PKCS7* message, X509* certificate) {
  if (PKCS7_add_certificate(message, certificate) == 0) throw PKCS7AddCertificateFailed();
}

void PKCS7AddCertificates(PKCS7* message, stack_st_X509* certificates) {
  for (int i = 0; i < sk_X509_num(certificates); ++i) PKCS7AddCertificate(message, sk_X509_value(certificates, i));
}

void PKCS7AddRevocationList(PKCS7* message, X509_CRL* list) {
  if (PKCS7_add_crl(message, list) == 0) throw PKCS7AddRevocationListFailed();
}

void PKCS7AddRevocationLists(PKCS7* message, stack_st_X509_CRL* lists) {
  for (int i = 0; i < sk_X509_CRL_num(lists); ++i) PKCS7AddRevocationList(message, sk_X509_CRL_value(lists, i));
}

void PKCS7AddSigner(PKCS7* message, PKCS7SignerInfoPtr& signer) {
  if (PKCS7_add_signer(message, signer.get()) == 0) throw PKCS7AddSignerFailed();
  // The message has taken over the pointer without a reference of its own; a holder that kept it
  // would free the signer info twice.
  signer.release();
}

PKCS7_SIGNED* PKCS7SignedContent(PKCS7* message) {
  // The type is tested before d.sign, since d is a union and another type's pointer would be read
  // as signed data.
  if (message == nullptr || OBJ_obj2nid(message->type) != kPKCS7SignedNID || message->d.sign == nullptr)
    throw WrongPKCS7Type();
  return message->d.sign;
}

PKCS7_ENVELOPE* PKCS7EnvelopedContent(PKCS7* message) {
  if (message == nullptr || OBJ_obj2nid(message->type) != kPKCS7EnvelopedNID || message->d.enveloped == nullptr)
    throw WrongPKCS7Type();
  return message->d.enveloped;
}

X509StackPtr GetPKCS7Signers(PKCS7* message, stack_st_X509* extra) noexcept {
  // The library's stack borrows the certificates; ours holds references.
  STACK_OF(X509)* found = PKCS7_get0_signers(message, extra, 0);
  if (found == nullptr) return nullptr;
  X509StackPtr signers;
  try {
    // The function is noexcept, so a failed copy is swallowed and signers stays null, the same
    // answer as finding none.
    signers = CopyX509Stack(found);
  } catch (...) {
  }
  // Frees the stack alone; the certificates in it belong to the message or to extra.
  sk_X509_free(found);
  return signers;
}

bool SignerInfoMatchesCertificate(const PKCS7_SIGNER_INFO* signer, X509* certificate) noexcept {
  if (signer == nullptr || certificate == nullptr) return false;
  const PKCS7_ISSUER_AND_SERIAL* id = signer->issuer_and_serial;
  if (id == nullptr || id->issuer == nullptr || id->serial == nullptr) return false;
  const X509_NAME* issuer = X509_get_issuer_name(certificate);
  const ASN1_INTEGER* serial = X509_get0_serialNumber(certificate);
  if (issuer == nullptr || serial == nullptr) return false;
  return ASN1_INTEGER_cmp(id->serial, serial) == 0 && X509_NAME_cmp(id->issuer, issuer) == 0;
}

PKCS7Ptr ReadPKCS7(BIO* stream) {
  PKCS7Ptr message(d2i_PKCS7_bio(stream, nullptr));
  if (!message) throw ReadPKCS7Failed();
  return message;
}

void WritePKCS7(BIO* stream, PKCS7* message) {
  if (i2d_PKCS7_bio(stream, message) == 0) throw WritePKCS7Failed();
}

std::string PKCS7ToDER(PKCS7* message) {
  std::string der;
  StringReceiver receiver(&der);
  receiver.Begin();
  {
    // The inner block destroys the stream before End, so the receiver is closed only once nothing
    // writes to it.
    BIOPtr stream = NewDataWriterBIO(receiver);
    WritePKCS7(stream.get(), message);
  }
  receiver.End();
  return der;
}

BIOChainPtr PKCS7DataInit(PKCS7* message, DataReceiver& receiver) {
  BIOPtr writer = NewDataWriterBIO(receiver);
  BIO* chain = PKCS7_dataInit(message, writer.get());
  if (chain == nullptr) throw PKCS7DataInitFailed();  // the writer is released by its owner
  writer.release();                                  // now the chain's last stream
  return BIOChainPtr(chain);
}

BIOChainPtr PKCS7DataDecode(PKCS7* message, EVP_PKEY* key, DataReader& reader, X509* certificate) {
  BIOPtr source = NewDataReaderBIO(reader);
  BIO* chain = PKCS7_dataDecode(message, key, source.get(), certificate);
  if (chain == nullptr) throw PKCS7DataDecodeFailed();
  // The chain now ends in the source and frees it; on the failure path above, the holder still
  // does.
  source.release();
  return BIOChainPtr(chain);
}

void PKCS7SignatureVerify(BIO* chain, PKCS7* message, PKCS7_SIGNER_INFO* signer, X509* certificate) {
  (void)kCatchersRegistered;
  // Zero means a signature that does not match and a negative value an error; both throw. The
  // content must first have been read through the chain to its end, or the digest covers only part
  // of it.
  if (PKCS7_signatureVerify(chain, message, signer, certificate) <= 0) throw PKCS7SignatureVerifyFailed();
}
