#include "crypto/x509/X509Stores.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "crypto/x509/Certificates.h"
#include "crypto/x509/ClientCertificateVersion.h"
#include "crypto/TestPKIFiles.h"
#include "crypto/x509/X509Extensions.h"
#include "crypto/x509/X509VerifyErrors.h"

namespace x509_stores_test {

namespace {

using testsupport::PKICertificate;

X509StackPtr StackOf(std::initializer_list<X509*> certs) {
  X509StackPtr stack = NewX509Stack();
  for (X509* c : certs) X509Stack::Push(stack.get(), c);
  return stack;
}

// A store trusting the given certificates with the content-signature callback.
X509StorePtr TolerantStore(std::initializer_list<X509*> anchors) {
  X509StorePtr store = NewX509Store();
  X509_STORE_set_verify_cb(store.get(), TolerantVerifyCallback);
  for (X509* a : anchors) AddCertificateToStoreOnce(store.get(), a);
  return store;
}

class X509Stores : public ::testing::Test {
 protected:
  X509Ptr root = PKICertificate("root-sha256");
  X509Ptr registrar = PKICertificate("actionsite-registrar-sha256");
  X509Ptr site = PKICertificate("actionsite");
};

TEST_F(X509Stores, AChainVerifiesLeafFirstUpToTheAnchor) {
  X509StorePtr store = TolerantStore({root.get()});
  X509Ptr leaf = PKICertificate("operator-admin");
  X509StackPtr untrusted = StackOf({site.get(), registrar.get()});
  X509StackPtr chain = VerifyCertificateChain(store.get(), leaf.get(), untrusted.get(), 7);
  ASSERT_EQ(sk_X509_num(chain.get()), 4);
  EXPECT_EQ(X509_cmp(sk_X509_value(chain.get(), 0), leaf.get()), 0);
  EXPECT_EQ(X509_cmp(sk_X509_value(chain.get(), 3), root.get()), 0);

  // Without the intermediates the library cannot find the issuer.
  EXPECT_THROW(VerifyCertificateChain(store.get(), leaf.get(), nullptr, 7), X509VerifyError<20>);
  // Another root with the same name does not verify it.
  X509StorePtr wrongRoot = TolerantStore({PKICertificate("root-sha384").get()});
  EXPECT_THROW(VerifyCertificateChain(wrongRoot.get(), leaf.get(), untrusted.get(), 7), X509VerifyGenericError);
  EXPECT_THROW(VerifyCertificateChain(nullptr, leaf.get(), nullptr, 7), NoTrustedCertificates);
}

TEST_F(X509Stores, ToleratedValidityErrorsDependOnTheClientCertificateVersion) {
  X509StorePtr store = TolerantStore({root.get()});
  X509StackPtr untrusted = StackOf({site.get(), registrar.get()});
  struct Case {
    const char* stem;
    std::uint32_t version;
    bool verifies;
  };
  for (const Case& c : {Case{"client", 1, true}, Case{"client-expired-unversioned", 0, true},
                        Case{"client-expired", 1, false}, Case{"client-not-yet-valid", 1, true}}) {
    SCOPED_TRACE(c.stem);
    X509Ptr leaf = PKICertificate(c.stem);
    EXPECT_EQ(GetClientCertificateVersion(leaf.get()), c.version);
    if (c.verifies) {
      EXPECT_NO_THROW(VerifyCertificateChain(store.get(), leaf.get(), untrusted.get(), 7));
    } else {
      EXPECT_THROW(VerifyCertificateChain(store.get(), leaf.get(), untrusted.get(), 7), X509VerifyError<10>);
    }
  }
  // A store without the tolerant callback keeps the library's verdict.
  X509StorePtr strict = NewX509Store();
  AddCertificateToX509_STORE(strict.get(), root.get());
  X509Ptr expired = PKICertificate("client-expired-unversioned");
  EXPECT_THROW(VerifyCertificateChain(strict.get(), expired.get(), untrusted.get(), 7), X509VerifyError<10>);
}

TEST_F(X509Stores, ACertificateIssuedUnderOnePairNameVerifiesAgainstTheOther) {
  // pair-1-leaf names pair-1a as its issuer; the store holds only pair-1b
  // (same key, re-issued under another subject) and the root above it.
  X509Ptr leaf = PKICertificate("pair-1-leaf");
  X509Ptr reissued = PKICertificate("pair-1b");
  X509StorePtr store = TolerantStore({root.get(), reissued.get()});
  X509StackPtr chain = VerifyCertificateChain(store.get(), leaf.get(), nullptr, 7);
  ASSERT_GE(sk_X509_num(chain.get()), 2);
  EXPECT_EQ(X509_cmp(sk_X509_value(chain.get(), 1), reissued.get()), 0);

  // A certificate under an unrelated name does not chain to the pair.
  X509StorePtr other = TolerantStore({root.get(), PKICertificate("pair-2b").get()});
  EXPECT_THROW(VerifyCertificateChain(other.get(), leaf.get(), nullptr, 7), X509VerifyGenericError);
}

TEST_F(X509Stores, NameTolerantIssuerCheckReportsOnlyRealMismatches) {
  X509Ptr leaf = PKICertificate("pair-1-leaf");
  X509StorePtr store = NewX509Store();
  X509StoreContextPtr context = MakeX509StoreContext(store.get(), leaf.get(), nullptr);
  EXPECT_EQ(NameTolerantCheckIssued(context.get(), leaf.get(), PKICertificate("pair-1b").get()), 1);
  EXPECT_EQ(NameTolerantCheckIssued(context.get(), leaf.get(), PKICertificate("pair-1a").get()), 1);
  // An unrelated name: no match, and no error recorded for the mere mismatch.
  EXPECT_EQ(NameTolerantCheckIssued(context.get(), leaf.get(), site.get()), 0);
  EXPECT_EQ(X509StoreContextError(context.get()), X509_V_OK);
  EXPECT_EQ(NameTolerantCheckIssued(context.get(), leaf.get(), PKICertificate("pair-2b").get()), 0);
  EXPECT_EQ(X509StoreContextError(context.get()), X509_V_OK);
}

TEST_F(X509Stores, StoreContentsCopiesAndSingleAdds) {
  X509StorePtr store = TolerantStore({root.get()});
  AddCertificateToStoreOnce(store.get(), root.get());
  X509Ptr sameContent = DuplicateX509(root.get());
  AddCertificateToStoreOnce(store.get(), sameContent.get());
  EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(store.get())), 1);
  EXPECT_TRUE(X509StoreContainsCertificate(store.get(), root.get()));
  EXPECT_FALSE(X509StoreContainsCertificate(store.get(), site.get()));

  AddCRLToX509_STORE(store.get(), testsupport::PKIRevocationList("actionsite").get());
  X509StorePtr copy = DuplicateX509_STORE(store.get());
  EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(copy.get())), 2);
  EXPECT_EQ(X509_STORE_get_verify_cb(copy.get()), X509_STORE_get_verify_cb(store.get()));
  EXPECT_TRUE(X509StoreContainsCertificate(copy.get(), root.get()));

  X509_OBJECT* nothing = X509_OBJECT_new();
  EXPECT_THROW(AddObjectToX509_STORE(store.get(), nothing), AddToX509_STORE_Failed);
  X509_OBJECT_free(nothing);
}

TEST(X509ExtensionMakers, KeyUsageAndDNSNames) {
  X509ExtensionPtr usage = MakeKeyUsageExtension((1u << 0) | (1u << 5));
  EXPECT_EQ(X509_EXTENSION_get_critical(usage.get()), 1);
  ASN1_BIT_STRING* bits = static_cast<ASN1_BIT_STRING*>(X509V3_EXT_d2i(usage.get()));
  ASSERT_NE(bits, nullptr);
  EXPECT_TRUE(ASN1_BIT_STRING_get_bit(bits, 0));
  EXPECT_TRUE(ASN1_BIT_STRING_get_bit(bits, 5));
  EXPECT_FALSE(ASN1_BIT_STRING_get_bit(bits, 6));
  ASN1_BIT_STRING_free(bits);

  X509ExtensionPtr none = MakeDNSNamesExtension({});
  EXPECT_EQ(X509_EXTENSION_get_critical(none.get()), 0);
  GENERAL_NAMES* names = static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(none.get()));
  ASSERT_NE(names, nullptr);
  EXPECT_EQ(sk_GENERAL_NAME_num(names), 0);
  GENERAL_NAMES_free(names);

  X509ExtensionPtr two = MakeDNSNamesExtension({CopiedUString<UTF8>(MakeRef("a.test")), CopiedUString<UTF8>(MakeRef("b.test"))});
  names = static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(two.get()));
  ASSERT_EQ(sk_GENERAL_NAME_num(names), 2);
  EXPECT_EQ(sk_GENERAL_NAME_value(names, 1)->type, GEN_DNS);
  GENERAL_NAMES_free(names);
  EXPECT_THROW(MakeX509Extension(NID_undef, false, nullptr), MakeX509Extension_Failed);
  EXPECT_EQ(ERR_peek_error(), 0u) << "the failure left OpenSSL's reason queued for the thread's next call";
}

}  // namespace

}  // namespace x509_stores_test
