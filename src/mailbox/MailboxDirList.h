#pragma once
// The signed listing of one computer's mailbox site ("mailboxsite<ID>"),
// rebuilt byte for byte from the stored pieces of the listing that was
// signed upstream, and the detached PKCS#7 signature rebuilt around the
// stored signature bytes. The relay never stores the listing itself, so a
// single differing byte here makes the listing's digest differ from the one
// that was signed and the computer refuses its mailbox.
//
//   StringReceiver text; text.SetTarget(&listing);
//   MailboxDirList::Write(text, epoch, record.timestamp, record.version, record.files, response.files);
//   PKCS7Ptr signature = MailboxSignature::MakeSignedData(id, digest, record.timestamp, cert, record.signature);
//
// The listing is a MIME message of type multipart/x-directory2 with the
// fixed boundary "beArMO", one empty-bodied part per file whose headers are
// the file's attributes, every line ending in CR LF.
#include <cstdint>
#include <map>
#include <vector>

#include "crypto/pkcs7/PKCS7Objects.h"
#include "crypto/setup/CryptoOwners.h"
#include "crypto/x509/X509Attributes.h"
#include "formats/mime/Multipart.h"
#include "mailbox/MailboxMessages.h"

struct MailboxDirList {
  // Writes Begin, the listing, End. RequirementFailure when a reference names
  // a file missing from `files` (what was written before stays written);
  // PartContainsPartBoundary when an attribute line would read as the
  // boundary.
  static void Write(DataReceiver& receiver, std::int64_t epoch, std::int64_t date, const ManyVersion& sourceVersion,
                    const std::vector<MailboxFileRef>& references,
                    const std::map<std::uint64_t, MailboxFileInfo>& files);
};


struct MailboxSignature {
  // A detached signed-data object: one signer (issuer and serial of the
  // certificate) whose signed attributes are content type, signing time,
  // the listing's digest and the intended site "mailboxsite<ID>", in that
  // order, and whose signature is `signature` as stored.
  static PKCS7Ptr MakeSignedData(std::uint64_t computerID, const OpenSSLHashValue& digest, std::int64_t signingTime,
                                 X509* certificate, const MailboxBytes& signature);
  static PKCS7SignerInfoPtr MakeSignerInfo(std::uint64_t computerID, const OpenSSLHashValue& digest,
                                           std::int64_t signingTime, X509* certificate, const EVP_MD* digestAlgorithm,
                                           const MailboxBytes& signature);
  // The four signed attributes in order; `signingTime` in microseconds is
  // written in whole seconds as UTCTime.
  static X509AttributeStackPtr MakeAuthenticatedAttributes(std::uint64_t computerID, const OpenSSLHashValue& digest,
                                                           std::int64_t signingTime);
};
