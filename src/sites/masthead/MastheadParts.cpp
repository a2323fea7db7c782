/*
 * Streams a signed masthead through a chain of receivers and keeps its header values and, if
 * wanted, the byte range of each part. ReadStructure builds the chain: the outer splitter cuts the
 * signed message, the ignorer drops the signature, and MastheadMaker sees the signed content as a
 * message. Its Body picks the next reader from the content type, and a nested signed wrapper is
 * fed back into the same object through a MastheadSignedLevel. MastheadPartLocator handles the
 * related parts with the same feedback. Both must be Reset before they are fed, because that sets
 * their targets.
 */
#include "sites/masthead/MastheadParts.h"

#include <limits>

#include "crypto/trust/SignedMultipart.h"
#include "formats/mime/MIMEHeaders.h"
#include "foundation/text/AsciiCaseFilters.h"
#include "foundation/text/TextOperations.h"
#include "platform/locations/FileLocation.h"
#include "platform/files/FileReaders.h"


// One multipart/signed wrapper being unwrapped: its parts are split, the
// signature part is dropped, and the signed content is read as a message by
// `owner` again. Built in this order so that each piece's target exists.
struct MastheadSignedLevel {
  // Members are constructed in declaration order, so this order must stay. Data runs the other
  // way: splitter to remover to message to the owner's Begin, Header, Body and End.
  MessageMaker message;
  SignatureRemover remover;
  MultipartSplitter splitter;

  // The message depth of the part that holds the wrapper (locator only).
  std::uint32_t depth = 0;

  MastheadSignedLevel(MessageReceiver& owner, UStringRef<UTF8> boundary)
      : message(owner), remover(message), splitter(remover, ByteRange(boundary.Begin(), boundary.End())) {}
};

namespace {

// Packs type and subtype into one number so that it can be compared with ContentTypeCode().
// Subtype numbers are looked up within their type, so the type number is needed first; type 2 with
// subtype 5 would give 2 * 4096 + 5 = 8197.
std::int32_t CodeOf(std::string_view type, std::string_view subtype) {
  const std::int32_t typeNumber = ContentTypeReceiver::TypeNumberOf(MakeRef(type));
  return typeNumber * 4096 + ContentTypeReceiver::SubtypeNumberOf(typeNumber, MakeRef(subtype));
}

const std::int32_t MultipartRelated = CodeOf("multipart", "related");
const std::int32_t MultipartDigest = CodeOf("multipart", "digest");
const std::int32_t MessageRFC822 = CodeOf("message", "rfc822");
const std::int32_t ImageBMP = CodeOf("image", "x-bmp");

constexpr std::string_view MastheadTypeParameter = "Application/x-Corvin-Site-Masthead";

// Compares bytes exactly, so a header name matches only if it arrives in lower case.
bool NameIs(const std::uint8_t* begin, const std::uint8_t* end, std::string_view name) {
  return std::string_view(reinterpret_cast<const char*>(begin), static_cast<std::size_t>(end - begin)) == name;
}

bool PartsEqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

// ---- MastheadMaker ----

MastheadMaker::MastheadMaker() : contentTypeField_(contentType_), kind_(MessageRFC822) {}

// Defined here because destroying the signed levels needs the complete MastheadSignedLevel, which
// the header only declares.
MastheadMaker::~MastheadMaker() = default;

MessageReceiver& MastheadMaker::Reset(MastheadHeaderReceiver& headers, LineReceiver& parts) {
  relatedSplitters_.clear();
  signedLevels_.clear();
  contentType_.Restart(ContentTypeReceiver::TextPlain);
  kind_ = MessageRFC822;
  headers_ = &headers;
  parts_ = &parts;
  headers_->Begin();
  return *this;
}

void MastheadMaker::Begin(std::uint64_t) {
  // The parts of a digest are messages by default (RFC 2046 5.1.5).
  kind_ = kind_ == MultipartDigest ? MessageRFC822 : ContentTypeReceiver::TextPlain;
  contentType_.Restart(kind_);
  // Runs for nested signed content too, so the header receiver is begun again at each level.
  headers_->Begin();
}

DataReceiver& MastheadMaker::Header(std::uint64_t, const std::uint8_t* nameBegin, const std::uint8_t* nameEnd) {
  if (NameIs(nameBegin, nameEnd, "content-type")) return contentTypeField_;
  return headers_->Header(UStringRef<UTF8>(nameBegin, nameEnd));
}

LineReceiver& MastheadMaker::Body(std::uint64_t) {
  // Remembered for End, because content nested in this body restarts contentType_ before End is
  // reached.
  kind_ = contentType_.ContentTypeCode();
  const UStringRef<UTF8> boundary = contentType_.Boundary();
  if (kind_ == MultipartRelated) {
    const std::string_view type = AsStringView(contentType_.TypeParameter());
    if (type.empty() || !PartsEqualsIgnoringAsciiCase(type, MastheadTypeParameter)) throw NotAMasthead();
    // Held by pointer so that the returned reference stays valid if the vector grows; End destroys
    // it.
    relatedSplitters_.push_back(
        std::make_unique<MultipartSplitter>(*parts_, ByteRange(boundary.Begin(), boundary.End())));
    return *relatedSplitters_.back();
  }
  if (kind_ == ContentTypeReceiver::MultipartSigned) {
    // Passing *this as owner makes the unwrapped content come back through this object's own
    // methods, which is how wrappers nest to any depth.
    signedLevels_.push_back(std::make_unique<MastheadSignedLevel>(*this, boundary));
    return signedLevels_.back()->splitter;
  }
  throw NotAMasthead();
}

void MastheadMaker::End(std::uint64_t) {
  // For a wrapper around a related entity, the inner End pops the related splitter and sets kind_
  // to signed, and the wrapper's End then pops the signed level. The empty checks let an End
  // without an open level pass.
  if (kind_ == MultipartRelated) {
    if (!relatedSplitters_.empty()) relatedSplitters_.pop_back();
  } else if (kind_ == ContentTypeReceiver::MultipartSigned) {
    if (!signedLevels_.empty()) signedLevels_.pop_back();
  }
  // The End of the enclosing signed entity comes next and pops its level.
  kind_ = ContentTypeReceiver::MultipartSigned;
}

// ---- MastheadPartLocator ----

// Empties the identifier, then copies the value lower-cased into it, cut at
// its capacity.
struct MastheadPartLocator::IdentifierFiller : DataReceiver {
  FixedText<256>* target = nullptr;
  void Begin() override { target->Clear(); }
  void ReceiveRange(const std::uint8_t* begin, const std::uint8_t* end) override {
    // Bytes past the capacity are dropped silently. Lower-casing here lets End compare with plain
    // lower-case literals, so "Operator-List" is stored as "operator-list".
    for (; begin < end && target->length < sizeof(target->bytes); ++begin) {
      std::uint8_t c = *begin;
      if (c >= 'A' && c <= 'Z') c = static_cast<std::uint8_t>(c - 'A' + 'a');
      target->bytes[target->length++] = c;
    }
  }
};

MastheadPartLocator::MastheadPartLocator()
    : contentTypeField_(contentType_), identifierFiller_(std::make_unique<IdentifierFiller>()) {
  // The filler points into this very object, so a copied or moved locator would need it set again.
  identifierFiller_->target = &identifier_;
}

MastheadPartLocator::~MastheadPartLocator() = default;

MastheadPartLocator& MastheadPartLocator::Reset(MastheadPartRanges& target) {
  contentType_.Restart(ContentTypeReceiver::TextPlain);
  signedLevels_.clear();
  depth_ = 0;
  identifier_.Clear();
  target_ = &target;
  // Emptied before reading, so a part that never arrives stays at (0, 0). The target is borrowed
  // and must outlive the read.
  target = MastheadPartRanges();
  return *this;
}

void MastheadPartLocator::Begin(std::uint64_t) {
  // Counts the open messages: a related part has depth 1, the content of a signed wrapper in its
  // place depth 2. The identifier is left alone, so a wrapper's content-id still applies to
  // content without one.
  ++depth_;
  contentType_.Restart(ContentTypeReceiver::TextPlain);
}

DataReceiver& MastheadPartLocator::Header(std::uint64_t, const std::uint8_t* nameBegin, const std::uint8_t* nameEnd) {
  if (NameIs(nameBegin, nameEnd, "content-type")) return contentTypeField_;
  if (NameIs(nameBegin, nameEnd, "content-id")) return *identifierFiller_;
  return IgnoreDataReceiver::Instance();
}

LineReceiver& MastheadPartLocator::Body(std::uint64_t offset) {
  if (contentType_.ContentTypeCode() == ContentTypeReceiver::MultipartSigned) {
    signedLevels_.push_back(std::make_unique<MastheadSignedLevel>(*this, contentType_.Boundary()));
    // Begin has already counted this part, so the stored depth equals the one its own End will
    // see.
    signedLevels_.back()->depth = depth_;
    return signedLevels_.back()->splitter;
  }
  // Only the offset is kept; the body's lines are discarded and End completes the range.
  bodyStart_ = offset;
  return IgnoreLineReceiver::Instance();
}

void MastheadPartLocator::End(std::uint64_t offset) {
  constexpr std::uint64_t Limit = std::numeric_limits<std::uint32_t>::max();
  const std::uint32_t depth = depth_;
  // The depth is unsigned, so an unmatched End must not take it below zero.
  if (depth_ != 0) --depth_;
  // The signed content inside a wrapper part came here as a message of its
  // own and has restarted the content type; the wrapper's End is known by its
  // depth. Its readers have finished, so they can go.
  if (!signedLevels_.empty() && signedLevels_.back()->depth == depth) {
    signedLevels_.pop_back();
    return;
  }
  const std::int32_t code = contentType_.ContentTypeCode();
  // Checked before the type, so even a part that would be ignored fails here. 4294967295 still
  // fits; 4294967296 throws.
  if (offset > Limit || bodyStart_ > Limit) throw RequiredValueWouldOverflow();
  // A body from 500 to 620 gives 120 bytes. An empty body gives equal ends, which Present()
  // reports as absent.
  const MastheadPartRange range{static_cast<std::uint32_t>(bodyStart_), static_cast<std::uint32_t>(offset)};
  if (code == ContentTypeReceiver::TextPlain) {
    const std::string_view id = identifier_.View();
    if (id == "operator-list") {
      target_->OperatorListPart = range;
    } else if (id == "encryption-certificate") {
      target_->EncryptionCertificatePart = range;
    } else {
      target_->OtherTextPart = range;
    }
    identifier_.Clear();
  } else if (code == ImageBMP) {
    target_->ImagePart = range;
  }
}

// ---- reading without the signature ----

namespace {

// Built from the last receiver back to the first, since each one needs its target. All of them are
// locals, so the whole walk must finish inside ReadMessage.
void ReadStructure(DataReader& reader, MastheadHeaders& headers, LineReceiver& parts) {
  GuardReceiverBase observer;
  MastheadHeaderSetMaker headerMaker(observer);
  headerMaker.SetTarget(headers, 2);
  MastheadMaker masthead;
  MessageMaker content(masthead.Reset(headerMaker, parts));
  MultipartSignedSignatureIgnorer ignorer;
  ignorer.SetTarget(content);
  MultipartSignedSplitter outer;
  outer.SetReceiver(ignorer);
  ReadMessage(reader, outer);
}

}  // namespace

MastheadHeaders ReadMastheadHeaders(DataReader& reader) {
  MastheadHeaders headers;
  // The related parts are still split, but their lines go nowhere.
  ReadStructure(reader, headers, IgnoreLineReceiver::Instance());
  return headers;
}

void ReadMastheadStructure(DataReader& reader, MastheadHeaders& headers, MastheadPartRanges& ranges) {
  MastheadPartLocator locator;
  // Must come before the walk, as End writes through the target. If the walk throws, ranges may
  // hold the parts found so far.
  locator.Reset(ranges);
  MessageMaker parts(locator);
  ReadStructure(reader, headers, parts);
}
