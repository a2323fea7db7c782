#pragma once
// A site masthead that has been read and whose signature was accepted: its
// header values, operator list, where its parts lie in the bytes it was read
// from, its accepted signatures and its free text.
//
//   Masthead masthead;
//   masthead.LoadFromFile(location, ActionSiteMastheads);   // throws on refusal
//   masthead.Headers.GatherURL.View();
//
// Loading is the only way in: a masthead whose signature is refused (altered
// bytes, a signer outside the chain rules, a masthead type the caller does
// not accept) never becomes a loaded record, and a failed load leaves the
// record partly filled, to be thrown away. The record keeps no bytes: the
// part ranges point into the source it was loaded from. A file is read once,
// and the signature, headers, operator list and other text all come from
// those same bytes: a file replaced while it is loaded can never lend its
// parts to a signature made over another file's.
#include <openssl/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "crypto/trust/SignatureAcceptance.h"
#include "sites/masthead/MastheadHeaders.h"
#include "sites/masthead/MastheadParts.h"
#include "sites/masthead/MastheadSignaturePolicy.h"
#include "sites/masthead/OperatorList.h"

class FileLocation;
class DataReader;

// The largest masthead file that is read: a masthead is some headers, an
// operator list and perhaps a small image, and the whole file is held in
// memory while it is loaded.
inline constexpr std::uint64_t MaximumMastheadFileSize = 16 * 1024 * 1024;

// The bytes of a masthead file from one read of one open descriptor, and what
// that descriptor said of the file they came from, so that a holder can tell
// this file from a later one at the same path.
struct MastheadFileContent {
  std::string bytes;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t modified = 0;  // microseconds since 1970
};
// The file errors; RequiredValueWouldOverflow for a file above
// MaximumMastheadFileSize (nothing beyond the limit is held).
MastheadFileContent ReadMastheadFile(const FileLocation& location);

// Reads one signed masthead in a single pass: the signed content's headers
// to `headers`, its parts as messages to `parts`, its signatures into
// `signatures`, which are then judged by `policy`. NotASignedMessage,
// NotAMasthead, RequiredValueWouldOverflow, ParsingFailure, NoVerifiedSignature
// or NoAuthorizedSignature (carrying the last refusal) on failure.
void ParseSignedMasthead(DataReader& source, MastheadHeaderReceiver& headers, MessageReceiver& parts,
                         MessageSignatures& signatures, SignatureAcceptancePolicy& policy);
void ParseSignedMasthead(std::string_view bytes, MastheadHeaderReceiver& headers, MessageReceiver& parts,
                         MessageSignatures& signatures, SignatureAcceptancePolicy& policy);
void ParseSignedMasthead(const FileLocation& location, MastheadHeaderReceiver& headers, MessageReceiver& parts,
                         MessageSignatures& signatures, SignatureAcceptancePolicy& policy);

class Masthead {
 public:
  Masthead() = default;
  // Deep: nothing is shared between the copies.
  Masthead(const Masthead&) = default;
  Masthead& operator=(const Masthead&) = delete;

  // Fill the record from a masthead file or from bytes in memory, replacing
  // whatever an earlier load filled. The file form reads the file once
  // (ReadMastheadFile) and loads from those bytes. File errors, the parse
  // driver's exceptions.
  void LoadFromFile(const FileLocation& location, AcceptableMastheadTypes types);
  void LoadFromData(std::string_view bytes, AcceptableMastheadTypes types);

  void ClearSignatures() { Signatures.Clear(); }
  bool HasImage() const { return PartRanges.ImagePart.Present(); }
  bool HasOperatorList() const { return PartRanges.OperatorListPart.Present(); }
  // Parses the operator-list part of the source the record was loaded from.
  void ReadOperatorList(const FileLocation& source);
  void ReadOperatorList(std::string_view source);
  // The other text without the line breaks at its end.
  std::string_view GetOtherText() const;
  // Writes the Base64-decoded image part into the target file, replacing it
  // in one step; an absent image gives an empty file.
  void ExtractImage(const FileLocation& source, const FileLocation& target) const;
  // The unique site ID, else the serial number header, else the signer
  // certificate's serial (low 32 bits); bit 31 set for an action site.
  std::uint32_t GetSiteID() const;

  // No accepted chain of the masthead ends at the built-in SHA-384 root
  // (also true without any chain).
  bool IsLegacyRooted() const;
  // The site certificate (two below the root) of the first accepted chain, or
  // null. Borrowed from the record.
  X509* GetSiteCertificate() const;
  // An accepted chain has the built-in action-site registrar of the digest
  // (SHA-1, SHA-256 or SHA-384 NID) below its root.
  bool HasRegistrarForDigest(int digestNID) const;

  // Whether a verified content signer chain (signer first) may publish this
  // site's content: a chain of 3 or 4 whose site certificate is the site
  // certificate of one of the masthead's chains, or a chain of 2 (a partial
  // chain) one of whose certificates is that site certificate and carries a
  // gather URL. SiteContentPolicies.cpp.
  bool IsAuthorizedToPublish(stack_st_X509* chain) const;
  // True, or CertificateNotAuthorizedToPublish.
  bool CheckAuthorizedToPublish(stack_st_X509* chain) const;

  OperatorList Operators;
  MastheadHeaders Headers;
  MastheadPartRanges PartRanges;
  MessageSignatures Signatures;
  std::string OtherText;
};
