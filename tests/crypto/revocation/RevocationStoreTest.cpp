/*
 * Exercises the store that collects signed revocation lists and answers whether a certificate is
 * revoked. Lists enter through AddCRL, which wants a trusted signer and keeps the newest list of
 * each one, or through Load and LoadFromDER, which do not test for a signer, so signatures count
 * again when a question is asked. Direct questions name the issuer, while indirect ones leave the
 * acceptance of a list to a policy. The file tests follow the store through Save and Load,
 * including damaged files, and the thread tests share one store or one file.
 */
#include "crypto/revocation/RevocationStore.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "crypto/x509/Certificates.h"
#include "crypto/x509/Keys.h"
#include "crypto/SignatureParameterForms.h"
#include "crypto/TestPKIFiles.h"
#include "crypto/x509/X509Extensions.h"
#include "foundation/errors/LogSeam.h"
#include "support/TestSupport.h"

namespace revocation_store_test {

namespace {

using testsupport::PKICertificate;
using testsupport::PKIKey;
using testsupport::PKIRevocationList;

// Deleter that lets unique_ptr hold library times.
struct TimeOwner {
  void operator()(ASN1_TIME* t) const { ASN1_TIME_free(t); }
};

// Answers with the given function and ignores the certificate and the list, so a test can make the
// policy accept, refuse or throw at will.
class FunctionPolicy : public IndirectRevocationPolicy {
 public:
  explicit FunctionPolicy(std::function<bool()> f) : f_(std::move(f)) {}
  bool AcceptsRevocationList(X509*, X509_CRL*) override { return f_(); }

 private:
  std::function<bool()> f_;
};

// Callers pass certificates that may be temporaries, gone before the stack is used, so the stack
// needs its own hold on each one that Push adds.
X509StackPtr StackOf(std::initializer_list<X509*> certs) {
  X509StackPtr stack = NewX509Stack();
  for (X509* c : certs) X509Stack::Push(stack.get(), c);
  return stack;
}

// A list of the issuer revoking the given certificates, last updated at the
// given UTCTime text.
X509CRLPtr MakeList(const std::string& issuerStem, const std::string& lastUpdate, std::initializer_list<X509*> revoked,
                    bool withKeyID = true, bool criticalExtension = false) {
  X509Ptr issuer = PKICertificate(issuerStem);
  X509CRLPtr list = CreateX509_CRL();
  X509_CRL_set_version(list.get(), 1);
  SetCRLIssuerName(list.get(), X509_get_subject_name(issuer.get()));
  std::unique_ptr<ASN1_TIME, TimeOwner> time(ASN1_TIME_new());
  // The library checks the text and picks the time form itself. The callers here pass 15-character
  // texts such as "20250101000000Z". ListOf further down skips this check on purpose.
  ASN1_TIME_set_string(time.get(), lastUpdate.c_str());
  SetCRLLastUpdate(list.get(), time.get());
  for (X509* c : revoked) {
    X509RevokedPtr entry(X509_REVOKED_new());
    X509_REVOKED_set_serialNumber(entry.get(), X509_get_serialNumber(c));
    X509_REVOKED_set_revocationDate(entry.get(), time.get());
    // The list takes the entry over, so a new one is made on each pass.
    AddX509_REVOKED(list.get(), entry);
  }
  if (withKeyID) {
    AuthorityKeyIDPtr id = MakeAuthorityKeyID(issuer.get());
    X509ExtensionPtr ext = MakeAuthorityKeyIDExtension(id.get());
    AddCRLExtension(list.get(), ext.get());
  }
  if (criticalExtension) {
    ASN1_INTEGER* number = ASN1_INTEGER_new();
    // The fourth argument marks the extension critical. That voids the whole list for IsRevoked,
    // although the store still accepts it.
    X509_CRL_add1_ext_i2d(list.get(), NID_crl_number, number, 1, 0);
    ASN1_INTEGER_free(number);
  }
  SortCRL(list.get());
  // Entries and extensions must be complete and sorted by now, since later changes would break the
  // signature.
  SignCRL(list.get(), PKIKey(issuerStem).get(), EVP_sha256());
  return list;
}

// CopyCRLs returns an owned stack, which is released at the end of this expression.
int Count(RevocationStore& store) { return sk_X509_CRL_num(store.CopyCRLs().get()); }

class RevocationStoreTest : public ::testing::Test {
 protected:
  RevocationStore store;
  X509Ptr root = PKICertificate("root-sha256");
  X509Ptr registrar = PKICertificate("actionsite-registrar-sha256");
  X509Ptr site = PKICertificate("actionsite");
  X509Ptr revokedOperator = PKICertificate("operator-revoked");
  X509Ptr admin = PKICertificate("operator-admin");
  // Members are initialised in the order they are declared, so this has to stay below `site`.
  X509StackPtr trustSite = StackOf({site.get()});
};

TEST_F(RevocationStoreTest, ADirectListRevokesTheCertificatesOfItsSignerOnly) {
  store.AddCRL(PKIRevocationList("actionsite").get(), trustSite.get());
  EXPECT_TRUE(store.IsRevoked(revokedOperator.get(), site.get()));
  EXPECT_FALSE(store.IsRevoked(admin.get(), site.get()));
  // Same certificate, other issuer: serials are unique only within one issuer, so the site's list
  // must not answer for the repository site.
  EXPECT_FALSE(store.IsRevoked(revokedOperator.get(), PKICertificate("repositorysite").get()));

  // Ordered from leaf to root, so each certificate is followed by its issuer.
  X509StackPtr chain = StackOf({revokedOperator.get(), site.get(), registrar.get(), root.get()});
  EXPECT_TRUE(IsChainRevoked(chain.get(), store));
  EXPECT_THROW(CheckChainNotRevoked(chain.get(), store), CertificateRevoked);
  // Without the issuer in the chain there is no signer to look up, so the revoked certificate goes
  // unnoticed here.
  X509StackPtr alone = StackOf({revokedOperator.get()});
  EXPECT_FALSE(IsChainRevoked(alone.get(), store));
  EXPECT_NO_THROW(CheckCertificateNotRevoked(store, admin.get(), site.get()));
}

TEST_F(RevocationStoreTest, AListIsStoredOnlyWhenItsSignerIsTrusted) {
  X509CRLPtr direct = PKIRevocationList("actionsite");
  // No trusted certificates at all means that no signer can be accepted. The refusal is silent,
  // and only the store's content shows it.
  store.AddCRL(direct.get(), nullptr);
  store.AddCRL(direct.get(), StackOf({PKICertificate("root-sha384").get()}).get());
  // The signer among untrusted certificates that chain to no trusted one.
  store.AddCRL(direct.get(), StackOf({PKICertificate("root-sha384").get()}).get(),
               StackOf({site.get(), registrar.get()}).get());
  EXPECT_TRUE(store.IsEmpty());

  // The same signer chaining to the trusted root is accepted.
  store.AddCRL(direct.get(), StackOf({root.get()}).get(), StackOf({site.get(), registrar.get()}).get());
  EXPECT_FALSE(store.IsEmpty());

  // A list carrying its own supporting certificates still needs a trusted anchor.
  RevocationStore other;
  X509CRLPtr indirect = PKIRevocationList("indirect");
  other.AddCRL(indirect.get(), nullptr);
  EXPECT_TRUE(other.IsEmpty());
  // The only trusted certificate is the root, which did not sign the list. The certificates
  // carried inside the list supply the link from its signer to that root.
  other.AddCRL(indirect.get(), StackOf({root.get()}).get());
  EXPECT_EQ(Count(other), 1);
}

TEST_F(RevocationStoreTest, TheNewestListOfASignerIsKept) {
  X509CRLPtr older = MakeList("actionsite", "20250101000000Z", {revokedOperator.get()});
  X509CRLPtr newer = MakeList("actionsite", "20250201000000Z", {admin.get()});
  X509CRLPtr sameTime = MakeList("actionsite", "20250201000000Z", {revokedOperator.get()});
  X509CRLPtr otherSigner = MakeList("repositorysite", "20240101000000Z", {});
  store.AddCRL(older.get(), trustSite.get());
  // Adding the same list again must not store it twice.
  store.AddCRL(older.get(), trustSite.get());
  EXPECT_EQ(Count(store), 1);
  store.AddCRL(otherSigner.get(), StackOf({PKICertificate("repositorysite").get()}).get());
  store.AddCRL(newer.get(), trustSite.get());
  // One list for each of the two signers: the newer site list has replaced the older one.
  EXPECT_EQ(Count(store), 2);
  // Lists are replaced, not merged. The older list named this operator and the newer one does not,
  // so the revocation is gone.
  EXPECT_FALSE(store.IsRevoked(revokedOperator.get(), site.get()));
  EXPECT_TRUE(store.IsRevoked(admin.get(), site.get()));
  store.AddCRL(older.get(), trustSite.get());
  // Neither an older list nor one with an equal time displaces the stored one.
  store.AddCRL(sameTime.get(), trustSite.get());
  EXPECT_EQ(Count(store), 2);
  EXPECT_FALSE(store.IsRevoked(revokedOperator.get(), site.get()));

  X509CRLPtr newest = store.FindNewestCRL(site.get());
  ASSERT_NE(newest, nullptr);
  // X509_CRL_cmp compares issuer names only, so the time comparison on the next line is what tells
  // the newer list from the older.
  EXPECT_EQ(X509_CRL_cmp(newest.get(), newer.get()), 0);
  EXPECT_EQ(ASN1_TIME_compare(X509_CRL_get0_lastUpdate(newest.get()), X509_CRL_get0_lastUpdate(newer.get())), 0);
  // The admin certificate has signed no list, which is answered with null.
  EXPECT_EQ(store.FindNewestCRL(admin.get()), nullptr);

  // A list without a key identifier competes with the keyed lists of its signer.
  X509CRLPtr unkeyed = MakeList("actionsite", "20250301000000Z", {revokedOperator.get()}, false);
  store.AddCRL(unkeyed.get(), trustSite.get());
  // Still two: the list without an identifier took the place of the site's keyed list and did not
  // become a third.
  EXPECT_EQ(Count(store), 2);
  EXPECT_TRUE(store.IsRevoked(revokedOperator.get(), site.get()));
  EXPECT_FALSE(store.IsRevoked(admin.get(), site.get()));
}

TEST_F(RevocationStoreTest, CriticalExtensionsAndForeignSignaturesRevokeNothing) {
  // The list is stored because its signer is trusted. Its critical extension only matters when a
  // question is asked.
  store.AddCRL(MakeList("actionsite", "20250101000000Z", {revokedOperator.get()}, true, true).get(), trustSite.get());
  EXPECT_FALSE(store.IsEmpty());
  EXPECT_FALSE(store.IsRevoked(revokedOperator.get(), site.get()));

  // Loaded bytes are not tested for a signer: a list in the site's name
  // signed with another key must still not count.
  X509Ptr repository = PKICertificate("repositorysite");
  X509CRLPtr forged = MakeList("actionsite", "20250101000000Z", {revokedOperator.get()});
  // Replaces the signature MakeList made with the site's key. The issuer name and key identifier
  // still point to the site, so only checking the signature can expose the list.
  SignCRL(forged.get(), PKIKey("repositorysite").get(), EVP_sha256());
  X509_CRLStackPtr stack = CreateX509_CRLStack();
  AddX509_CRL(stack.get(), forged);
  std::string bytes = X509_CRLStackToBytes(stack.get());
  store.LoadFromDER(ByteRange(std::string_view(bytes)));
  EXPECT_FALSE(store.IsEmpty());
  EXPECT_FALSE(store.IsRevoked(revokedOperator.get(), site.get()));
}

TEST_F(RevocationStoreTest, IndirectListsRevokeWhenThePolicyAcceptsThem) {
  store.AddCRL(PKIRevocationList("indirect").get(), StackOf({root.get()}).get());
  X509Ptr indirectOperator = PKICertificate("operator-indirect");
  FunctionPolicy accept([] { return true; });
  FunctionPolicy refuse([] { return false; });
  // A policy that throws counts as a refusal, and the exception does not reach the caller.
  FunctionPolicy fail([]() -> bool { throw std::runtime_error("cannot tell"); });
  EXPECT_TRUE(store.IsIndirectlyRevoked(indirectOperator.get(), accept));
  EXPECT_FALSE(store.IsIndirectlyRevoked(indirectOperator.get(), refuse));
  EXPECT_FALSE(store.IsIndirectlyRevoked(indirectOperator.get(), fail));
  // An accepting policy is not enough, since the list must also name the certificate.
  EXPECT_FALSE(store.IsIndirectlyRevoked(admin.get(), accept));
  EXPECT_THROW(CheckCertificateNotIndirectlyRevoked(store, indirectOperator.get(), accept),
               CertificateIndirectlyRevoked);
  // The indirect list speaks for the repository site, which follows the operator here as its
  // issuer.
  X509StackPtr chain =
      StackOf({indirectOperator.get(), PKICertificate("repositorysite").get(), PKICertificate("repository-registrar").get()});
  EXPECT_TRUE(IsChainIndirectlyRevoked(chain.get(), accept, store));
  // Direct revocation does not see indirect entries.
  EXPECT_FALSE(IsChainRevoked(chain.get(), store));
}

// Keeps the lines of one category.
class RecordingSink : public LogSink {
 public:
  // Every category is enabled, and the filtering happens in Dispatch.
  bool IsEnabled(UStringRef<UTF8>) override { return true; }
  void Dispatch(UStringRef<UTF8> category, UStringRef<UTF8> message, bool) override {
    // Copies the text, because the message is only a reference into the caller's data.
    if (AsStringView(category) == "critical") lines.emplace_back(AsStringView(message));
  }
  std::vector<std::string> lines;
};

class RevocationStoreFile : public RevocationStoreTest {
 protected:
  // Has to be declared before `file`, whose path is built from it.
  testsupport::ScratchDirectory dir;
  FileLocation file{MakeRef(dir / "RevocationList.pem")};
};

TEST_F(RevocationStoreFile, SavedListsComeBackAfterARestart) {
  X509Ptr repository = PKICertificate("repositorysite");
  X509Ptr indirectOperator = PKICertificate("operator-indirect");
  store.AddCRL(PKIRevocationList("indirect").get(), StackOf({root.get()}).get());
  // The same operator is now revoked twice, directly by this list and indirectly by the other, so
  // the test can check both kinds after loading.
  store.AddCRL(MakeList("repositorysite", "20250101000000Z", {indirectOperator.get()}).get(),
               StackOf({repository.get()}).get());
  RevocationStore::Save(file, store);
  // No temporary file may be left beside the finished one.
  EXPECT_FALSE(std::filesystem::exists(dir / "RevocationList.pem.tmp"));
  std::string bytes = testsupport::ReadFileBytes(dir / "RevocationList.pem");
  EXPECT_EQ(bytes, store.Encode());
  // Despite the .pem name the content is the binary store encoding, which begins with the tag
  // 0xA1.
  EXPECT_EQ(static_cast<unsigned char>(bytes[0]), 0xA1);

  RevocationStore restarted;
  RevocationStore::Load(file, restarted);
  // One indirect and one direct list have come back.
  EXPECT_EQ(Count(restarted), 2);
  EXPECT_TRUE(restarted.IsRevoked(indirectOperator.get(), repository.get()));
  FunctionPolicy accept([] { return true; });
  EXPECT_TRUE(restarted.IsIndirectlyRevoked(indirectOperator.get(), accept));
  // Loaded lists go on taking part in the newest-list rule.
  restarted.AddCRL(MakeList("repositorysite", "20250201000000Z", {}).get(), StackOf({repository.get()}).get());
  // The newer, empty list replaced the loaded one of the same signer, which also lifts the direct
  // revocation checked below.
  EXPECT_EQ(Count(restarted), 2);
  EXPECT_FALSE(restarted.IsRevoked(indirectOperator.get(), repository.get()));
}

TEST_F(RevocationStoreFile, EmptyStoresMissingAndEmptyFiles) {
  // Saving an empty store writes nothing: no file is created, and in the next step an existing one
  // keeps its content.
  RevocationStore::Save(file, store);
  EXPECT_FALSE(std::filesystem::exists(dir / "RevocationList.pem"));
  testsupport::WriteFileBytes(dir / "RevocationList.pem", "earlier content");
  RevocationStore::Save(file, store);
  EXPECT_EQ(testsupport::ReadFileBytes(dir / "RevocationList.pem"), "earlier content");

  // A missing file is a normal first start, not an error.
  RevocationStore::Load(FileLocation(MakeRef(dir / "missing.pem")), store);
  EXPECT_TRUE(store.IsEmpty());
  testsupport::WriteFileBytes(dir / "empty.pem", "");
  // The store is filled first, so the check below shows that loading an empty file clears it.
  store.AddCRL(PKIRevocationList("actionsite").get(), trustSite.get());
  RevocationStore::Load(FileLocation(MakeRef(dir / "empty.pem")), store);
  EXPECT_TRUE(store.IsEmpty());
}

TEST_F(RevocationStoreFile, ADamagedFileIsRefusedAndTheStoreKeepsWhatItHeld) {
  store.AddCRL(PKIRevocationList("actionsite").get(), trustSite.get());
  RevocationStore::Save(file, store);
  std::string good = testsupport::ReadFileBytes(dir / "RevocationList.pem");
  // Half of a valid encoding still starts with the right tag, so the damage only shows in the
  // length or the content.
  testsupport::WriteFileBytes(dir / "RevocationList.pem", good.substr(0, good.size() / 2));
  auto sink = std::make_shared<RecordingSink>();
  // Installing a sink returns the previous one. It is put back before the assertions, because a
  // failing ASSERT leaves the test at once.
  auto previous = InstallLogSink(sink);
  EXPECT_THROW(RevocationStore::Load(file, store), ReadX509_CRLStackFailed);
  InstallLogSink(previous);
  // Exactly one critical line is expected, and it has to name the damaged file.
  ASSERT_EQ(sink->lines.size(), 1u);
  EXPECT_NE(sink->lines[0].find("RevocationList.pem is damaged and was not loaded"), std::string::npos);
  // Loading replaces the content only once the whole file has been read, so the old list still
  // answers.
  EXPECT_TRUE(store.IsRevoked(revokedOperator.get(), site.get()));
  // The next save puts the good content back.
  RevocationStore::Save(file, store);
  EXPECT_EQ(testsupport::ReadFileBytes(dir / "RevocationList.pem"), good);

  RevocationStore fresh;
  // A well-formed empty set with the wrong tag. It must be refused, not mistaken for an empty
  // store.
  testsupport::WriteFileBytes(dir / "RevocationList.pem", std::string("\x31\x00", 2));
  EXPECT_THROW(RevocationStore::Load(file, fresh), ReadX509_CRLStackFailed);
  EXPECT_TRUE(fresh.IsEmpty());
  // A failed load leaves the store usable for new lists.
  fresh.AddCRL(PKIRevocationList("actionsite").get(), trustSite.get());
  EXPECT_FALSE(fresh.IsEmpty());
}

// The store file of one RSA-signed list whose outer signature parameters
// have the given tag in place of their NULL.
std::string StoreFileOfOneListWithSignatureParameters(X509_CRL* list, std::uint8_t tag) {
  std::vector<std::uint8_t> der(X509_CRLEncodedSize(list));
  std::uint8_t* cursor = der.data();
  WriteX509_CRL(cursor, der.data() + der.size(), list);
  // The outer parameters lie outside the signed body, so changing their tag leaves the signed
  // bytes as they were.
  const std::vector<std::uint8_t> file = testsupport::StackOfOneElement(
      testsupport::WithOuterSignatureParametersTag(std::move(der), tag, "revocation list"));
  return std::string(file.begin(), file.end());
}

TEST_F(RevocationStoreFile, AFileIsTakenOnlyWhenWhatTheStoreSavesOfItLoadsAgain) {
  X509Ptr repository = PKICertificate("repositorysite");
  X509CRLPtr list = PKIRevocationList("actionsite");
  for (const testsupport::SignatureParametersForm& c : testsupport::kSignatureParametersForms) {
    SCOPED_TRACE(c.parameters);
    RevocationStore held;
    // Each form starts with a store that already holds another signer's list, which shows whether
    // a load replaced the content or left it alone.
    held.AddCRL(MakeList("repositorysite", "20250101000000Z", {admin.get()}).get(), StackOf({repository.get()}).get());
    testsupport::WriteFileBytes(dir / "RevocationList.pem",
                                StoreFileOfOneListWithSignatureParameters(list.get(), c.tag));
    if (!c.taken) {
      // Taken, it would be saved in a form refused at the next start, and
      // every list of the store lost with it.
      EXPECT_THROW(RevocationStore::Load(file, held), ReadX509_CRLStackFailed);
      // A refused file costs nothing: the earlier list is still there and still revokes.
      EXPECT_EQ(Count(held), 1);
      EXPECT_TRUE(held.IsRevoked(admin.get(), repository.get()));
      continue;
    }
    RevocationStore::Load(file, held);
    // One and not two, because a successful load replaces the earlier list instead of adding to
    // it.
    ASSERT_EQ(Count(held), 1);
    RevocationStore::Save(file, held);
    RevocationStore restarted;
    ASSERT_NO_THROW(RevocationStore::Load(file, restarted));
    // Saving and loading must reach a stable form, so the second encoding equals the first byte
    // for byte.
    EXPECT_EQ(restarted.Encode(), held.Encode());
    EXPECT_TRUE(restarted.IsRevoked(revokedOperator.get(), site.get()));
  }
}

TEST_F(RevocationStoreFile, SavesFromTwoThreadsNeverLeaveAMixedFile) {
  store.AddCRL(PKIRevocationList("actionsite").get(), trustSite.get());
  RevocationStore other;
  X509Ptr repository = PKICertificate("repositorysite");
  other.AddCRL(MakeList("repositorysite", "20250101000000Z", {admin.get()}).get(), StackOf({repository.get()}).get());
  // Both encodings are taken before the threads start, as the only two contents the file may end
  // up with.
  const std::string first = store.Encode();
  const std::string second = other.Encode();
  // The gather thread and shutdown may save at once; each save must land whole.
  std::thread a([&] {
    for (int i = 0; i < 25; ++i) RevocationStore::Save(file, store);
  });
  std::thread b([&] {
    for (int i = 0; i < 25; ++i) RevocationStore::Save(file, other);
  });
  // Both writers have to finish before the file is read and before the stores they refer to go
  // away.
  a.join();
  b.join();
  const std::string saved = testsupport::ReadFileBytes(dir / "RevocationList.pem");
  // Either thread may save last, so both results are right, but a blend of the two is not.
  EXPECT_TRUE(saved == first || saved == second);
  RevocationStore loaded;
  EXPECT_NO_THROW(RevocationStore::Load(file, loaded));
}

// A signer that shares the client key but has its own name and key
// identifier, so many signers can be made cheaply.
X509Ptr SignerNumber(int n, EVP_PKEY* key) {
  X509Ptr cert = CreateX509();
  // The encoded value 2 means a version 3 certificate, which the key identifier extension needs.
  SetX509Version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), n + 1);
  std::string cn = "Signer " + std::to_string(n);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // Subject and issuer are the same, so each signer stands alone without a chain.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
  // Valid from one day before now to one day after, 86400 seconds each way.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -86400);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  SetX509PublicKey(cert.get(), key);
  // Key identifiers of different lengths and bytes, so the index order is exercised.
  std::string id = std::string(static_cast<std::size_t>(1 + n % 5), 'k') + std::to_string(n * 7919 % 1000);
  ASN1_OCTET_STRING* octets = ASN1_OCTET_STRING_new();
  ASN1_OCTET_STRING_set(octets, reinterpret_cast<const unsigned char*>(id.data()), static_cast<int>(id.size()));
  X509_add1_ext_i2d(cert.get(), NID_subject_key_identifier, octets, 0, 0);
  ASN1_OCTET_STRING_free(octets);
  // Signed last, after the name, the key and the extension are in place.
  SignX509(cert.get(), key, EVP_sha256());
  return cert;
}

// Makes a list with a single entry, so no sorting is needed before signing.
X509CRLPtr ListOf(X509* signer, EVP_PKEY* key, const char* lastUpdate, std::int64_t revokedSerial) {
  X509CRLPtr list = CreateX509_CRL();
  X509_CRL_set_version(list.get(), 1);
  SetCRLIssuerName(list.get(), X509_get_subject_name(signer));
  std::unique_ptr<ASN1_TIME, TimeOwner> time(ASN1_TIME_new());
  // Stores the text unchecked, with -1 meaning up to the terminating zero, so tests can pass times
  // that cannot be read. The type has to be set by hand on the next line.
  ASN1_STRING_set(time.get(), lastUpdate, -1);
  time->type = V_ASN1_GENERALIZEDTIME;
  SetCRLLastUpdate(list.get(), time.get());
  X509RevokedPtr entry(X509_REVOKED_new());
  ASN1_INTEGER* serial = ASN1_INTEGER_new();
  ASN1_INTEGER_set_int64(serial, revokedSerial);
  X509_REVOKED_set_serialNumber(entry.get(), serial);
  ASN1_INTEGER_free(serial);
  X509_REVOKED_set_revocationDate(entry.get(), time.get());
  AddX509_REVOKED(list.get(), entry);
  AuthorityKeyIDPtr id = MakeAuthorityKeyID(signer);
  X509ExtensionPtr ext = MakeAuthorityKeyIDExtension(id.get());
  AddCRLExtension(list.get(), ext.get());
  SignCRL(list.get(), key, EVP_sha256());
  return list;
}

// Only the serial is filled in and nothing is signed. That is enough for IsRevoked, which is
// handed the issuer separately.
X509Ptr CertificateWithSerial(std::int64_t serial) {
  X509Ptr cert = CreateX509();
  ASN1_INTEGER_set_int64(X509_get_serialNumber(cert.get()), serial);
  return cert;
}

TEST_F(RevocationStoreFile, ManySignersEachKeepTheirOwnNewestList) {
  EVPKeyPtr key = PKIKey("client");
  constexpr int kSigners = 120;
  std::vector<X509Ptr> signers;
  // The signers share one key, so a signature check alone cannot tell them apart. The name and key
  // identifier have to.
  for (int n = 0; n < kSigners; ++n) signers.push_back(SignerNumber(n, key.get()));
  auto trust = [&](int n) { return StackOf({signers[n].get()}); };
  // Added in a scattered order; each list revokes serial 1000 + n.
  for (int step = 0; step < kSigners; ++step) {
    // 37 and 120 share no factor, so each signer comes up exactly once, in the order 0, 37, 74,
    // 111, 28 and so on.
    int n = (step * 37) % kSigners;
    store.AddCRL(ListOf(signers[n].get(), key.get(), "20250101000000Z", 1000 + n).get(), trust(n).get());
  }
  ASSERT_EQ(Count(store), kSigners);
  // Every third signer publishes a newer list revoking 5000 + n instead.
  for (int n = 0; n < kSigners; n += 3)
    store.AddCRL(ListOf(signers[n].get(), key.get(), "20250102000000Z", 5000 + n).get(), trust(n).get());
  // The 40 newer lists took the places of older ones, so the count stays at 120.
  ASSERT_EQ(Count(store), kSigners);

  RevocationStore::Save(file, store);
  RevocationStore loaded;
  RevocationStore::Load(file, loaded);
  // Asks both stores the same questions, so an index built by loading must answer like one built
  // by adding.
  for (RevocationStore* s : {&store, &loaded}) {
    for (int n = 0; n < kSigners; ++n) {
      SCOPED_TRACE(n);
      const bool replaced = n % 3 == 0;
      // Signer 3 was replaced, so serial 1003 is free and 5003 is revoked. For signer 4 it is the
      // other way round, with 1004 revoked and 5004 free.
      EXPECT_EQ(s->IsRevoked(CertificateWithSerial(1000 + n).get(), signers[n].get()), !replaced);
      EXPECT_EQ(s->IsRevoked(CertificateWithSerial(5000 + n).get(), signers[n].get()), replaced);
      // Another signer's list never revokes this signer's certificates.
      EXPECT_FALSE(s->IsRevoked(CertificateWithSerial(1000 + (n + 1) % kSigners).get(), signers[n].get()));
    }
  }
}

TEST_F(RevocationStoreTest, AnUnreadableLastUpdateLosesToAnyReadableOne) {
  EVPKeyPtr key = PKIKey("client");
  X509Ptr signer = SignerNumber(1, key.get());
  X509StackPtr trusted = StackOf({signer.get()});
  store.AddCRL(ListOf(signer.get(), key.get(), "2025010100000Z", 1).get(), trusted.get());  // one digit short
  // Stored all the same, because the signer has no other list to compete with.
  EXPECT_EQ(Count(store), 1);
  // Far older than the year in the first list, but readable, and that is enough to replace it.
  store.AddCRL(ListOf(signer.get(), key.get(), "19990101000000Z", 2).get(), trusted.get());
  EXPECT_EQ(Count(store), 1);
  EXPECT_TRUE(store.IsRevoked(CertificateWithSerial(2).get(), signer.get()));
  // An unreadable new list is not stored while the signer has one.
  store.AddCRL(ListOf(signer.get(), key.get(), "bad", 3).get(), trusted.get());
  EXPECT_EQ(Count(store), 1);
  EXPECT_FALSE(store.IsRevoked(CertificateWithSerial(3).get(), signer.get()));
}

TEST_F(RevocationStoreTest, ThreadsAddAndAskAtOnce) {
  EVPKeyPtr key = PKIKey("client");
  constexpr int kThreads = 4;
  constexpr int kPerThread = 12;
  std::vector<X509Ptr> signers;
  std::vector<X509CRLPtr> lists;
  for (int n = 0; n < kThreads * kPerThread; ++n) {
    signers.push_back(SignerNumber(n, key.get()));
    // Each list revokes one serial of its own, 1000 + n, so every answer can be traced to a single
    // list.
    lists.push_back(ListOf(signers.back().get(), key.get(), "20250101000000Z", 1000 + n));
  }
  std::vector<std::thread> threads;
  // Counts failures from the worker threads, to be checked once on the main thread after they have
  // ended.
  std::atomic<int> wrong{0};
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value, since the loop goes on changing `t` while the thread
    // runs.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Gives each thread its own block of signers: thread 2 at i = 3 uses number 27, and no two
        // threads add the same list.
        const int n = t * kPerThread + i;
        X509StackPtr trusted = StackOf({signers[n].get()});
        store.AddCRL(lists[n].get(), trusted.get());
        // A list must be visible to the thread that added it as soon as AddCRL returns, whatever
        // the others are doing.
        if (!store.IsRevoked(CertificateWithSerial(1000 + n).get(), signers[n].get())) ++wrong;
        // Lists of the other threads may or may not be there yet; asking must not disturb them.
        const int other = (n + kPerThread) % (kThreads * kPerThread);
        store.IsRevoked(CertificateWithSerial(1000 + other).get(), signers[other].get());
        (void)store.Encode();
      }
    });
  }
  // The threads use locals of this test by reference, so they must be joined before it ends.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  // None of the 48 lists may be lost when additions overlap.
  EXPECT_EQ(Count(store), kThreads * kPerThread);
}

}  // namespace

}  // namespace revocation_store_test
