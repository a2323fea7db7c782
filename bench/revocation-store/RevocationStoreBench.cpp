// Revocation store with 10,000 lists of 10,000 signers: AddCRL and IsRevoked
// latency, save and load time, and the answers checked at that size.
//
//   bench_revocation_store WORKDIR [COUNT]
//
// Writes WORKDIR/lists.pem (every list, PEM) for the peer run of the script.
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "crypto/x509/Certificates.h"
#include "crypto/setup/CryptoSetup.h"
#include "crypto/x509/Keys.h"
#include "crypto/revocation/RevocationStore.h"
#include "crypto/x509/X509Extensions.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// Ends the process with status 1 at the first wrong answer, so figures are printed only by a run
// whose checks all held.
[[noreturn]] void Fail(const std::string& what) {
  std::cerr << "bench_revocation_store: " << what << "\n";
  std::exit(1);
}

// Builds a self-issued certificate: the subject name is reused as issuer and the shared key signs
// it. Signing comes last because the signature covers the names, validity, public key and key
// identifier set before it.
X509Ptr MakeSigner(EVP_PKEY* key, int index) {
  X509Ptr cert = CreateX509();
  // X.509 versions count from zero, so 2 means v3, the version that allows the key identifier
  // extension.
  SetX509Version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), index + 1);
  X509_NAME* name = X509_get_subject_name(cert.get());
  std::string cn = "Bench Signer " + std::to_string(index);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -86400);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400L * 365);
  SetX509PublicKey(cert.get(), key);
  // One key for all signers (generating 10,000 keys would dominate); each
  // signer has its own key identifier, so the store sees 10,000 signers.
  ASN1_OCTET_STRING* id = ASN1_OCTET_STRING_new();
  std::string bytes = "bench-" + std::to_string(index);
  ASN1_OCTET_STRING_set(id, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  // The extension gets its own encoding of the identifier, so the octet string is still this
  // function's to free.
  X509_add1_ext_i2d(cert.get(), NID_subject_key_identifier, id, 0, 0);
  ASN1_OCTET_STRING_free(id);
  SignX509(cert.get(), key, EVP_sha256());
  return cert;
}

// Makes a signed list of ten revoked serials, index * 100 through index * 100 + 9: index 12 gives
// 1200 to 1209. Serials ending in 10 to 99 stay unlisted, which the lookups rely on. The offset is
// in seconds from now and dates both the list and its entries.
X509CRLPtr MakeList(EVP_PKEY* key, X509* signer, int index, long lastUpdateOffset) {
  X509CRLPtr list = CreateX509_CRL();
  // Value 1 means a v2 list, the version that can carry extensions such as the authority key
  // identifier.
  X509_CRL_set_version(list.get(), 1);
  SetCRLIssuerName(list.get(), X509_get_subject_name(signer));
  // With a null first argument OpenSSL allocates the time, hence the matching free after the loop.
  ASN1_TIME* t = X509_gmtime_adj(nullptr, lastUpdateOffset);
  SetCRLLastUpdate(list.get(), t);
  for (int j = 0; j < 10; ++j) {
    X509RevokedPtr entry(X509_REVOKED_new());
    ASN1_INTEGER* serial = ASN1_INTEGER_new();
    ASN1_INTEGER_set_int64(serial, static_cast<std::int64_t>(index) * 100 + j);
    X509_REVOKED_set_serialNumber(entry.get(), serial);
    X509_REVOKED_set_revocationDate(entry.get(), t);
    ASN1_INTEGER_free(serial);
    AddX509_REVOKED(list.get(), entry);
  }
  ASN1_TIME_free(t);
  AuthorityKeyIDPtr id = MakeAuthorityKeyID(signer);
  X509ExtensionPtr ext = MakeAuthorityKeyIDExtension(id.get());
  AddCRLExtension(list.get(), ext.get());
  // The entry order and the extension are part of the signed bytes, so both must be settled before
  // the signature is made.
  SortCRL(list.get());
  SignCRL(list.get(), key, EVP_sha256());
  return list;
}

// A certificate that only carries a serial: enough for the store's lookup.
X509Ptr WithSerial(std::int64_t serial) {
  X509Ptr cert = CreateX509();
  ASN1_INTEGER_set_int64(X509_get_serialNumber(cert.get()), serial);
  return cert;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) Fail("usage: bench_revocation_store WORKDIR [COUNT]");
  const std::string dir = argv[1];
  const int count = argc > 2 ? std::atoi(argv[2]) : 10000;
  ::setenv("VLT_LIBPATH", "/nonexistent/vlt-bench-module-directory", 1);
  SetFIPSMode(FIPSMode::Off, false);

  EVPKeyPtr key = CreatePrivateKey(2048);
  // The clock starts after key generation, so the figure covers only building and signing.
  auto made = Clock::now();
  std::vector<X509Ptr> signers;
  std::vector<X509CRLPtr> lists;
  for (int i = 0; i < count; ++i) {
    signers.push_back(MakeSigner(key.get(), i));
    // Dated an hour back, so that the replacement made later with offset 0 is clearly newer.
    lists.push_back(MakeList(key.get(), signers.back().get(), i, -3600));
  }
  std::cout << "made " << count << " signers and lists in " << Seconds(made) << " s\n";
  {
    FILE* out = std::fopen((dir + "/lists.pem").c_str(), "w");
    for (auto& l : lists) PEM_write_X509_CRL(out, l.get());
    std::fclose(out);
  }

  RevocationStore store;
  auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    // Each call gets a stack holding just the list's own signer. Building that stack is part of
    // the measured time.
    X509StackPtr trusted = NewX509Stack();
    X509Stack::Push(trusted.get(), signers[i].get());
    store.AddCRL(lists[i].get(), trusted.get());
  }
  double addSeconds = Seconds(start);
  if (sk_X509_CRL_num(store.CopyCRLs().get()) != count) Fail("not every list was stored");

  // The fixed seed gives every run the same sequence of signers.
  std::mt19937 random(7);
  const int lookups = 20000;
  start = Clock::now();
  int hits = 0;
  for (int n = 0; n < lookups; ++n) {
    int i = static_cast<int>(random() % static_cast<unsigned>(count));
    bool listed = (n % 2) == 0;
    // Even rounds ask for a listed serial and odd rounds for one in the gap: signer 12 is asked
    // for 1203, then expected revoked, or 1250, expected not revoked. Half of the lookups must
    // therefore be hits.
    X509Ptr cert = WithSerial(static_cast<std::int64_t>(i) * 100 + (listed ? 3 : 50));
    bool revoked = store.IsRevoked(cert.get(), signers[i].get());
    if (revoked != listed) Fail("wrong answer for signer " + std::to_string(i));
    hits += revoked;
  }
  double lookupSeconds = Seconds(start);

  // A newer list of one signer replaces its older one; the count stays.
  X509CRLPtr newer = MakeList(key.get(), signers[count / 2].get(), count / 2 + 1, 0);
  {
    X509StackPtr trusted = NewX509Stack();
    X509Stack::Push(trusted.get(), signers[count / 2].get());
    // The newer list was built with index count / 2 + 1, so its serials differ from the old ones:
    // with 10,000 signers, signer 5000 goes from 500000-500009 to 500100-500109.
    store.AddCRL(newer.get(), trusted.get());
  }
  if (sk_X509_CRL_num(store.CopyCRLs().get()) != count) Fail("a newer list did not replace the older one");
  // This serial was only in the replaced list, so a hit would mean the old entries are still
  // consulted.
  if (store.IsRevoked(WithSerial(static_cast<std::int64_t>(count / 2) * 100 + 3).get(), signers[count / 2].get()))
    Fail("the replaced list still revokes");

  FileLocation file(MakeRef(dir + "/RevocationList.pem"));
  start = Clock::now();
  RevocationStore::Save(file, store);
  double saveSeconds = Seconds(start);
  RevocationStore loaded;
  start = Clock::now();
  RevocationStore::Load(file, loaded);
  double loadSeconds = Seconds(start);
  if (sk_X509_CRL_num(loaded.CopyCRLs().get()) != count) Fail("the loaded store differs in size");
  // A sample is enough here: a step of 97 checks 104 of 10,000 signers.
  for (int i = 0; i < count; i += 97) {
    // This signer's list was replaced and no longer holds its own serials. With a count of 194,
    // for instance, the step lands on it at 97.
    if (i == count / 2) continue;
    if (!loaded.IsRevoked(WithSerial(static_cast<std::int64_t>(i) * 100 + 7).get(), signers[i].get()))
      Fail("the loaded store lost a revocation");
  }

  std::printf("lists                 %d\n", count);
  std::printf("AddCRL                %.1f us per list (%.2f s)\n", addSeconds * 1e6 / count, addSeconds);
  std::printf("IsRevoked             %.1f us per lookup (%d lookups, %d revoked)\n", lookupSeconds * 1e6 / lookups,
              lookups, hits);
  std::printf("Save                  %.3f s\n", saveSeconds);
  std::printf("Load                  %.3f s\n", loadSeconds);
  std::printf("load_seconds=%.6f\n", loadSeconds);
  return 0;
}
