#pragma once
// X.509 certificate requests: made from a version, a subject name and a
// public key, signed, read and written as PEM (also as text), and the
// subject-alternative-name extension taken out of a received request.
//
//   X509RequestPtr request = NewX509Request();
//   SetX509RequestSubjectName(request.get(), name);
//   SetX509RequestPublicKey(request.get(), key);
//   SignX509Request(request.get(), key, EVP_sha256());
//   std::string pem = X509RequestToPEMText(request.get());
#include <openssl/types.h>

typedef struct X509_req_st X509_REQ;

#include <memory>
#include <string>

#include "crypto/setup/OpenSSLError.h"
#include "crypto/x509/X509Attributes.h"

VLT_DECLARE_EXCEPTION(CreateX509_REQFailed, OpenSSLError);
VLT_DECLARE_EXCEPTION(SetX509_REQVersion_Failed, OpenSSLError);
VLT_DECLARE_EXCEPTION(SetX509_REQSubjectName_Failed, OpenSSLError);
VLT_DECLARE_EXCEPTION(SetX509_REQPublicKey_Failed, OpenSSLError);
VLT_DECLARE_EXCEPTION(SignX509_REQ_Failed, OpenSSLError);
VLT_DECLARE_EXCEPTION(PEMReadX509_REQ_Failed, OpenSSLError);
VLT_DECLARE_EXCEPTION(PEMWriteX509_REQ_Failed, OpenSSLError);

struct FreeX509Request {
  void operator()(X509_REQ* request) const noexcept;
};
using X509RequestPtr = std::unique_ptr<X509_REQ, FreeX509Request>;

X509RequestPtr NewX509Request();
void SetX509RequestVersion(X509_REQ* request, long version);
// The name is copied.
void SetX509RequestSubjectName(X509_REQ* request, const X509_NAME* name);
void SetX509RequestPublicKey(X509_REQ* request, EVP_PKEY* key);
void SignX509Request(X509_REQ* request, EVP_PKEY* key, const EVP_MD* digest);
// One PEM certificate request from the stream.
X509RequestPtr ReadX509RequestPEM(BIO* stream);
// OpenSSLNotInitialized before the crypto set-up.
X509RequestPtr X509RequestFromPEMText(const std::string& text);
std::string X509RequestToPEMText(X509_REQ* request);
// A copy of the first subject-alternative-name extension, or null (no
// request, no extensions, none of that kind).
X509ExtensionPtr X509RequestSubjectAltName(X509_REQ* request);
