// The chain checks a masthead signer must pass, fed chains of the test PKI
// directly and the headers a masthead would carry.
#include <gtest/gtest.h>

#include <openssl/x509.h>

#include <functional>
#include <string>
#include <vector>

#include "crypto/x509/Certificates.h"
#include "crypto/TestPKIFiles.h"
#include "crypto/x509/X509Attributes.h"
#include "sites/masthead/MastheadSignaturePolicy.h"

namespace masthead_chain_policies_test {

namespace {

using testsupport::PKICertificate;

X509StackPtr Chain(const std::vector<X509Ptr>& certificates) {
  X509StackPtr stack = NewX509Stack();
  for (const X509Ptr& c : certificates) X509Stack::Push(stack.get(), c.get());
  return stack;
}

X509StackPtr Chain(const std::vector<std::string>& names) {
  std::vector<X509Ptr> certificates;
  for (const auto& n : names) certificates.push_back(PKICertificate(n));
  return Chain(certificates);
}

// The site certificate with serial number 0 (its signature is not checked
// by the chain policies: the chain is already verified).
X509Ptr WithSerialZero(const std::string& name) {
  X509Ptr certificate = DuplicateX509(PKICertificate(name).get());
  ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 0);
  return certificate;
}

// The site certificate under another subject: organization and "Server:"
// field only.
X509Ptr WithServer(const std::string& name, const std::string& server) {
  X509Ptr certificate = DuplicateX509(PKICertificate(name).get());
  X509NamePtr subject = NewX509Name();
  AddX509NameEntry(subject.get(), NID_organizationName, MakeRef("Test Deployment"));
  AddX509NameEntry(subject.get(), NID_name, MakeRef("Server:" + server));
  X509_set_subject_name(certificate.get(), subject.get());
  return certificate;
}

MastheadHeaders Headers(const std::string& siteName, const std::string& gatherURL, const std::string& organization) {
  MastheadHeaders h;
  h.SiteName.Assign(siteName);
  h.GatherURL.Assign(gatherURL);
  h.Organization.Assign(organization);
  return h;
}

const std::string kActionURL = "http://127.0.0.1:52311/cgi-bin/vxgather/actionsite";
const std::string kRepositoryURL = "http://127.0.0.1:52311/cgi-bin/vxgather/repositorysite";

TEST(MastheadChainPolicies, ActionSite) {
  const std::vector<std::string> good = {"actionsite", "actionsite-registrar-sha256", "root-sha256"};
  struct Case {
    const char* name;
    std::function<X509StackPtr()> chain;
    std::string gatherURL;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"the deployment's chain", [&] { return Chain(good); }, kActionURL, true},
      {"a server name that differs only in letter case",
       [] {
         std::vector<X509Ptr> c;
         c.push_back(WithServer("actionsite", "Relay.Example"));
         c.push_back(PKICertificate("actionsite-registrar-sha256"));
         c.push_back(PKICertificate("root-sha256"));
         return Chain(c);
       },
       "http://relay.EXAMPLE:52311/cgi-bin/vxgather/actionsite", true},
      {"a gather URL of another host", [&] { return Chain(good); }, "http://127.0.0.2:52311/cgi-bin/x", false},
      {"a gather URL without an authority", [&] { return Chain(good); }, "cgi-bin/vxgather/actionsite", false},
      {"signed through a chain of 4",
       [] { return Chain(std::vector<std::string>{"operator-admin", "actionsite", "actionsite-registrar-sha256",
                                                  "root-sha256"}); },
       kActionURL, false},
      {"a registrar of another kind",
       [] { return Chain(std::vector<std::string>{"actionsite", "repository-registrar", "root-sha384"}); },
       kActionURL, false},
      {"a site certificate with serial number 0",
       [] {
         std::vector<X509Ptr> c;
         c.push_back(WithSerialZero("actionsite"));
         c.push_back(PKICertificate("actionsite-registrar-sha256"));
         c.push_back(PKICertificate("root-sha256"));
         return Chain(c);
       },
       kActionURL, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MastheadHeaders headers = Headers("actionsite", c.gatherURL, "Test Deployment");
    ActionMastheadSignaturePolicy policy;
    policy.SetHeaders(headers);
    EXPECT_EQ(policy.AuthorizeChain(c.chain().get()), c.expected);
  }
}

TEST(MastheadChainPolicies, RepositorySite) {
  X509Ptr root = PKICertificate("root-sha384");
  X509Ptr otherRoot = PKICertificate("root-sha256");
  const std::vector<std::string> good = {"repositorysite", "repository-registrar", "root-sha384"};
  struct Case {
    const char* name;
    MastheadHeaders headers;
    X509* root;
    std::function<X509StackPtr()> chain;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"the repository's chain", Headers("repositorysite", kRepositoryURL, "Test Repository"), root.get(),
       [&] { return Chain(good); }, true},
      {"the site name differs in letter case", Headers("RepositorySite", kRepositoryURL, "Test Repository"),
       root.get(), [&] { return Chain(good); }, false},
      {"another gather URL", Headers("repositorysite", kActionURL, "Test Repository"), root.get(),
       [&] { return Chain(good); }, false},
      {"an empty organization", Headers("repositorysite", kRepositoryURL, ""), root.get(),
       [&] { return Chain(good); }, false},
      {"another root", Headers("repositorysite", kRepositoryURL, "Test Repository"),
       otherRoot.get(), [&] { return Chain(good); }, false},
      {"no root", Headers("repositorysite", kRepositoryURL, "Test Repository"), nullptr, [&] { return Chain(good); },
       false},
      {"an action-site registrar", Headers("repositorysite", kRepositoryURL, "Test Repository"), root.get(),
       [] { return Chain(std::vector<std::string>{"repositorysite", "actionsite-registrar-sha384", "root-sha384"}); },
       false},
      {"a site certificate with serial number 0", Headers("repositorysite", kRepositoryURL, "Test Repository"),
       root.get(),
       [] {
         std::vector<X509Ptr> c;
         c.push_back(WithSerialZero("repositorysite"));
         c.push_back(PKICertificate("repository-registrar"));
         c.push_back(PKICertificate("root-sha384"));
         return Chain(c);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RepositorySiteMastheadSignaturePolicy policy(c.root);
    policy.SetHeaders(c.headers);
    EXPECT_EQ(policy.AuthorizeChain(c.chain().get()), c.expected);
  }
}

}  // namespace

}  // namespace masthead_chain_policies_test
