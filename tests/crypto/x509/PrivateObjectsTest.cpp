#include "crypto/x509/PrivateObjects.h"

#include <gtest/gtest.h>
#include <openssl/objects.h>

#include <string>
#include <thread>
#include <vector>

namespace {

std::string Dotted(std::int32_t nid) {
  char text[128];
  const int n = OBJ_obj2txt(text, sizeof text, OBJ_nid2obj(nid), 1);
  return n > 0 ? std::string(text, static_cast<std::size_t>(n)) : std::string();
}

std::string ContentBytes(std::int32_t nid) {
  const ASN1_OBJECT* object = OBJ_nid2obj(nid);
  return std::string(reinterpret_cast<const char*>(OBJ_get0_data(object)), OBJ_length(object));
}

TEST(PrivateObjects, EachIdentifierIsItsOwnAndRegisteredOnce) {
  const struct {
    std::int32_t (*accessor)();
    const char* dotted;
    const char* longName;
  } cases[] = {
      {&VLTIndirectRevocationListNID, "1.3.6.1.4.1.1726455.4", "VLT Indirect Revocation List"},
      {&VLTActionAuthorizedNID, "1.3.6.1.4.1.1726455.5", "VLT Action Authorized"},
      {&VLTRoleNID, "1.3.6.1.4.1.1726455.6", "VLT Role"},
      {&VLTCustomSiteOwnerNID, "1.3.6.1.4.1.1726455.6.1", "VLT Custom Site Owner"},
      {&VLTCustomSiteUserNID, "1.3.6.1.4.1.1726455.6.2", "VLT Custom Site User"},
      {&VLTCRLSupportingCertificatesNID, "1.3.6.1.4.1.1726455.7", "VLT CRL Supporting Certificates"},
      {&VLTIntendedSiteNID, "1.3.6.1.4.1.1726455.9", "VLT Intended Site"},
      {&VLTClientCertificateVersionNID, "1.3.6.1.4.1.1726455.13", "VLT Client Certificate Version"},
      {&VLTUsedCustomCertificateAuthorityNID, "1.3.6.1.4.1.1726455.14", "VLT Used Custom Certificate Authority"},
      {&VLTQuillonMTLSClaimNID, "1.3.6.1.4.1.1726455.15", "VLT Quillon mTLS Claim"},
      {&VLTQuillonMTLSSourceClaimNID, "1.3.6.1.4.1.1726455.15.1", "VLT Quillon mTLS Souuce Claim"},
      {&VLTOperatorCapabilitiesNID, "1.3.6.1.4.1.1726455.2", "VLT Operator Capabilities"},
      {&VLTOperatorCapabilitiesOldArcNID, "1.3.6.1.4.1.105.47.119.2", "VLT Operator Capabilities"},
      {&VeltroArcNID, "1.3.6.1.4.1.1726455", "Veltro"},
      {&VeltroOldArcNID, "1.3.6.1.4.1.105.47.119", "Veltro"},
      {&VeltroExperimentalArcNID, "1.3.6.1.3.42", "Veltro"},
  };
  std::vector<std::int32_t> seen;
  for (const auto& c : cases) {
    const std::int32_t nid = c.accessor();
    EXPECT_EQ(c.accessor(), nid) << c.dotted;
    EXPECT_EQ(Dotted(nid), c.dotted);
    EXPECT_STREQ(OBJ_nid2ln(nid), c.longName);
    for (const std::int32_t other : seen) EXPECT_NE(other, nid) << c.dotted;
    seen.push_back(nid);
  }
  EXPECT_EQ(ContentBytes(VLTCustomSiteOwnerNID()), std::string("\x2B\x06\x01\x04\x01\xE9\xAF\x77\x06\x01", 10));
  // The library finds the object by its encoding, so it holds it.
  EXPECT_EQ(OBJ_txt2nid("1.3.6.1.4.1.1726455.13"), VLTClientCertificateVersionNID());
}

TEST(PrivateObjects, ConcurrentFirstCallersAgree) {
  std::vector<std::int32_t> results(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&results, i] { results[i] = VLTActionAuthorizedNID(); });
  }
  for (auto& t : threads) t.join();
  for (const std::int32_t nid : results) EXPECT_EQ(nid, results.front());
}

// In a child process: the library keeps the replaced table entry of an
// object added a second time, which only a cleared registry ever does.
TEST(PrivateObjectsDeathTest, ClearedRegistryAddsTheObjectAgain) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const std::int32_t before = VLTIntendedSiteNID();
        ClearPrivateObjectRegistry();
        const std::int32_t after = VLTIntendedSiteNID();
        const bool ok = after == before && Dotted(after) == "1.3.6.1.4.1.1726455.9" && VLTIntendedSiteNID() == after &&
                        OBJ_txt2nid("1.3.6.1.4.1.1726455.9") == after;
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// In a fresh process: a child identifier registers its parent first.
TEST(PrivateObjectsDeathTest, ParentsAreRegisteredBeforeTheirChildren) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const std::int32_t user = VLTCustomSiteUserNID();
        const std::int32_t source = VLTQuillonMTLSSourceClaimNID();
        const bool ok = VLTRoleNID() < user && VLTQuillonMTLSClaimNID() < source;
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
