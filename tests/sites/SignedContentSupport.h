#pragma once
// Signed site content for the policy tests: a detached PKCS#7 signature over
// some content made with the crypto library directly (a signer of the test
// PKI, the certificates carried with it, optional private signed
// attributes), and the judgement of a policy over it through the signature
// layer, as a gathered file list gets it.
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>

#include <gtest/gtest.h>

#include <optional>
#include <typeinfo>
#include <stdexcept>
#include <string>
#include <vector>

#include "crypto/digests/HashAlgorithms.h"
#include "crypto/digests/HashValue.h"
#include "crypto/x509/PrivateObjects.h"
#include "crypto/trust/SignatureAcceptance.h"
#include "crypto/TestPKIFiles.h"
#include "foundation/errors/CaughtException.h"

namespace sitetest {

inline const std::string kContent = "Content-Type: text/plain\r\n\r\nThe site's file list.";

struct Signing {
  Signing(std::string signerName, std::vector<std::string> carriedNames)
      : signer(std::move(signerName)), carried(std::move(carriedNames)) {}

  std::string signer;
  std::vector<std::string> carried;
  std::optional<std::string> intendedSite;
  // BOOLEAN action-authorized attribute; `actionAuthorizedAsInteger` writes
  // it as an INTEGER instead (another type).
  std::optional<bool> actionAuthorized;
  bool actionAuthorizedAsInteger = false;
};

inline PKCS7Ptr Sign(const Signing& s, const std::string& content = kContent) {
  X509Ptr signer = testsupport::PKICertificate(s.signer);
  EVPKeyPtr key = testsupport::PKIKey(s.signer);
  const int flags = PKCS7_DETACHED | PKCS7_BINARY | PKCS7_PARTIAL | PKCS7_NOSMIMECAP;
  PKCS7Ptr p7(PKCS7_sign(nullptr, nullptr, nullptr, nullptr, flags));
  if (!p7) throw std::runtime_error("PKCS7_sign");
  for (const std::string& name : s.carried) {
    if (PKCS7_add_certificate(p7.get(), testsupport::PKICertificate(name).get()) != 1)
      throw std::runtime_error("PKCS7_add_certificate");
  }
  PKCS7_SIGNER_INFO* si = PKCS7_sign_add_signer(p7.get(), signer.get(), key.get(), EVP_sha256(), flags);
  if (si == nullptr) throw std::runtime_error("PKCS7_sign_add_signer");
  if (s.intendedSite) {
    ASN1_OCTET_STRING* name = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(name, reinterpret_cast<const unsigned char*>(s.intendedSite->data()),
                          static_cast<int>(s.intendedSite->size()));
    PKCS7_add_signed_attribute(si, VLTIntendedSiteNID(), V_ASN1_OCTET_STRING, name);
  }
  if (s.actionAuthorized) {
    if (s.actionAuthorizedAsInteger) {
      ASN1_INTEGER* value = ASN1_INTEGER_new();
      ASN1_INTEGER_set(value, *s.actionAuthorized ? 1 : 0);
      PKCS7_add_signed_attribute(si, VLTActionAuthorizedNID(), V_ASN1_INTEGER, value);
    } else {
      PKCS7_add_signed_attribute(si, VLTActionAuthorizedNID(), V_ASN1_BOOLEAN,
                                 reinterpret_cast<void*>(static_cast<intptr_t>(*s.actionAuthorized ? 0xFF : 0)));
    }
  }
  BIO* data = BIO_new_mem_buf(content.data(), static_cast<int>(content.size()));
  const int ok = PKCS7_final(p7.get(), data, flags);
  BIO_free(data);
  if (ok != 1) throw std::runtime_error("PKCS7_final");
  return p7;
}

// Runs the signature layer over the content and its signature with the
// policy: "" when a signer was accepted, otherwise the type-information name
// of the refusal's reason, rethrown from the capture, "none" without one; a
// reason captured by its text only gives "copied: " and that text.
inline std::string Judge(PKCS7Ptr signature, SignatureAcceptancePolicy& policy, const std::string& content = kContent) {
  HashSet digests(HashAlgorithmSet(DigestNID::SHA256, DigestNID::SHA384));
  digests.Begin();
  digests.ReceiveRange(reinterpret_cast<const std::uint8_t*>(content.data()),
                       reinterpret_cast<const std::uint8_t*>(content.data() + content.size()));
  digests.End();
  MessageSignatures signatures;
  EXPECT_TRUE(signatures.AddSignedMessage(signature));
  signatures.VerifySignatures(digests);
  EXPECT_EQ(signatures.Verified().size(), 1u) << "the signature itself must verify";
  signatures.ApplyPolicy(policy);
  try {
    signatures.RequireAcceptedSignature();
    return "";
  } catch (const NoAuthorizedSignature& refusal) {
    if (refusal.Cause() == nullptr) return "none";
    try {
      refusal.Cause()->Rethrow();
    } catch (const CopiedStdException& reason) {
      // A class without a catcher of its own (the verification errors):
      // the text it was captured with.
      return std::string("copied: ") + reason.what();
    } catch (const std::exception& reason) {
      return typeid(reason).name();
    }
  }
  return "unreachable";
}

}  // namespace sitetest
