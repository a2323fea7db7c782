/*
 * Checks the helpers that read a site certificate's subject fields, pick certificates out of a
 * chain by position, recognise the built-in roots, and search or edit a stack of certificates. The
 * certificates come from PEM files of the test PKI, except where a test builds a bare subject to
 * reach values it needs. Two kinds of stack appear: the chain test borrows its certificates and
 * frees just the stack, while OwnedStack owns its members, so that a helper which removes one
 * works on a stack with real ownership.
 */
#include "sites/trust/SiteCertificates.h"

#include <gtest/gtest.h>

#include <openssl/objects.h>
#include <openssl/x509.h>

#include <string>
#include <string_view>
#include <vector>

#include "crypto/setup/BIO.h"
#include "crypto/x509/Certificates.h"
#include "platform/locations/FileLocation.h"

namespace site_certificates_test {

namespace {

// The result belongs to the caller, and two calls with one name give two separate objects. Tests
// therefore compare such certificates with X509_cmp, or keep one object and compare pointers.
X509Ptr PKICertificate(const std::string& name) {
  const std::string path = std::string(VLT_TEST_PKI_DIR) + "/" + name + ".pem";
  BIOPtr bio = OpenFileBIOForReading(FileLocation::FromLocalPath(path.c_str()));
  return PEMReadX509(bio.get());
}

// The view borrows the bytes of the range, so whatever owns them must outlive it. A range that is
// empty or null gives an empty view without its pointers being read.
std::string_view Text(ByteRange r) {
  return r.begin < r.end ? std::string_view(reinterpret_cast<const char*>(r.begin), r.end - r.begin)
                         : std::string_view();
}

// A certificate whose subject holds the given "name" entries, in order.
X509Ptr WithNameEntries(std::initializer_list<const char*> values) {
  // The name returned by X509_get_subject_name still belongs to the certificate, so entries added
  // to it land in the subject directly and nothing needs to be set back or freed.
  X509Ptr cert(X509_new());
  X509_NAME* name = X509_get_subject_name(cert.get());
  for (const char* value : values) {
    // The first -1 makes OpenSSL measure the string itself, the second appends the entry at the
    // end, and the 0 gives it a set of its own. Appending keeps the order of the list, on which
    // the first-match test below depends.
    X509_NAME_add_entry_by_NID(name, NID_name, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value), -1, -1,
                               0);
  }
  return cert;
}

TEST(SiteCertificates, SubjectFields) {
  X509Ptr site = PKICertificate("actionsite");
  EXPECT_EQ(Text(GetGatherURLField(site.get())), "http://127.0.0.1:52311/cgi-bin/vxgather/actionsite");
  EXPECT_EQ(Text(GetSitenameField(site.get())), "actionsite");
  EXPECT_EQ(Text(GetServerField(site.get())), "127.0.0.1");
  EXPECT_EQ(Text(GetHashField(site.get())), "sha256,sha384");
  EXPECT_TRUE(Text(GetTypeField(site.get())).empty());
  EXPECT_TRUE(Text(GetSubjectField(nullptr, "Type:")).empty());

  // The first entry with the prefix wins, even when its value is empty.
  X509Ptr twoTypes = WithNameEntries({"Type:", "Type:Administrator"});
  EXPECT_TRUE(Text(GetTypeField(twoTypes.get())).empty());
  // An empty type counts as an administrator, while "Master Operator" below does not.
  EXPECT_TRUE(IsAdministrator(twoTypes.get()));
  // Values are raw: a blank after the colon stays.
  X509Ptr blank = WithNameEntries({"Server: host", "Type:Master Operator"});
  EXPECT_EQ(Text(GetServerField(blank.get())), " host");
  EXPECT_FALSE(IsAdministrator(blank.get()));
  EXPECT_TRUE(IsAdministrator(PKICertificate("operator-admin").get()));
  EXPECT_FALSE(IsAdministrator(PKICertificate("operator-master").get()));
}

TEST(SiteCertificates, ChainPositions) {
  X509Ptr site = PKICertificate("actionsite");
  X509Ptr registrar = PKICertificate("actionsite-registrar-sha256");
  X509Ptr root = PKICertificate("root-sha256");
  // This stack borrows: the certificates stay with their X509Ptr owners, which is why sk_X509_free
  // is used at the end and not sk_X509_pop_free, which would release them twice.
  stack_st_X509* chain = sk_X509_new_null();
  sk_X509_push(chain, site.get());
  sk_X509_push(chain, registrar.get());
  // Chains run from the leaf to the root, so the root is the last entry. With [site, registrar]
  // the root is at index 1, the one below it at 0, and two below would be -1, hence null.
  EXPECT_EQ(ChainRoot(chain), registrar.get());
  EXPECT_EQ(ChainCertificateBelowRoot(chain), site.get());
  EXPECT_EQ(ChainCertificateTwoBelowRoot(chain), nullptr);  // two certificates only
  sk_X509_push(chain, root.get());
  EXPECT_EQ(ChainRoot(chain), root.get());
  EXPECT_EQ(ChainCertificateTwoBelowRoot(chain), site.get());
  sk_X509_free(chain);
  EXPECT_EQ(ChainRoot(nullptr), nullptr);
}

TEST(SiteCertificates, BuiltInRootsAreTheBuildsRoots) {
  struct Case {
    X509Ptr (*accessor)();
    const char* file;
    // False for SHA-1: that root is built in and can be fetched, yet it is not accepted as the
    // root for its signature digest.
    bool rootForItsDigest;
  };
  const Case cases[] = {{GetBuiltInRootSHA1, "root-sha1", false},
                        {GetBuiltInRootSHA256, "root-sha256", true},
                        {GetBuiltInRootSHA384, "root-sha384", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    X509Ptr builtIn = c.accessor();
    X509Ptr file = PKICertificate(c.file);
    EXPECT_EQ(X509_cmp(builtIn.get(), file.get()), 0);
    EXPECT_EQ(IsBuiltInRootForSignatureDigest(file.get()), c.rootForItsDigest);
  }
  EXPECT_FALSE(IsBuiltInRootForSignatureDigest(PKICertificate("actionsite").get()));
}

// Stacks hold their own references, as the crypto library's stacks of a
// signed message do.
struct OwnedStack {
  explicit OwnedStack(std::initializer_list<const char*> names) : stack(sk_X509_new_null()) {
    // release() hands the reference to the stack, which gives it up in the destructor through
    // sk_X509_pop_free.
    for (const char* name : names) sk_X509_push(stack, PKICertificate(name).release());
  }
  ~OwnedStack() { sk_X509_pop_free(stack, X509_free); }
  // Borrowed pointers in stack order. The removal test compares them as addresses, which shows
  // both that the survivors are the same objects and that their order is kept.
  std::vector<X509*> Members() const {
    std::vector<X509*> members;
    for (int i = 0; i < sk_X509_num(stack); ++i) members.push_back(sk_X509_value(stack, i));
    return members;
  }
  stack_st_X509* stack;
};

TEST(SiteCertificates, RemovingWhatABuiltInRegistrarIssued) {
  struct Case {
    const char* name;
    int digest;
    bool removed;
  };
  const Case cases[] = {
      {"the SHA-256 registrar issued the action site", NID_sha256, true},
      {"the SHA-384 registrar issued nothing here", NID_sha384, false},
      {"no registrar of that digest", NID_md5, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The action site stands at index 1, between certificates that must stay, the registrar itself
    // among them.
    OwnedStack stack({"operator-admin", "actionsite", "actionsite-registrar-sha256", "repositorysite"});
    const std::vector<X509*> before = stack.Members();
    EXPECT_EQ(RemoveRegistrarIssued(stack.stack, c.digest), c.removed);
    // The pointer of the removed certificate is dropped from this copy by position, without
    // looking at what it points to.
    std::vector<X509*> expected = before;
    if (c.removed) expected.erase(expected.begin() + 1);  // only the action site's certificate goes
    EXPECT_EQ(stack.Members(), expected);
  }
  EXPECT_FALSE(RemoveRegistrarIssued(nullptr, NID_sha256));
}

TEST(SiteCertificates, FindingACertificateSignedWithADigest) {
  // One matching member is enough: the action site's certificate brings SHA-256 to both stacks,
  // and the root brings SHA-1 to one and SHA-384 to the other.
  OwnedStack legacy({"actionsite", "root-sha1"});
  OwnedStack current({"actionsite", "root-sha384"});
  EXPECT_TRUE(HasCertificateSignedWith(legacy.stack, NID_sha1));
  EXPECT_TRUE(HasCertificateSignedWith(legacy.stack, NID_sha256));
  EXPECT_FALSE(HasCertificateSignedWith(legacy.stack, NID_sha384));
  EXPECT_TRUE(HasCertificateSignedWith(current.stack, NID_sha384));
  EXPECT_FALSE(HasCertificateSignedWith(current.stack, NID_sha1));
  EXPECT_FALSE(HasCertificateSignedWith(nullptr, NID_sha256));
}

}  // namespace

}  // namespace site_certificates_test
