#pragma once
// Walking a site masthead's MIME structure.
//
// A masthead is a multipart/signed message whose signed content is a
// multipart/related entity with the type parameter
// "Application/x-Corvin-Site-Masthead"; the headers of that entity are the
// masthead's settings and its parts carry the operator list, the encryption
// certificate, an image and a free text.
//
// - MastheadMaker reads the signed content: headers to a
//   MastheadHeaderReceiver, the related parts to a line receiver (normally a
//   MessageMaker over a MastheadPartLocator), nested multipart/signed wrappers
//   unwrapped at any depth; anything else throws NotAMasthead.
// - MastheadPartLocator records where each part's body lies in the bytes.
// - ReadMastheadHeaders reads a masthead's headers without looking at its
//   signature: a walk of the structure only. Nothing may act on what it
//   returns; a masthead whose headers decide anything is loaded with its
//   signature checked (Masthead::LoadFromFile), at start-up too.
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "crypto/trust/ContentTypeReceiver.h"
#include "formats/mime/Multipart.h"
#include "formats/mime/StructuredFields.h"
#include "foundation/errors/Exceptions.h"
#include "foundation/streams/LineFraming.h"
#include "foundation/streams/LineReceivers.h"
#include "sites/masthead/MastheadHeaders.h"

class FileLocation;
class DataReader;

// The signed content is neither a masthead's related multipart nor another
// signed wrapper.
VLT_DECLARE_EXCEPTION(NotAMasthead, DebuggableException);

// The nested readers of one signed wrapper, kept at stable addresses.
struct MastheadSignedLevel;

class MastheadMaker : public MessageReceiver {
 public:
  MastheadMaker();
  MastheadMaker(const MastheadMaker&) = delete;
  MastheadMaker& operator=(const MastheadMaker&) = delete;
  ~MastheadMaker() override;

  // Drops what an earlier (failed) read left, sets the two receivers and
  // begins the header receiver. Returns the maker to feed as a message.
  MessageReceiver& Reset(MastheadHeaderReceiver& headers, LineReceiver& parts);

  void Begin(std::uint64_t offset) override;
  DataReceiver& Header(std::uint64_t offset, const std::uint8_t* nameBegin, const std::uint8_t* nameEnd) override;
  void HeaderEnd(std::uint64_t) override {}
  LineReceiver& Body(std::uint64_t offset) override;
  void End(std::uint64_t offset) override;

 private:
  MastheadHeaderReceiver* headers_ = nullptr;
  LineReceiver* parts_ = nullptr;
  ContentTypeReceiver contentType_;
  StructuredFieldMaker contentTypeField_;
  std::int32_t kind_;
  std::vector<std::unique_ptr<MultipartSplitter>> relatedSplitters_;
  std::vector<std::unique_ptr<MastheadSignedLevel>> signedLevels_;
};

// A part's byte range [start, end) in the masthead's bytes; (0, 0) is absent.
struct MastheadPartRange {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  bool Present() const { return end != start; }
  bool operator==(const MastheadPartRange&) const = default;
};

struct MastheadPartRanges {
  MastheadPartRange ImagePart;
  MastheadPartRange OtherTextPart;
  MastheadPartRange OperatorListPart;
  MastheadPartRange EncryptionCertificatePart;
};

// Classifies each part it receives as a message: text/plain by its
// "content-id" ("Operator-List", "Encryption-Certificate", else the other
// text), image/x-bmp as the image; a multipart/signed part is unwrapped and
// its content classified instead. A later part of a class replaces an earlier
// one. A range starts after the blank line ending the part's headers and ends
// where the line break before the next boundary begins.
//
// Caveat: the identifier is only emptied by a new "content-id" or at the end
// of a text/plain part, so a text/plain part without one that follows a part
// of another type with one is classified by that earlier identifier; stored
// mastheads have always been read this way.
class MastheadPartLocator : public MessageReceiver {
 public:
  MastheadPartLocator();
  MastheadPartLocator(const MastheadPartLocator&) = delete;
  MastheadPartLocator& operator=(const MastheadPartLocator&) = delete;
  ~MastheadPartLocator() override;

  // Drops what an earlier (failed) read left and empties all four ranges.
  MastheadPartLocator& Reset(MastheadPartRanges& target);

  void Begin(std::uint64_t offset) override;
  DataReceiver& Header(std::uint64_t offset, const std::uint8_t* nameBegin, const std::uint8_t* nameEnd) override;
  void HeaderEnd(std::uint64_t) override {}
  // RequiredValueWouldOverflow (at End) for offsets beyond 32 bits.
  LineReceiver& Body(std::uint64_t offset) override;
  void End(std::uint64_t offset) override;

 private:
  struct IdentifierFiller;
  MastheadPartRanges* target_ = nullptr;
  ContentTypeReceiver contentType_;
  StructuredFieldMaker contentTypeField_;
  std::vector<std::unique_ptr<MastheadSignedLevel>> signedLevels_;
  std::uint64_t bodyStart_ = 0;
  std::uint32_t depth_ = 0;
  FixedText<256> identifier_;
  std::unique_ptr<IdentifierFiller> identifierFiller_;
};

// The headers of a masthead's innermost signed content. Nothing about the
// signature is checked: NotASignedMessage when the message is not
// multipart/signed, NotAMasthead for the wrong content, ParsingFailure for a
// bad interval header.
MastheadHeaders ReadMastheadHeaders(DataReader& reader);

// Reads a whole masthead (not checking the signature) into headers and part
// ranges: the walk a verifying reader makes before it judges the signatures.
void ReadMastheadStructure(DataReader& reader, MastheadHeaders& headers, MastheadPartRanges& ranges);
