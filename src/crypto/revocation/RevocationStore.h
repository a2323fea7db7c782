#pragma once
// The process-wide store of certificate revocation lists: the newest list of
// each signer, asked whether a certificate is revoked directly (a list of its
// issuer names its serial) or indirectly (an indirect revocation entry for its
// issuer names it and a policy accepts that list). It lives in one file
// between runs.
//
//   RevocationStore& store = RevocationStore::Instance();
//   store.AddCRL(list, trustedSigners);
//   if (store.IsRevoked(certificate, issuer)) ...
//   RevocationStore::Save(location, store);
//
// A list is stored only when a certificate that verifies its signature is
// trusted: one of the trusted signers the caller names, or a certificate that
// chains to one of them (through the list's own supporting certificates and
// the given untrusted ones). Lists from messages whose signatures have not
// been accepted must not be offered.
//
// One recursive mutex guards the store; every operation holds it for its
// whole duration.
#include <openssl/types.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "crypto/revocation/CRLExtensions.h"
#include "crypto/x509/CertificateStacks.h"
#include "crypto/revocation/IndirectRevocationPolicy.h"
#include "crypto/revocation/RevocationLists.h"
#include "foundation/streams/ByteStreams.h"
#include "foundation/errors/Exceptions.h"
#include "platform/locations/FileLocation.h"

VLT_DECLARE_EXCEPTION(CertificateRevoked, DebuggableException);
VLT_DECLARE_EXCEPTION(CertificateIndirectlyRevoked, CertificateRevoked);
VLT_DECLARE_EXCEPTION(RevocationStoreTooLarge, DebuggableException);

class RevocationStore {
 public:
  // The process's store, built on first use; OpenSSLNotInitialized before
  // the crypto set-up has finished (the next call tries again).
  static RevocationStore& Instance();

  RevocationStore();
  ~RevocationStore();
  RevocationStore(const RevocationStore&) = delete;
  RevocationStore& operator=(const RevocationStore&) = delete;

  // Stores a copy of the list when its signer is trusted (see above) and no
  // list of that signer at least as new is stored; drops the signer's older
  // lists. `trustedSigners` and `untrusted` may be null. A list without a
  // trusted signer is ignored silently.
  void AddCRL(X509_CRL* list, stack_st_X509* trustedSigners, stack_st_X509* untrusted = nullptr);
  // AddCRL for every list of the signed message, with the message's
  // certificates as untrusted intermediates.
  void AddCRLsOfSignedMessage(PKCS7* message, stack_st_X509* trustedSigners);

  // A stored list signed by the issuer names the certificate's serial.
  bool IsRevoked(X509* certificate, X509* issuer);
  // An indirect revocation entry for the certificate's issuer names its
  // serial and the policy accepts that entry's list.
  bool IsIndirectlyRevoked(X509* certificate, IndirectRevocationPolicy& policy);
  // A copy of the newest list signed by the certificate, or null.
  X509CRLPtr FindNewestCRL(X509* certificate);
  X509_CRLStackPtr CopyCRLs();
  bool IsEmpty();
  std::uint32_t EncodedSize();
  void EncodeInto(std::uint8_t*& cursor, std::uint8_t* end);
  std::string Encode();
  void Clear();
  // Replaces the contents with the lists of the X509_CRLStack bytes (empty
  // bytes: no lists). Bytes that do not decode, or whose lists would be
  // saved in a form that does not, raise ReadX509_CRLStackFailed and leave
  // the store as it was.
  void LoadFromDER(ByteRange bytes);

  // Loads the file; nothing there leaves the store as it is. A damaged file
  // is refused with a critical log line (ReadX509_CRLStackFailed) and the
  // store keeps what it held.
  static void Load(const FileLocation& location, RevocationStore& store);
  // Writes the store to a temporary file beside the location, forces it to
  // the disk and renames it over the location, so the file always holds one
  // complete store. An empty store leaves the file alone.
  static void Save(const FileLocation& location, RevocationStore& store);

 private:
  struct KeyedEntry;
  struct IndirectEntry;
  struct Index;

  void RemoveEntries(X509_CRL* list);
  void AddIndirectEntries(X509_CRL* list, std::vector<IndirectEntry>& into);
  void MergeIndirectEntries(std::vector<IndirectEntry>& added);

  std::recursive_mutex mutex_;
  Index* index_;
};

bool IsChainRevoked(stack_st_X509* chain, RevocationStore& store);
bool IsChainIndirectlyRevoked(stack_st_X509* chain, IndirectRevocationPolicy& policy, RevocationStore& store);
void CheckCertificateNotRevoked(RevocationStore& store, X509* certificate, X509* issuer);
void CheckChainNotRevoked(stack_st_X509* chain, RevocationStore& store);
void CheckCertificateNotIndirectlyRevoked(RevocationStore& store, X509* certificate, IndirectRevocationPolicy& policy);
void CheckChainNotIndirectlyRevoked(stack_st_X509* chain, IndirectRevocationPolicy& policy, RevocationStore& store);
