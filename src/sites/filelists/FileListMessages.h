#pragma once
// Reading site file-list messages as they stream in. A message is a list
// ("multipart/x-directory2": list header lines, one part per file), a signed
// list ("multipart/signed" around a list) or a collection
// ("multipart/mixed" of any of these, nested at most 10 deep). Every list of
// a message goes through the FileListMerger, which merges them by version
// vectors; the receiver gets exactly one merged list (header set, entries in
// name order, End) once the whole message was read without an error.
//
//   STDFileList list(true);
//   STDFileListMaker target(0, list);
//   MultipartFileListMaker reader;
//   reader.Reset(target, policy);           // signed mode; Reset(target): unsigned
//   MessageMaker message(reader);
//   LineMaker lines(message);
//   lines.ReceiveAll(bytes);                // throws on any failure, nothing delivered
//
// In signed mode every list must be a signed list with a signature the
// policy accepts (NotASignedMessage, NoVerifiedSignature,
// NoAuthorizedSignature); in unsigned mode signatures are stripped
// unchecked.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "crypto/trust/ContentTypeReceiver.h"
#include "crypto/trust/SignatureAcceptance.h"
#include "crypto/trust/SignedMessages.h"
#include "formats/mime/Multipart.h"
#include "formats/mime/StructuredFields.h"
#include "foundation/streams/LineFraming.h"
#include "foundation/containers/SmallContainers.h"
#include "sites/filelists/SiteFileList.h"

class ICUConverter;
class FileLocation;

// A list was expected but the content type is neither "multipart/signed"
// nor "multipart/x-directory2".
VLT_DECLARE_EXCEPTION(NotAFileList, DebuggableException);
// A "hashinfo" value is not an algorithm and a digest separated by ','.
VLT_DECLARE_EXCEPTION(BadHashInfo, DebuggableException);

namespace filelist_detail {

// Collects one header value (up to 64 KiB; the rest is dropped) and hands it
// to its owner's Apply at End.
class ValueCapture : public DataReceiver {
 public:
  class Owner {
   public:
    virtual ~Owner() = default;
    virtual void Apply(std::int32_t field, const std::string& value) = 0;
  };
  void Load(Owner& owner, std::int32_t field) {
    owner_ = &owner;
    field_ = field;
  }
  void Begin() override { value_.clear(); }
  void ReceiveRange(const std::uint8_t* begin, const std::uint8_t* end) override;
  void End() override { owner_->Apply(field_, value_); }

 private:
  Owner* owner_ = nullptr;
  std::int32_t field_ = 0;
  std::string value_;
};

// Feeds a Content-Type value to its parser and keeps its first 512 bytes.
class ContentTypeCapture : public DataReceiver {
 public:
  ContentTypeCapture(StructuredFieldMaker& parser, std::string& raw) : parser_(&parser), raw_(&raw) {}
  void Begin() override;
  void ReceiveRange(const std::uint8_t* begin, const std::uint8_t* end) override;
  void End() override;

 private:
  StructuredFieldMaker* parser_;
  std::string* raw_;
};

// Decimal digits with blanks skipped; false for anything else, no digit or
// an overflow.
bool ReadDecimal(const std::string& value, std::uint64_t max, std::uint64_t& out);

}  // namespace filelist_detail

// Fills a FileListHeaderSet from the list header lines.
class FileListHeaderSetMaker : private filelist_detail::ValueCapture::Owner {
 public:
  void SetTarget(FileListHeaderSet& target) { target_ = &target; }
  // Resets the target.
  void Begin() { target_->Reset(); }
  // The reader for a lower-cased header name; unknown names are discarded.
  DataReceiver& ReceiveHeader(UStringRef<UTF8> lowerCaseName);

 private:
  void Apply(std::int32_t field, const std::string& value) override;

  FileListHeaderSet* target_ = nullptr;
  filelist_detail::ValueCapture capture_;
  std::string key_;
};

// Reads the field block of one file-list entry part into an STDFile.
class FileListEntryMaker : public MessageReceiver, private filelist_detail::ValueCapture::Owner {
 public:
  FileListEntryMaker();
  ~FileListEntryMaker() override;
  FileListEntryMaker(const FileListEntryMaker&) = delete;
  FileListEntryMaker& operator=(const FileListEntryMaker&) = delete;

  // Returns the maker's own MessageMaker: the line receiver of a part body.
  LineReceiver& SetReceiver(FileListEntryReceiver& receiver);

  void Begin(std::uint64_t offset) override;
  DataReceiver& Header(std::uint64_t offset, const std::uint8_t* nameBegin, const std::uint8_t* nameEnd) override;
  void HeaderEnd(std::uint64_t offset) override;
  LineReceiver& Body(std::uint64_t) override { return IgnoreLineReceiver::Instance(); }
  void End(std::uint64_t offset) override;

  // "<algorithm>,<hex digest>" into the list (first value per algorithm
  // wins): BadHashInfo, OpenSSLBadHashValueAlgorithm, InvalidHexDigit.
  static void ParseHashInfo(std::string_view text, std::vector<OpenSSLHashValue>& hashes);

 private:
  void Apply(std::int32_t field, const std::string& value) override;
  // Deployment-encoding bytes to UTF-8; false when they do not convert.
  bool ToUTF8(const std::string& bytes, std::string& out);

  FileListEntryReceiver* receiver_ = nullptr;
  MessageMaker message_;
  filelist_detail::ValueCapture capture_;
  std::string url_, utf8url_, name_, utf8name_, type_, modified_, haurlname_, hash_, agentSha1_, agentTransform_,
      encryptedData_, hashInfo_, agentHashInfo_;
  std::uint64_t size_ = 0, agentSize_ = 0;
  ManyVersion creation_, modification_;
  std::vector<OpenSSLHashValue> hashes_, agentHashes_;
  std::unique_ptr<ICUConverter> converter_;
  bool converterIsUTF8_ = false;
  bool converterChecked_ = false;
};

// Merges the lists of one message by version vectors into one list sorted
// by name (ASCII case ignored).
class FileListMerger : public FileListReceiver {
 public:
  FileListMerger() = default;
  void Reset();
  void ReceiveHeaderSet(FileListHeaderSet& headers) override;
  void ReceiveEntry(const STDFile& entry) override { ReceiveEntry(STDFile(entry)); }
  void ReceiveEntry(STDFile&& entry) override;
  void End() override;
  // The merged header set, each merged entry in order, End. The entries are
  // handed over: the merger is spent until the next Reset.
  void Deliver(FileListReceiver& receiver);

  static bool EntryNameLess(const STDFile& a, const STDFile& b);

 private:
  ManyVersion previous_;
  ManyVersion current_;
  bool newer_ = true;
  FileListHeaderSet merged_;
  std::vector<STDFile> base_;
  std::vector<STDFile> accumulated_;
};

// One part of a list body: its field block goes to the entry maker when the
// part is text/plain (or untyped); other parts are skipped.
class FileListPartMaker : public MessageReceiver {
 public:
  FileListPartMaker();
  void SetEntryLines(LineReceiver& lines) { entryLines_ = &lines; }
  void Begin(std::uint64_t offset) override;
  DataReceiver& Header(std::uint64_t offset, const std::uint8_t* nameBegin, const std::uint8_t* nameEnd) override;
  void HeaderEnd(std::uint64_t) override {}
  LineReceiver& Body(std::uint64_t offset) override;
  void End(std::uint64_t) override {}

 private:
  ContentTypeReceiver contentType_;
  StructuredFieldMaker contentTypeField_;
  std::string raw_;
  filelist_detail::ContentTypeCapture capture_;
  LineReceiver* entryLines_ = nullptr;
};

// One list message (or a signed list around one), handed to a receiver.
class FileListMaker : public MessageReceiver {
 public:
  FileListMaker();
  ~FileListMaker() override;
  FileListMaker(const FileListMaker&) = delete;
  FileListMaker& operator=(const FileListMaker&) = delete;

  void Reset(FileListReceiver& receiver);
  FileListHeaderSet& HeaderSet() { return headers_; }

  void Begin(std::uint64_t offset) override;
  DataReceiver& Header(std::uint64_t offset, const std::uint8_t* nameBegin, const std::uint8_t* nameEnd) override;
  void HeaderEnd(std::uint64_t) override {}
  LineReceiver& Body(std::uint64_t offset) override;
  void End(std::uint64_t offset) override;

 private:
  enum class State { None, Signed, Directory };
  struct Level;

  FileListReceiver* receiver_ = nullptr;
  FileListHeaderSet headers_;
  FileListHeaderSetMaker headerMaker_;
  ContentTypeReceiver contentType_;
  StructuredFieldMaker contentTypeField_;
  std::string raw_;
  filelist_detail::ContentTypeCapture capture_;
  State state_ = State::None;
  FileListEntryMaker entries_;
  FileListPartMaker parts_;
  // Objects made for bodies; they live until the next Reset, so none is
  // destroyed while one of its own calls is still running.
  std::vector<std::unique_ptr<Level>> levels_;
};

class MultipartFileListMaker : public MessageReceiver {
 public:
  static constexpr std::size_t MaxCollectionDepth = 10;

  MultipartFileListMaker();
  ~MultipartFileListMaker() override;
  MultipartFileListMaker(const MultipartFileListMaker&) = delete;
  MultipartFileListMaker& operator=(const MultipartFileListMaker&) = delete;

  // Signed mode: every list must carry a signature the policy accepts.
  void Reset(FileListReceiver& receiver, SignatureAcceptancePolicy& policy);
  // Unsigned mode: signatures are stripped unchecked.
  void Reset(FileListReceiver& receiver);

  void Begin(std::uint64_t offset) override;
  DataReceiver& Header(std::uint64_t offset, const std::uint8_t* nameBegin, const std::uint8_t* nameEnd) override;
  void HeaderEnd(std::uint64_t) override {}
  LineReceiver& Body(std::uint64_t offset) override;
  void End(std::uint64_t offset) override;

 private:
  struct Collection;
  void ResetCommon(FileListReceiver& receiver);

  FileListReceiver* receiver_ = nullptr;
  SignatureAcceptancePolicy* policy_ = nullptr;
  ContentTypeReceiver contentType_;
  StructuredFieldMaker contentTypeField_;
  std::string raw_;
  filelist_detail::ContentTypeCapture capture_;
  bool topHeadersActive_ = false;
  FileListHeaderSet topHeaders_;
  FileListHeaderSetMaker topHeaderMaker_;
  FileListMaker listMaker_;
  MessageMaker signedContent_;
  SignedMessageMaker signedMaker_;
  MessageSignatures signatures_;
  MessageReceiver* currentList_ = nullptr;
  std::vector<std::unique_ptr<Collection>> collections_;
  std::size_t openCollections_ = 0;
  std::uint32_t depth_ = 0;
  FileListMerger merger_;
};

// Reads a stored file list (plain or "##SC001") into the list; policy null:
// unsigned mode. Nothing is left in the list on failure but a reset state.
void ReadFileListFile(const FileLocation& location, STDFileList& list, SignatureAcceptancePolicy* policy);
// The same for a message held in memory.
void ReadFileListMessage(ByteRange bytes, STDFileList& list, SignatureAcceptancePolicy* policy);

// A stored signed list (plain or "##SC001") read with the policy. The held
// version picks the list's difference URL; `headers` (may be null) receives
// a copy of the list's header set. Nothing is left in the list on failure
// but a reset state.
void ReadSignedFileListFile(const FileLocation& location, std::uint32_t heldVersion, STDFileList& list,
                            SignatureAcceptancePolicy& policy, FileListHeaderSet* headers = nullptr);
// The same; when the signature is refused while the process's signature
// digests differ from the defaults, both digest lists go back to the
// defaults and the list is read once more. True when the first read
// succeeded, false when the second did (the lists then stay at the
// defaults). A failing second read puts the lists back and raises its own
// exception.
bool ReadSignedFileListFileWithDigestFallback(const FileLocation& location, std::uint32_t heldVersion,
                                              STDFileList& list, SignatureAcceptancePolicy& policy,
                                              FileListHeaderSet* headers = nullptr);
