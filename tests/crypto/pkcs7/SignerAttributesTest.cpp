#include "crypto/pkcs7/SignerAttributes.h"

#include <openssl/asn1.h>
#include <openssl/pkcs7.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "crypto/CryptoTestSupport.h"
#include "crypto/pkcs7/PKCS7Objects.h"
#include "crypto/x509/PrivateObjects.h"

namespace {

struct FreeSignerInfo {
  void operator()(PKCS7_SIGNER_INFO* p) const { PKCS7_SIGNER_INFO_free(p); }
};
using SignerInfo = std::unique_ptr<PKCS7_SIGNER_INFO, FreeSignerInfo>;

// A signer info holding only the attribute under test.
SignerInfo WithAttribute(int nid, int type, void* value) {
  SignerInfo si(PKCS7_SIGNER_INFO_new());
  if (type != V_ASN1_UNDEF) PKCS7_add_signed_attribute(si.get(), nid, type, value);
  return si;
}

SignerInfo WithIntendedSite(const std::string& name) {
  ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
  ASN1_OCTET_STRING_set(value, reinterpret_cast<const unsigned char*>(name.data()), static_cast<int>(name.size()));
  return WithAttribute(VLTIntendedSiteNID(), V_ASN1_OCTET_STRING, value);
}

void* Boolean(bool value) { return reinterpret_cast<void*>(static_cast<intptr_t>(value ? 0xFF : 0)); }

class SignerAttributes : public ::testing::Test {
 protected:
  void SetUp() override { testsupport::EnsureCryptoSetUp(); }
};

TEST_F(SignerAttributes, IntendedSite) {
  enum Outcome { Pass, NotPresent, DoesNotMatch };
  struct Case {
    const char* name;
    std::function<SignerInfo()> make;
    bool required;
    Outcome outcome;
  };
  auto text = [](const char* s) {
    ASN1_UTF8STRING* value = ASN1_UTF8STRING_new();
    ASN1_STRING_set(value, s, -1);
    return value;
  };
  const std::vector<Case> cases = {
      {"same name", [] { return WithIntendedSite("CustomSite_Sales"); }, false, Pass},
      {"same name, required", [] { return WithIntendedSite("CustomSite_Sales"); }, true, Pass},
      {"another name", [] { return WithIntendedSite("CustomSite_Salez"); }, false, DoesNotMatch},
      {"a longer name", [] { return WithIntendedSite("CustomSite_Sales2"); }, false, DoesNotMatch},
      {"absent", [] { return WithAttribute(0, V_ASN1_UNDEF, nullptr); }, false, Pass},
      {"absent, required", [] { return WithAttribute(0, V_ASN1_UNDEF, nullptr); }, true, NotPresent},
      {"empty counts as absent", [] { return WithIntendedSite(""); }, true, NotPresent},
      {"another type counts as absent",
       [&] { return WithAttribute(VLTIntendedSiteNID(), V_ASN1_UTF8STRING, text("CustomSite_Other")); }, false, Pass},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SignerInfo si = c.make();
    switch (c.outcome) {
      case Pass:
        EXPECT_NO_THROW(CheckIntendedSite(si.get(), "CustomSite_Sales", c.required));
        break;
      case NotPresent:
        EXPECT_THROW(CheckIntendedSite(si.get(), "CustomSite_Sales", c.required), IntendedSiteNotPresent);
        break;
      case DoesNotMatch:
        EXPECT_THROW(CheckIntendedSite(si.get(), "CustomSite_Sales", c.required), IntendedSiteDoesNotMatch);
        break;
    }
  }
  EXPECT_THROW(CheckIntendedSite(nullptr, "x", false), GetVLTIntendedSiteFailed);
}

TEST_F(SignerAttributes, IntendedSiteAttributeRoundTrip) {
  SignerInfo si(PKCS7_SIGNER_INFO_new());
  X509AttributePtr attribute = MakeIntendedSiteAttribute("CustomSite_Sales");
  X509AttributeStackPtr attributes = NewX509AttributeStack();
  PushX509Attribute(attributes.get(), attribute);
  ASSERT_EQ(PKCS7_set_signed_attributes(si.get(), attributes.get()), 1);
  EXPECT_NO_THROW(CheckIntendedSite(si.get(), "CustomSite_Sales", true));
  EXPECT_THROW(CheckIntendedSite(si.get(), "CustomSite_Other", false), IntendedSiteDoesNotMatch);
}

TEST_F(SignerAttributes, ActionAuthorization) {
  struct Case {
    const char* name;
    std::function<SignerInfo()> make;
    bool value;        // GetVLTActionAuthorization with default false
    bool passes;       // CheckActionAuthorized, not required
    bool passesRequired;
  };
  const std::vector<Case> cases = {
      {"true", [] { return WithAttribute(VLTActionAuthorizedNID(), V_ASN1_BOOLEAN, Boolean(true)); }, true, true, true},
      {"false", [] { return WithAttribute(VLTActionAuthorizedNID(), V_ASN1_BOOLEAN, Boolean(false)); }, false, false,
       false},
      {"absent", [] { return WithAttribute(0, V_ASN1_UNDEF, nullptr); }, false, true, false},
      {"an INTEGER counts as absent",
       [] {
         ASN1_INTEGER* zero = ASN1_INTEGER_new();
         ASN1_INTEGER_set(zero, 0);
         return WithAttribute(VLTActionAuthorizedNID(), V_ASN1_INTEGER, zero);
       },
       false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SignerInfo si = c.make();
    EXPECT_EQ(GetVLTActionAuthorization(si.get(), false), c.value);
    if (c.passes) {
      EXPECT_NO_THROW(CheckActionAuthorized(si.get(), false));
    } else {
      EXPECT_THROW(CheckActionAuthorized(si.get(), false), ActionAuthorizationDenied);
    }
    if (c.passesRequired) {
      EXPECT_NO_THROW(CheckActionAuthorized(si.get(), true));
    } else {
      EXPECT_THROW(CheckActionAuthorized(si.get(), true), ActionAuthorizationDenied);
    }
  }
  EXPECT_THROW(GetVLTActionAuthorization(nullptr, true), GetVLTActionAuthorizationFailed);
}

}  // namespace
