/*
 * Decodes the built-in certificate texts into new X509 objects and checks that each registrar is
 * recognised under one digest alone, while the roots, an MD5 query and a null certificate are
 * refused. Because the objects are parsed here, a match cannot rest on pointer identity.
 */
#include "gather/BuiltInAuthorities.h"

#include <gtest/gtest.h>
#include <openssl/obj_mac.h>
#include <openssl/x509.h>

#include <vector>

#include "crypto/CryptoTestSupport.h"
#include "foundation/streams/Codecs.h"
#include "sites/trust/SiteCertificates.h"

namespace {

X509Ptr Parse(const char* base64) {
  const std::vector<std::uint8_t> der = Base64Decode(MakeRef(base64));
  // d2i_X509 moves the pointer it is given past the bytes it read, so it gets a separate variable;
  // on malformed DER it returns null.
  const unsigned char* p = der.data();
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

TEST(BuiltInAuthorities, AFreshCopyMatchesItsOwnKindOnly) {
  testsupport::EnsureCryptoSetUp();
  struct Case {
    int index;
    bool sha1, sha256, sha384;
  };
  const Case cases[] = {{0, true, false, false}, {1, false, true, false}, {2, false, false, true}};
  for (const Case& c : cases) {
    const X509Ptr copy = Parse(BuiltInRegistrarTexts[c.index]);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(IsBuiltInSHA1Authority(copy.get()), c.sha1) << c.index;
    EXPECT_EQ(IsBuiltInSHA256Authority(copy.get()), c.sha256) << c.index;
    EXPECT_EQ(IsBuiltInSHA384Authority(copy.get()), c.sha384) << c.index;
    EXPECT_FALSE(IsBuiltInAuthorityOfKind(NID_md5, copy.get())) << c.index;
    // The roots above them are not authorities.
    const X509Ptr root = Parse(BuiltInRootTexts[c.index]);
    EXPECT_FALSE(IsBuiltInSHA1Authority(root.get()) || IsBuiltInSHA256Authority(root.get()) ||
                 IsBuiltInSHA384Authority(root.get()))
        << c.index;
  }
  EXPECT_FALSE(IsBuiltInSHA384Authority(nullptr));
}

}  // namespace
