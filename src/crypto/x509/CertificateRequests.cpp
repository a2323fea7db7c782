#include "crypto/x509/CertificateRequests.h"

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "crypto/setup/BIO.h"
#include "crypto/setup/CryptoSetup.h"
#include "crypto/x509/X509Extensions.h"
#include "foundation/streams/ByteStreams.h"

void FreeX509Request::operator()(X509_REQ* request) const noexcept { X509_REQ_free(request); }

X509RequestPtr NewX509Request() {
  X509RequestPtr request(X509_REQ_new());
  if (!request) throw CreateX509_REQFailed();
  return request;
}

void SetX509RequestVersion(X509_REQ* request, long version) {
  if (X509_REQ_set_version(request, version) == 0) throw SetX509_REQVersion_Failed();
}

void SetX509RequestSubjectName(X509_REQ* request, const X509_NAME* name) {
  if (X509_REQ_set_subject_name(request, name) == 0) throw SetX509_REQSubjectName_Failed();
}

void SetX509RequestPublicKey(X509_REQ* request, EVP_PKEY* key) {
  if (X509_REQ_set_pubkey(request, key) == 0) throw SetX509_REQPublicKey_Failed();
}

void SignX509Request(X509_REQ* request, EVP_PKEY* key, const EVP_MD* digest) {
  if (X509_REQ_sign(request, key, digest) <= 0) throw SignX509_REQ_Failed();
}

X509RequestPtr ReadX509RequestPEM(BIO* stream) {
  X509RequestPtr request(PEM_read_bio_X509_REQ(stream, nullptr, nullptr, nullptr));
  if (!request) throw PEMReadX509_REQ_Failed();
  return request;
}

X509RequestPtr X509RequestFromPEMText(const std::string& text) {
  CheckOpenSSLInitialized();
  BIOPtr stream = NewMemoryReadingBIO(ByteRange(std::string_view(text)));
  return ReadX509RequestPEM(stream.get());
}

std::string X509RequestToPEMText(X509_REQ* request) {
  CheckOpenSSLInitialized();
  std::string text;
  StringReceiver receiver(&text);
  receiver.Begin();
  {
    BIOPtr stream = NewDataWriterBIO(receiver);
    if (PEM_write_bio_X509_REQ(stream.get(), request) == 0) throw PEMWriteX509_REQ_Failed();
  }
  receiver.End();
  return text;
}

X509ExtensionPtr X509RequestSubjectAltName(X509_REQ* request) {
  if (request == nullptr) return nullptr;
  X509ExtensionStackPtr extensions(X509_REQ_get_extensions(request));
  if (!extensions) return nullptr;
  for (int i = 0; i < sk_X509_EXTENSION_num(extensions.get()); ++i) {
    X509_EXTENSION* extension = sk_X509_EXTENSION_value(extensions.get(), i);
    if (OBJ_obj2nid(X509_EXTENSION_get_object(extension)) == NID_subject_alt_name)
      return DuplicateX509Extension(extension);
  }
  return nullptr;
}
