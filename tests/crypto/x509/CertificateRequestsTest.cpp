/*
 * Builds signed certificate requests and checks that they survive the trip through PEM text, that
 * their signatures verify, and that a subject alternative name is reported only when the request
 * carries one. One helper makes the requests for both tests, with or without that extension, using
 * a key from the test PKI. Verification is done by the library in process and also by the openssl
 * command-line program on files in a scratch directory, so that program must be on the path.
 */
#include "crypto/x509/CertificateRequests.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>

#include "crypto/TestPKIFiles.h"
#include "crypto/x509/X509Extensions.h"
#include "support/TestSupport.h"

namespace {

X509RequestPtr MakeRequest(EVP_PKEY* key, bool withAltNames) {
  X509RequestPtr request = NewX509Request();
  // The encoded version counts from zero, so 0 means version 1.
  SetX509RequestVersion(request.get(), 0);
  X509_NAME* name = X509_NAME_new();
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Test Deployment"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("relay.test"), -1, -1, 0);
  SetX509RequestSubjectName(request.get(), name);
  // The name can be freed at once because the request holds its own copy.
  X509_NAME_free(name);
  SetX509RequestPublicKey(request.get(), key);
  if (withAltNames) {
    X509ExtensionStackPtr extensions(sk_X509_EXTENSION_new_null());
    X509ExtensionPtr alt = MakeDNSNameExtension(MakeRef("relay.test"));
    // The stack takes over the extension, hence the release. The next call encodes the stack into
    // the request, so the stack may go at the end of this block.
    sk_X509_EXTENSION_push(extensions.get(), alt.release());
    EXPECT_EQ(X509_REQ_add_extensions(request.get(), extensions.get()), 1);
  }
  // Signing comes last because the signature covers the subject, the key and the extensions; a
  // change after it would make verification fail.
  SignX509Request(request.get(), key, EVP_sha256());
  return request;
}

TEST(CertificateRequests, PEMTextRoundTripsAndOpenSSLAcceptsTheSignature) {
  EVPKeyPtr key = testsupport::PKIKey("client");
  X509RequestPtr request = MakeRequest(key.get(), true);
  std::string pem = X509RequestToPEMText(request.get());
  EXPECT_EQ(pem.rfind("-----BEGIN CERTIFICATE REQUEST-----", 0), 0u);
  X509RequestPtr back = X509RequestFromPEMText(pem);
  EXPECT_EQ(X509_NAME_cmp(X509_REQ_get_subject_name(back.get()), X509_REQ_get_subject_name(request.get())), 0);
  EXPECT_EQ(EVP_PKEY_eq(X509_REQ_get0_pubkey(back.get()), key.get()), 1);
  EXPECT_EQ(X509_REQ_verify(back.get(), key.get()), 1);
  EXPECT_EQ(X509RequestToPEMText(back.get()), pem);

  testsupport::ScratchDirectory dir;
  testsupport::WriteFileBytes(dir / "request.pem", pem);
  EXPECT_EQ(std::system(("openssl req -verify -noout -in " + dir / "request.pem" + " >/dev/null 2>&1").c_str()), 0);
  // A changed request no longer verifies there.
  std::string damaged = pem;
  // Replaces the middle character by 'A', or by 'B' if it already is 'A', so the text is sure to
  // differ.
  damaged[damaged.size() / 2] = damaged[damaged.size() / 2] == 'A' ? 'B' : 'A';
  testsupport::WriteFileBytes(dir / "damaged.pem", damaged);
  EXPECT_NE(std::system(("openssl req -verify -noout -in " + dir / "damaged.pem" + " >/dev/null 2>&1").c_str()), 0);
}

TEST(CertificateRequests, SubjectAltNameIsTakenOnlyWhenPresent) {
  EVPKeyPtr key = testsupport::PKIKey("client");
  X509RequestPtr with = MakeRequest(key.get(), true);
  X509ExtensionPtr alt = X509RequestSubjectAltName(with.get());
  ASSERT_NE(alt, nullptr);
  EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(alt.get())), NID_subject_alt_name);
  X509RequestPtr without = MakeRequest(key.get(), false);
  // A missing extension and a null request both give null, while text that is no request throws.
  EXPECT_EQ(X509RequestSubjectAltName(without.get()), nullptr);
  EXPECT_EQ(X509RequestSubjectAltName(nullptr), nullptr);
  EXPECT_THROW(X509RequestFromPEMText("not a request"), PEMReadX509_REQ_Failed);
}

}  // namespace
