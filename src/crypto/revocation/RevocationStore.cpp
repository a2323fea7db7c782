/*
 * Keeps certificate revocation lists in an Index that owns them in one stack and finds them
 * through sorted vectors of borrowed pointers. AddCRL looks for a trusted signer, drops that
 * signer's older lists and files a copy; IsRevoked, IsIndirectlyRevoked and FindNewestCRL bisect
 * the vectors and then check serials, signatures or a policy. Load and LoadFromDER build a whole
 * new Index and swap it in, while Save encodes the stack under the store's mutex and replaces the
 * file through a temporary one. The free functions at the end walk chains and turn a positive
 * answer into an exception.
 */
#include "crypto/revocation/RevocationStore.h"

#include <fcntl.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "crypto/x509/Certificates.h"
#include "crypto/setup/CryptoSetup.h"
#include "crypto/x509/Keys.h"
#include "crypto/pkcs7/PKCS7Objects.h"
#include "crypto/x509/X509Stores.h"
#include "foundation/errors/CaughtException.h"
#include "foundation/errors/LogSeam.h"
#include "platform/files/FileReaders.h"
#include "platform/files/FileRetry.h"
#include "platform/files/FileStats.h"

// Files one list under its issuer key. The authority is held because the sort key is read out of
// it at each comparison, so it must live as long as the entry.
struct RevocationStore::KeyedEntry {
  X509_CRL* list;             // borrowed from the stack
  AuthorityKeyIDPtr authority;  // null for the unkeyed entries
};

// One indirect entry found in a list. A list can yield several of these, and they share the same
// `list` pointer.
struct RevocationStore::IndirectEntry {
  X509_CRL* list;  // borrowed from the stack
  X509CRLInfoLegacyPtr body;
};

// Each list in `lists` has one entry in either `keyed` or `unkeyed`, and may have any number in
// `indirect`. The vectors hold plain pointers into the stack, so an entry has to go before its
// list is freed.
struct RevocationStore::Index {
  X509_CRLStackPtr lists = CreateX509_CRLStack();
  // Sorted by key identifier (the library's octet-string order), so the lists
  // of one issuer key are found by bisection.
  std::vector<KeyedEntry> keyed;
  // Lists without a key identifier cannot be bisected, so the lookups by key scan this vector in
  // full and let the serial or the signature decide.
  std::vector<KeyedEntry> unkeyed;
  // Sorted by the entry's issuer name.
  std::vector<IndirectEntry> indirect;
};

namespace {

// Null both when the list has no authority key identifier and when it has one without the key
// field. The result points into `authority` and is valid only as long as that is.
const ASN1_OCTET_STRING* KeyIDOf(const AUTHORITY_KEYID* authority) {
  return authority != nullptr ? authority->keyid : nullptr;
}

// Both arguments must be non-null, which holds for `keyed` because entries without an identifier
// go to `unkeyed`. The library compares lengths before bytes, so a 3-byte identifier sorts before
// a 20-byte one whatever they contain.
bool KeyLess(const ASN1_OCTET_STRING* a, const ASN1_OCTET_STRING* b) { return ASN1_OCTET_STRING_cmp(a, b) < 0; }

// A certificate whose public key cannot be had counts as not having signed the list.
bool CRLSignedBy(X509* certificate, X509_CRL* list) {
  EVPKeyPtr key = GetCertificatePublicKey(certificate);
  return key && VerifyCRLSignature(list, key.get());
}

// Only a filter ahead of the costlier signature check: a missing identifier on either side counts
// as a match, and the signature then decides.
bool SubjectKeyIDMatches(X509* certificate, const ASN1_OCTET_STRING* keyID) {
  CacheCertificateExtensions(certificate);
  const ASN1_OCTET_STRING* subject = X509_get0_subject_key_id(certificate);
  return subject == nullptr || keyID == nullptr || ASN1_OCTET_STRING_cmp(subject, keyID) == 0;
}

bool CRLListsCertificate(X509_CRL* list, X509* certificate) {
  return IsSerialRevoked(X509_CRL_get_REVOKED(list), const_cast<STACK_OF(X509_EXTENSION)*>(X509_CRL_get0_extensions(list)),
                         X509_get0_serialNumber(certificate));
}

// Whether the signer chains to one of the trusted signers. The check is the
// one signed content gets (validity tolerated as for signatures); a trusted
// signer that is not self-signed may be the anchor.
bool SignerIsTrusted(X509* signer, stack_st_X509* trusted, stack_st_X509* untrusted) {
  if (trusted == nullptr || sk_X509_num(trusted) == 0) return false;
  // An exact match needs no chain, so a named signer is accepted before a store is built.
  for (int i = 0; i < sk_X509_num(trusted); ++i)
    if (X509_cmp(sk_X509_value(trusted, i), signer) == 0) return true;
  // A chain that does not verify and a store that cannot be built both end as false, so one bad
  // candidate does not stop AddCRL from trying the next.
  try {
    X509StorePtr store = NewX509Store();
    for (int i = 0; i < sk_X509_num(trusted); ++i) AddCertificateToStoreOnce(store.get(), sk_X509_value(trusted, i));
    X509_STORE_set_verify_cb(store.get(), TolerantVerifyCallback);
    X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
    VerifyCertificateChain(store.get(), signer, untrusted, X509_PURPOSE_ANY);
    return true;
  } catch (...) {
    return false;
  }
}

bool NameLess(const X509_NAME* a, const X509_NAME* b) { return X509_NAME_cmp(a, b) < 0; }

}  // namespace

RevocationStore& RevocationStore::Instance() {
  static RevocationStore store;
  return store;
}

RevocationStore::RevocationStore() {
  // Comes before the Index, whose member initializer already creates an OpenSSL stack.
  CheckOpenSSLInitialized();
  index_ = new Index;
}

RevocationStore::~RevocationStore() { delete index_; }

void RevocationStore::Clear() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // The new Index is made before the old one is given up, so a failed allocation leaves the
  // contents in place. `old` is declared after the lock and is therefore destroyed while the lock
  // is still held.
  Index* fresh = new Index;
  std::unique_ptr<Index> old(index_);
  index_ = fresh;
}

void RevocationStore::AddIndirectEntries(X509_CRL* list, std::vector<IndirectEntry>& into) {
  // The call carries the search on through `position`, and the first null body ends the loop. A
  // list without such entries adds nothing.
  int position = -1;
  while (X509CRLInfoLegacyPtr body = GetVLTIndirectRevocation(list, position))
    into.push_back(IndirectEntry{list, std::move(body)});
}

// Keeps `indirect` sorted without sorting it all again: only the added entries are sorted, then
// the two runs are merged. With issuers A, C stored and C, B added, the result is A, B, C, C, the
// stored C first.
void RevocationStore::MergeIndirectEntries(std::vector<IndirectEntry>& added) {
  auto less = [](const IndirectEntry& a, const IndirectEntry& b) {
    return NameLess(X509CRLInfoLegacyIssuer(a.body.get()), X509CRLInfoLegacyIssuer(b.body.get()));
  };
  std::stable_sort(added.begin(), added.end(), less);
  auto& indirect = index_->indirect;
  // Kept as an index, since push_back may move the vector and would invalidate an iterator.
  std::size_t middle = indirect.size();
  for (auto& e : added) indirect.push_back(std::move(e));
  std::inplace_merge(indirect.begin(), indirect.begin() + static_cast<std::ptrdiff_t>(middle), indirect.end(), less);
}

// Takes a list out of the three vectors first and only then out of the stack, because freeing it
// earlier would leave entries with dangling pointers. Iterators into the vectors are invalid
// afterwards.
void RevocationStore::RemoveEntries(X509_CRL* list) {
  auto byList = [list](const auto& e) { return e.list == list; };
  auto& keyed = index_->keyed;
  keyed.erase(std::remove_if(keyed.begin(), keyed.end(), byList), keyed.end());
  auto& unkeyed = index_->unkeyed;
  unkeyed.erase(std::remove_if(unkeyed.begin(), unkeyed.end(), byList), unkeyed.end());
  auto& indirect = index_->indirect;
  indirect.erase(std::remove_if(indirect.begin(), indirect.end(), byList), indirect.end());
  try {
    RemoveX509_CRL(index_->lists.get(), list);  // the returned owner frees it
  } catch (const RemoveX509_CRLFailed&) {
    // Not in the stack: not ours to free.
  }
}

namespace {

// The entries whose key identifier equals `keyID`. For stored identifiers 01, 02, 02, 05 a search
// for 02 gives positions 1 to 3, end excluded; a search for 03 gives an empty range at 3, which is
// also where it would be inserted. It is a template because the entry type is private to
// RevocationStore and cannot be named here.
template <class Entries>
std::pair<typename Entries::iterator, typename Entries::iterator> KeyedRange(Entries& keyed,
                                                                             const ASN1_OCTET_STRING* keyID) {
  // Without an identifier nothing can be ruled out, so the whole vector is returned and the
  // caller's signature check does the selecting.
  if (keyID == nullptr) return {keyed.begin(), keyed.end()};
  auto lower = std::lower_bound(keyed.begin(), keyed.end(), keyID,
                                [](const auto& e, const ASN1_OCTET_STRING* k) { return KeyLess(KeyIDOf(e.authority.get()), k); });
  auto upper = std::upper_bound(lower, keyed.end(), keyID,
                                [](const ASN1_OCTET_STRING* k, const auto& e) { return KeyLess(k, KeyIDOf(e.authority.get())); });
  return {lower, upper};
}

}  // namespace

void RevocationStore::AddCRL(X509_CRL* list, stack_st_X509* trustedSigners, stack_st_X509* untrusted) {
  if (list == nullptr) return;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  AuthorityKeyIDPtr authority = GetCRLAuthorityKeyID(list);
  // Points into `authority`, which may therefore be moved away only after the last use of `keyID`.
  const ASN1_OCTET_STRING* keyID = KeyIDOf(authority.get());

  // The signer: a certificate that verifies the list, taken from the list's
  // supporting certificates first, then from the trusted signers and the
  // other certificates given; it must itself be trusted.
  X509StackPtr supporting = GetCRLSupportingCertificates(list);
  X509StackPtr intermediates = ConcatenateX509Stacks(supporting.get(), untrusted);
  X509Ptr signer;
  for (stack_st_X509* source : {supporting.get(), trustedSigners, untrusted}) {
    // Skips null sources, and the remaining ones once a signer is found.
    if (source == nullptr || signer) continue;
    for (int i = 0; i < sk_X509_num(source) && !signer; ++i) {
      X509* candidate = sk_X509_value(source, i);
      // The identifier comparison comes first because it spares most signature checks.
      if (candidate == nullptr || !SubjectKeyIDMatches(candidate, keyID) || !CRLSignedBy(candidate, list)) continue;
      // A candidate that verifies the list but is not trusted does not end the search: another
      // certificate with the same key may still qualify.
      if (SignerIsTrusted(candidate, trustedSigners, intermediates.get())) signer = DuplicateX509(candidate);
    }
  }
  if (!signer) return;

  // Drop the signer's older lists under the same key identifier.
  auto [first, last] = KeyedRange(index_->keyed, keyID);
  // Collected first and removed afterwards, since RemoveEntries erases from the very vectors these
  // loops walk.
  std::vector<X509_CRL*> superseded;
  for (auto it = first; it != last; ++it)
    if (CRLSignedBy(signer.get(), it->list) && IsNewerCRL(list, it->list)) superseded.push_back(it->list);
  // Searched whatever `keyID` is, because a signer may have issued lists both with and without an
  // identifier.
  for (const auto& e : index_->unkeyed)
    if (CRLSignedBy(signer.get(), e.list) && IsNewerCRL(list, e.list)) superseded.push_back(e.list);
  for (X509_CRL* old : superseded) RemoveEntries(old);

  // A list of the signer at least as new is kept instead.
  std::tie(first, last) = KeyedRange(index_->keyed, keyID);
  for (auto it = first; it != last; ++it)
    if (CRLSignedBy(signer.get(), it->list) && !IsNewerCRL(list, it->list)) return;
  for (const auto& e : index_->unkeyed)
    if (CRLSignedBy(signer.get(), e.list) && !IsNewerCRL(list, e.list)) return;

  // The caller keeps its own list. `stored` stays usable after the stack takes over `copy`, since
  // it points to the list itself.
  X509CRLPtr copy = DuplicateX509_CRL(list);
  X509_CRL* stored = copy.get();
  std::vector<IndirectEntry> added;
  AddIndirectEntries(stored, added);
  // Room for the new entry is made before the stack takes the list, so no
  // allocation can fail between the two and leave a list without its entry.
  // Growing by half keeps a run of additions linear.
  for (auto* entries : {&index_->keyed, &index_->unkeyed})
    if (entries->size() == entries->capacity()) entries->reserve(entries->size() + entries->size() / 2 + 8);
  auto& indirect = index_->indirect;
  if (indirect.capacity() < indirect.size() + added.size())
    indirect.reserve(std::max(indirect.size() + added.size(), indirect.size() + indirect.size() / 2));
  AddX509_CRL(index_->lists.get(), copy);
  if (keyID != nullptr) {
    // Searched again, as the reserve above may have moved the entries. Inserting at the end of the
    // equal range keeps the vector sorted.
    auto range = KeyedRange(index_->keyed, keyID);
    index_->keyed.insert(range.second, KeyedEntry{stored, std::move(authority)});
  } else {
    index_->unkeyed.push_back(KeyedEntry{stored, nullptr});
  }
  MergeIndirectEntries(added);
}

// The lock is taken anew for each list inside AddCRL, so other threads can use the store between
// two lists. A message without lists has a null stack, whose count is -1, and the loop does not
// run.
void RevocationStore::AddCRLsOfSignedMessage(PKCS7* message, stack_st_X509* trustedSigners) {
  PKCS7_SIGNED* content = PKCS7SignedContent(message);
  STACK_OF(X509_CRL)* lists = content->crl;
  for (int i = 0; i < sk_X509_CRL_num(lists); ++i) AddCRL(sk_X509_CRL_value(lists, i), trustedSigners, content->cert);
}

bool RevocationStore::IsRevoked(X509* certificate, X509* issuer) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  CacheCertificateExtensions(certificate);
  CacheCertificateExtensions(issuer);
  const ASN1_OCTET_STRING* keyID = X509_get0_subject_key_id(issuer);
  // The issuer's own identifier is preferred, then the one the certificate gives for its issuer.
  // If both are missing, KeyedRange returns every keyed list.
  if (keyID == nullptr) keyID = X509_get0_authority_key_id(certificate);
  auto [first, last] = KeyedRange(index_->keyed, keyID);
  // The serial is looked for first: signatures are verified only for lists
  // that name the certificate.
  for (auto it = first; it != last; ++it)
    if (CRLListsCertificate(it->list, certificate) && CRLSignedBy(issuer, it->list)) return true;
  // Lists without an identifier may come from this issuer too, so they are asked even when the
  // keyed range was empty.
  for (const auto& e : index_->unkeyed)
    if (CRLListsCertificate(e.list, certificate) && CRLSignedBy(issuer, e.list)) return true;
  return false;
}

// Bisects to the first entry for the certificate's issuer name and walks the run of equal names.
// The policy is called with the mutex held: it may query the store from the same thread, but must
// not change it, as that would invalidate `it`.
bool RevocationStore::IsIndirectlyRevoked(X509* certificate, IndirectRevocationPolicy& policy) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const X509_NAME* issuer = X509_get_issuer_name(certificate);
  auto& indirect = index_->indirect;
  auto lower = std::lower_bound(indirect.begin(), indirect.end(), issuer, [](const IndirectEntry& e, const X509_NAME* n) {
    return NameLess(X509CRLInfoLegacyIssuer(e.body.get()), n);
  });
  for (auto it = lower; it != indirect.end() && X509_NAME_cmp(X509CRLInfoLegacyIssuer(it->body.get()), issuer) == 0;
       ++it) {
    // Entries that do not name the serial are passed over without asking the policy.
    if (!IsSerialRevokedInLegacyList(it->body.get(), X509_get0_serialNumber(certificate))) continue;
    try {
      if (policy.AcceptsRevocationList(certificate, it->list)) return true;
    } catch (...) {
      // A policy that cannot decide refuses this list.
    }
  }
  return false;
}

// Here the certificate is the signer, so its subject key identifier is matched against the
// authority identifiers of the lists. Among equally new lists the first one looked at wins.
X509CRLPtr RevocationStore::FindNewestCRL(X509* certificate) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  CacheCertificateExtensions(certificate);
  auto [first, last] = KeyedRange(index_->keyed, X509_get0_subject_key_id(certificate));
  X509_CRL* newest = nullptr;
  auto consider = [&](X509_CRL* list) {
    if (!CRLSignedBy(certificate, list)) return;
    if (newest == nullptr || IsNewerCRL(list, newest)) newest = list;
  };
  for (auto it = first; it != last; ++it) consider(it->list);
  for (const auto& e : index_->unkeyed) consider(e.list);
  // Duplicated while the lock is held, because a later AddCRL could free the stored list.
  return newest != nullptr ? DuplicateX509_CRL(newest) : nullptr;
}

X509_CRLStackPtr RevocationStore::CopyCRLs() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return DuplicateX509_CRLStack(index_->lists.get());
}

bool RevocationStore::IsEmpty() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Enough to tell, since every stored list has an entry in one of these two vectors.
  return index_->keyed.empty() && index_->unkeyed.empty();
}

// The size holds only until the store next changes. EncodeInto takes the lock separately, so a
// caller that sizes a buffer with this must keep other threads from adding lists in between;
// Encode does its work under one lock.
std::uint32_t RevocationStore::EncodedSize() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return X509_CRLStackEncodedSize(index_->lists.get());
}

void RevocationStore::EncodeInto(std::uint8_t*& cursor, std::uint8_t* end) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  WriteX509_CRLStack(cursor, end, index_->lists.get());
}

std::string RevocationStore::Encode() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return X509_CRLStackToBytes(index_->lists.get());
}

void RevocationStore::LoadFromDER(ByteRange bytes) {
  // Built aside and swapped in only when the bytes decode, so a damaged
  // file never empties a store that holds good lists.
  auto fresh = std::make_unique<Index>();
  // An empty range skips the decoding, and the swap below then leaves a store without lists.
  if (bytes.end > bytes.begin) {
    ReadX509_CRLStack(bytes, fresh->lists.get());
    int count = sk_X509_CRL_num(fresh->lists.get());
    fresh->keyed.reserve(static_cast<std::size_t>(count));
    fresh->unkeyed.reserve(static_cast<std::size_t>(count));
    std::vector<IndirectEntry> added;
    for (int i = 0; i < count; ++i) {
      X509_CRL* list = sk_X509_CRL_value(fresh->lists.get(), i);
      AuthorityKeyIDPtr authority = GetCRLAuthorityKeyID(list);
      // The same split as in AddCRL: only entries with an identifier may enter `keyed`, or KeyLess
      // would be handed a null.
      if (KeyIDOf(authority.get()) != nullptr)
        fresh->keyed.push_back(KeyedEntry{list, std::move(authority)});
      else
        fresh->unkeyed.push_back(KeyedEntry{list, nullptr});
      AddIndirectEntries(list, added);
    }
    // Sorted once at the end instead of inserting each entry in place; bisection depends on this
    // order and on the one by issuer name below.
    std::sort(fresh->keyed.begin(), fresh->keyed.end(), [](const KeyedEntry& a, const KeyedEntry& b) {
      return KeyLess(KeyIDOf(a.authority.get()), KeyIDOf(b.authority.get()));
    });
    std::stable_sort(added.begin(), added.end(), [](const IndirectEntry& a, const IndirectEntry& b) {
      return NameLess(X509CRLInfoLegacyIssuer(a.body.get()), X509CRLInfoLegacyIssuer(b.body.get()));
    });
    fresh->indirect = std::move(added);
  }
  // Only the swap needs the lock, so queries go on against the old Index while the bytes are
  // decoded.
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  std::unique_ptr<Index> old(index_);
  index_ = fresh.release();
}

void RevocationStore::Load(const FileLocation& location, RevocationStore& store) {
  FileStats stats;
  // A failed query is treated like a missing file: the store is left alone without an error.
  if (FileStats::Query(stats, location) != 0 || !stats.Exists()) return;
  UnixPlatform::FileReadingPath path(location);
  FileReader reader(path, 0);
  // Sizes must fit in 32 bits, as in EncodedSize: 4294967295 bytes are still accepted, one more
  // throws.
  if (reader.Size() > 0xFFFFFFFFULL) throw RevocationStoreTooLarge();
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(reader.Size()));
  // An empty file skips the read, but still goes through LoadFromDER and so empties the store.
  if (!bytes.empty()) reader.ReadExactly(bytes.data(), bytes.data() + bytes.size());
  try {
    store.LoadFromDER(ByteRange(bytes.data(), bytes.data() + bytes.size()));
  } catch (const ReadX509_CRLStackFailed& e) {
    if (IsLogCategoryEnabled(MakeRef("critical"))) {
      LogMessage(MakeRef("critical")) << "Revocation list file " << location.ToText().Ref()
                                      << " is damaged and was not loaded: " << e.Description();
    }
    // The log line does not replace the error; the caller still gets the exception.
    throw;
  }
}

void RevocationStore::Save(const FileLocation& location, RevocationStore& store) {
  std::vector<std::uint8_t> bytes;
  {
    // Held for the encoding only, so queries do not wait for the disk. Size and bytes are taken
    // under the same lock and therefore agree.
    std::lock_guard<std::recursive_mutex> lock(store.mutex_);
    if (store.index_->keyed.empty() && store.index_->unkeyed.empty()) return;
    bytes.resize(X509_CRLStackEncodedSize(store.index_->lists.get()));
    // An empty file would load as a store without lists, so a zero size for a store that has some
    // is an error.
    if (bytes.empty()) throw WriteX509_CRLStackFailed();
    std::uint8_t* cursor = bytes.data();
    WriteX509_CRLStack(cursor, bytes.data() + bytes.size(), store.index_->lists.get());
  }
  // One save at a time in the process: two savers (the gather thread and
  // shutdown) must not interleave in the temporary file.
  static std::mutex saveMutex;
  std::lock_guard<std::mutex> saving(saveMutex);
  CopiedUString<UTF8> temporaryName = location.ToText();
  // For "lists.der" this gives "lists.der.tmp" in the same directory, which lets the final move be
  // a plain rename.
  temporaryName.AppendText(MakeRef(".tmp"));
  const FileLocation temporary(temporaryName.Ref());
  {
    UnixPlatform::FileWritingPath path(temporary, UnixPlatform::FileWritingPath::kTruncate);
    FileWriter writer(path, 0);
    writer.Receive(bytes.data(), bytes.data() + bytes.size());
    // The bytes must reach the disk before the rename; otherwise a crash could leave the final
    // name on an incomplete file.
    path.SyncWithRetry(temporary, FileRetryLog());
  }
  // Comes after the block above, so the writer and its path are already closed.
  ForceMoveFileWithRetry(temporary, location);
  // The rename itself reaches the disk with the directory.
  auto directory = location.Parent().ToPathString();
  int fd = ::open(directory.CStr(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A directory that cannot be opened is no error: the new file is already in place, and only the
  // forced write of its name is skipped.
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// Expects each certificate to be followed by its issuer. A chain of three checks 0 against 1 and 1
// against 2; the last one has no issuer here and is not checked, and a chain of one or none gives
// false.
bool IsChainRevoked(stack_st_X509* chain, RevocationStore& store) {
  for (int i = 1; i < sk_X509_num(chain); ++i)
    if (store.IsRevoked(sk_X509_value(chain, i - 1), sk_X509_value(chain, i))) return true;
  return false;
}

// Starts at 0 and includes the last certificate, because indirect entries are found by issuer name
// and need no issuer certificate.
bool IsChainIndirectlyRevoked(stack_st_X509* chain, IndirectRevocationPolicy& policy, RevocationStore& store) {
  for (int i = 0; i < sk_X509_num(chain); ++i)
    if (store.IsIndirectlyRevoked(sk_X509_value(chain, i), policy)) return true;
  return false;
}

namespace {

void RegisterRevocationCatchers() { RegisterExceptionCatchersFor<CertificateRevoked>(); }
// The indirect exception derives from CertificateRevoked, so the base type is registered along
// with it.
void RegisterIndirectRevocationCatchers() {
  RegisterRevocationCatchers();
  RegisterExceptionCatchersFor<CertificateIndirectlyRevoked>();
}

}  // namespace

// The catchers are registered before the query, so they are in place when the exception is thrown.
void CheckCertificateNotRevoked(RevocationStore& store, X509* certificate, X509* issuer) {
  RegisterRevocationCatchers();
  if (store.IsRevoked(certificate, issuer)) throw CertificateRevoked();
}

void CheckChainNotRevoked(stack_st_X509* chain, RevocationStore& store) {
  RegisterRevocationCatchers();
  if (IsChainRevoked(chain, store)) throw CertificateRevoked();
}

void CheckCertificateNotIndirectlyRevoked(RevocationStore& store, X509* certificate, IndirectRevocationPolicy& policy) {
  RegisterIndirectRevocationCatchers();
  if (store.IsIndirectlyRevoked(certificate, policy)) throw CertificateIndirectlyRevoked();
}

void CheckChainNotIndirectlyRevoked(stack_st_X509* chain, IndirectRevocationPolicy& policy, RevocationStore& store) {
  RegisterIndirectRevocationCatchers();
  if (IsChainIndirectlyRevoked(chain, policy, store)) throw CertificateIndirectlyRevoked();
}
