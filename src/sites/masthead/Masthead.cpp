/*
 * Turns signed masthead bytes into a filled record and answers questions about its identity and
 * certificate chains. Loading from a file first takes the whole file into memory, then follows the
 * same path as loading from bytes: one parse fills headers, part ranges and signatures, and the
 * ranges then cut the operator list and other text from those bytes. Since the record keeps ranges
 * and not the bytes, image extraction needs the source file again.
 */
#include "sites/masthead/Masthead.h"

#include <openssl/x509.h>
#include <sys/stat.h>

#include <cerrno>

#include "crypto/x509/Certificates.h"
#include "sites/trust/SiteCertificates.h"
#include "foundation/streams/Codecs.h"
#include "foundation/streams/LineFraming.h"
#include "foundation/errors/Exceptions.h"
#include "platform/files/FileErrors.h"
#include "platform/files/FileFeeding.h"
#include "platform/locations/FileLocation.h"
#include "platform/files/FileReaders.h"
#include "platform/files/FileSinks.h"
#include "settings/ConstDataReader.h"
#include "crypto/trust/SignedMessages.h"

void ParseSignedMasthead(DataReader& source, MastheadHeaderReceiver& headers, MessageReceiver& parts,
                         MessageSignatures& signatures, SignatureAcceptancePolicy& policy) {
  // The makers are linked from the innermost target outwards: the reader passes signed content to
  // `content`, which feeds the masthead maker, which splits it into headers and part messages.
  // Each is a local that must outlive ReadMessage.
  MessageMaker partMessages(parts);
  MastheadMaker masthead;
  MessageMaker content(masthead.Reset(headers, partMessages));
  SignedMessageMaker reader;
  // The reader verifies, judges and demands an accepted signature at the end
  // of the message, once the headers the policy compares with are filled.
  reader.SetTargets(content, signatures, &policy);
  ReadMessage(source, reader);
}

void ParseSignedMasthead(std::string_view bytes, MastheadHeaderReceiver& headers, MessageReceiver& parts,
                         MessageSignatures& signatures, SignatureAcceptancePolicy& policy) {
  ConstDataReader reader(ByteRange(bytes.data(), bytes.data() + bytes.size()));
  ParseSignedMasthead(reader, headers, parts, signatures, policy);
}

void ParseSignedMasthead(const FileLocation& location, MastheadHeaderReceiver& headers, MessageReceiver& parts,
                         MessageSignatures& signatures, SignatureAcceptancePolicy& policy) {
  UnixPlatform::FileReadingPath path(location);
  FileReader reader(path, 0);
  ParseSignedMasthead(reader, headers, parts, signatures, policy);
}

MastheadFileContent ReadMastheadFile(const FileLocation& location) {
  UnixPlatform::FileReadingPath path(location);
  MastheadFileContent content;
  // Taken before the bytes: a write after this moves the time, so a holder
  // that compares times reads the file again.
  struct stat opened {};
  if (::fstat(path.Descriptor(), &opened) != 0) FileIOError::FromErrno(location, errno);
  content.device = static_cast<std::uint64_t>(opened.st_dev);
  content.inode = static_cast<std::uint64_t>(opened.st_ino);
  // Whole microseconds, the nanoseconds cut off: 5 s and 1999 ns give 5000001. CurrentMasthead
  // compares this number with one it computes from its own stat, so both must use the same unit
  // and rounding.
  content.modified = static_cast<std::int64_t>(opened.st_mtim.tv_sec) * 1000000 + opened.st_mtim.tv_nsec / 1000;
  if (!path.SizeUnknown()) {
    const std::uint64_t size = path.GetSize();
    // An early refusal before any memory is reserved; the loop below still enforces the limit for
    // a file that grows or whose size is unknown.
    if (size > MaximumMastheadFileSize) throw RequiredValueWouldOverflow();
    content.bytes.reserve(static_cast<std::size_t>(size));
  }
  // Read to the end, not to the size seen at the open: bytes appended
  // meanwhile are part of what is verified, and count against the limit.
  FileReader reader(path, 0);
  std::uint8_t chunk[16384];
  for (;;) {
    // A fresh cursor on each pass, so the distance it moved is the count of bytes just read; a
    // pass that moves it by nothing ends the loop.
    ByteCursor cursor(chunk, chunk + sizeof chunk);
    reader.Read(cursor);
    const std::size_t n = static_cast<std::size_t>(cursor.current - cursor.begin);
    if (n == 0) break;
    // Tested before the append, so the held bytes never pass the limit: 16777000 held plus 500
    // read is above 16777216 and throws, while a file of exactly 16777216 is accepted.
    if (content.bytes.size() + n > MaximumMastheadFileSize) throw RequiredValueWouldOverflow();
    content.bytes.append(reinterpret_cast<const char*>(chunk), n);
  }
  return content;
}

namespace {

std::string ReadRange(const FileLocation& location, MastheadPartRange range) {
  std::string text;
  if (!range.Present()) return text;
  StringReceiver receiver(&text);
  ReadFileRangeInto(location, receiver, range.start, range.end);
  return text;
}

// The end is exclusive: start 100 and end 140 give 40 bytes. The result borrows from `bytes` and
// is empty for an absent part.
std::string_view RangeOf(std::string_view bytes, MastheadPartRange range) {
  // The ranges were found in these bytes, so they lie inside them.
  return range.Present() ? bytes.substr(range.start, range.end - range.start) : std::string_view();
}

}  // namespace

void Masthead::LoadFromFile(const FileLocation& location, AcceptableMastheadTypes types) {
  const MastheadFileContent content = ReadMastheadFile(location);
  LoadFromData(content.bytes, types);
}

void Masthead::LoadFromData(std::string_view bytes, AcceptableMastheadTypes types) {
  GuardReceiverBase observer;
  MastheadSignaturePolicy policy;
  MastheadHeaderSetMaker headerMaker(observer);
  MastheadPartLocator locator;
  // The policy is given this record's Headers before the parse fills them, and reads them when the
  // signature is judged at the end of the message.
  policy.SetUp(Headers, types);
  locator.Reset(PartRanges);
  headerMaker.SetTarget(Headers, 2);
  ParseSignedMasthead(bytes, headerMaker, locator, Signatures, policy);
  // Without an operator-list part the next call does nothing, so operators from an earlier load
  // would stay if they were not cleared here.
  Operators.Clear();
  ReadOperatorList(bytes);
  // Copied because the caller's bytes may be gone after the load; an absent part replaces earlier
  // text with an empty string.
  OtherText = std::string(RangeOf(bytes, PartRanges.OtherTextPart));
}

void Masthead::ReadOperatorList(const FileLocation& source) {
  // A part without the version line leaves the list empty: no failure.
  if (HasOperatorList()) (void)Operators.Parse(ReadRange(source, PartRanges.OperatorListPart), true);
}

void Masthead::ReadOperatorList(std::string_view source) {
  if (HasOperatorList()) (void)Operators.Parse(RangeOf(source, PartRanges.OperatorListPart), true);
}

// Returns a view into OtherText, valid until the record is reloaded or destroyed. Only trailing
// breaks go: "a\r\nb\r\n" gives "a\r\nb".
std::string_view Masthead::GetOtherText() const {
  std::string_view text = OtherText;
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
  return text;
}

void Masthead::ExtractImage(const FileLocation& source, const FileLocation& target) const {
  // Created in the target's own directory and committed only at the end, so an exception while
  // reading or decoding leaves the target as it was.
  TemporaryFile file(target.Parent());
  {
    // Data runs through these in reverse order of declaration: lines, Base64 decoder, byte
    // receiver, writer. The inner block destroys them all before the commit.
    FileWriter writer(file.Path(), 0);
    FileDataReceiver bytes(writer);
    Base64DecodingDataMaker decoder(bytes);
    LineMaker lines(decoder);
    if (HasImage()) {
      ReadFileRangeInto(source, lines, PartRanges.ImagePart.start, PartRanges.ImagePart.end);
    } else {
      // With no image the chain still gets a begin and an end, so it sees a complete, empty
      // stream.
      lines.Begin();
      lines.End();
    }
  }
  file.Commit(target);
}

std::uint32_t Masthead::GetSiteID() const {
  std::uint32_t id = Headers.UniqueSiteID;
  if (id == 0) id = Headers.SerialNumber;
  if (id == 0 && Signatures.AcceptedChainCount() != 0) {
    stack_st_X509* chain = Signatures.AcceptedChain(0);
    if (sk_X509_num(chain) > 0) {
      // Going through 64 bits and then cutting to 32 keeps the low half: a serial of 0x100000005
      // gives 5. Index 0 is the signer's certificate.
      id = static_cast<std::uint32_t>(static_cast<std::uint64_t>(GetSerialNumber(sk_X509_value(chain, 0))));
    }
  }
  // Applied whichever source gave the number, so 5 becomes 0x80000005, and an ID still zero
  // becomes 0x80000000.
  if (GetMastheadRegistrarKind(Signatures) == 2) id |= 0x80000000U;
  return id;
}

bool Masthead::IsLegacyRooted() const {
  const X509Ptr current = GetBuiltInRootSHA384();
  for (std::size_t i = 0; i < Signatures.AcceptedChainCount(); ++i) {
    X509* root = ChainRoot(Signatures.AcceptedChain(i));
    // One chain ending at the current root is enough to make the masthead not legacy; a chain
    // without a root is passed over.
    if (root != nullptr && X509_cmp(root, current.get()) == 0) return false;
  }
  return true;
}

X509* Masthead::GetSiteCertificate() const {
  return Signatures.AcceptedChainCount() == 0 ? nullptr : ChainCertificateTwoBelowRoot(Signatures.AcceptedChain(0));
}

bool Masthead::HasRegistrarForDigest(int digestNID) const {
  const X509Ptr registrar = GetBuiltInRegistrar(digestNID);
  // A digest with no built-in registrar answers false before any chain is looked at.
  if (!registrar) return false;
  for (std::size_t i = 0; i < Signatures.AcceptedChainCount(); ++i) {
    // Null when the chain has no certificate below its root; such a chain cannot match, and the
    // search goes on.
    X509* below = ChainCertificateBelowRoot(Signatures.AcceptedChain(i));
    if (below != nullptr && X509_cmp(below, registrar.get()) == 0) return true;
  }
  return false;
}
