// The custom-CA certificate marker and the action-authorized attribute.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <string>
#include <vector>

#include "crypto/x509/ASN1Values.h"
#include "crypto/CryptoTestSupport.h"
#include "crypto/x509/PrivateMarkers.h"
#include "crypto/x509/PrivateObjects.h"
#include "crypto/x509/X509Extensions.h"

namespace {

X509Ptr ReadPEM(const std::string& name) {
  std::FILE* in = std::fopen((std::string(VLT_TEST_PKI_DIR) + "/" + name).c_str(), "r");
  if (in == nullptr) return X509Ptr();
  X509Ptr certificate(PEM_read_X509(in, nullptr, nullptr, nullptr));
  std::fclose(in);
  return certificate;
}

// A copy of the certificate with the marker's extension holding `value`.
X509Ptr WithMarkerValue(std::int64_t value) {
  X509Ptr certificate = ReadPEM("client.pem");
  ASN1IntegerPtr integer = MakeASN1Integer(value);
  X509ExtensionPtr extension = MakeX509Extension(GetCustomCAMarkerNID(), false, integer.get());
  X509_add_ext(certificate.get(), extension.get(), -1);
  return certificate;
}

TEST(CustomCAMarker, ReadsTheValueOnlyWhenPresentAndInRange) {
  testsupport::EnsureCryptoSetUp();
  EXPECT_EQ(ReadCustomCAMarker(nullptr), 0u);
  X509Ptr plain = ReadPEM("client.pem");
  ASSERT_TRUE(plain);
  EXPECT_EQ(ReadCustomCAMarker(plain.get()), 0u);
  EXPECT_EQ(ReadCustomCAMarker(WithMarkerValue(1).get()), 1u);
  EXPECT_EQ(ReadCustomCAMarker(WithMarkerValue(4294967295ll).get()), 4294967295u);
  EXPECT_EQ(ReadCustomCAMarker(WithMarkerValue(-1).get()), 0u);
  EXPECT_EQ(ReadCustomCAMarker(WithMarkerValue(4294967296ll).get()), 0u);
  EXPECT_EQ(GetCustomCAMarkerNID(), VLTUsedCustomCertificateAuthorityNID());
}

TEST(CustomCAMarker, AnAddedMarkerReadsOneAndIsNotCritical) {
  testsupport::EnsureCryptoSetUp();
  X509Ptr certificate = ReadPEM("client.pem");
  ASSERT_TRUE(certificate);
  const int before = X509_get_ext_count(certificate.get());
  AddCustomCAMarker(certificate.get());
  ASSERT_EQ(X509_get_ext_count(certificate.get()), before + 1);
  X509_EXTENSION* added = X509_get_ext(certificate.get(), before);
  EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(added)), GetCustomCAMarkerNID());
  EXPECT_EQ(X509_EXTENSION_get_critical(added), 0);
  EXPECT_EQ(ReadCustomCAMarker(certificate.get()), 1u);
}

TEST(ActionAuthorizedAttribute, HoldsOneBooleanOfTheGivenTruth) {
  testsupport::EnsureCryptoSetUp();
  for (bool authorized : {true, false}) {
    SCOPED_TRACE(authorized);
    X509AttributePtr attribute = MakeActionAuthorizedAttribute(authorized);
    ASSERT_TRUE(attribute);
    EXPECT_EQ(OBJ_obj2nid(X509_ATTRIBUTE_get0_object(attribute.get())), VLTActionAuthorizedNID());
    ASSERT_EQ(X509_ATTRIBUTE_count(attribute.get()), 1);
    ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(attribute.get(), 0);
    unsigned char* der = nullptr;
    const int length = i2d_ASN1_TYPE(value, &der);
    ASSERT_EQ(length, 3);
    const std::vector<unsigned char> bytes(der, der + length);
    OPENSSL_free(der);
    EXPECT_EQ(bytes, (std::vector<unsigned char>{0x01, 0x01, static_cast<unsigned char>(authorized ? 0xFF : 0x00)}));
  }
}

}  // namespace
