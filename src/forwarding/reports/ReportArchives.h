#pragma once
// Report archives: how reports travel between clients, relays and the parent.
//
//   result archive   "PRFILE:" + 8-byte big-endian length n + n bytes, repeated
//   "##SN001\0"      + 4-byte big-endian CRC-32 of the payload + result archive
//   "##SC001\0"      + 4-byte CRC-32 + zlib stream of a result archive
//   "##SE001\0"      + PKCS#7 enveloped data (AES-256-CBC) of a payload
//
// A section holds one report or a whole file of one of the four kinds, so
// archives nest. The writers build these forms for the forwarders; the
// ReportArchiveProcessor takes a received body apart into stored report
// files, one per plain report, with compressed and undecryptable archives
// stored whole for the parent.
//
//   ResultArchiveWriter archive;
//   UncompressedFileWriter plain;
//   plain.Open(file.Path());
//   archive.SetInner(plain);
//   archive.Begin(); archive.AddFile(report); archive.End();
#include <cstdint>
#include <memory>
#include <optional>

#include "crypto/setup/CryptoOwners.h"
#include "crypto/pkcs7/PKCS7Envelope.h"
#include "forwarding/queries/FastQueryStore.h"
#include "forwarding/reports/ReportDecryptionKeys.h"
#include "foundation/streams/ByteStreams.h"
#include "foundation/streams/DataAppender.h"
#include "foundation/streams/SectionReaders.h"
#include "platform/locations/FileLocation.h"
#include "platform/files/FileSinks.h"

class PostResultsConfiguration;
class ChecksumReceiver;

// The archive nests deeper than a received report may (each level costs
// a few frames of the request thread's stack).
VLT_DECLARE_EXCEPTION(ReportNestingTooDeep, FormatError);

// Receivers of result archives.
class ResultArchiveReceiver {
 public:
  virtual ~ResultArchiveReceiver() = default;
  virtual void Begin() = 0;
  // Writes a section header; the section's n bytes go to the receiver
  // returned (no Begin or End needed on it).
  virtual DataReceiver& StartSection(std::uint64_t length) = 0;
  virtual void End() = 0;

  // One section with the file's bytes; FileItemError when it is gone.
  void AddFile(const FileLocation& location);
  void AddData(ByteRange bytes);
};

class ResultArchiveWriter : public ResultArchiveReceiver {
 public:
  void SetInner(DataReceiver& inner);
  void Begin() override;
  DataReceiver& StartSection(std::uint64_t length) override;
  void End() override;

 private:
  DataReceiver* inner_ = nullptr;
  DataAppender appender_;
};

// "##SN001" framing. Bound to an open file, the checksum is written at End;
// bound to another receiver, it stays 0 (the bytes are already gone).
class UncompressedFileWriter : public DataReceiver {
 public:
  UncompressedFileWriter();
  ~UncompressedFileWriter() override;
  void Open(UnixPlatform::FileWritingPath& file);
  void SetInner(DataReceiver& inner);

  void Begin() override;
  void ReceiveRange(const std::uint8_t* begin, const std::uint8_t* end) override;
  void End() override;

 private:
  DataReceiver* inner_ = nullptr;
  UnixPlatform::FileWritingPath* file_ = nullptr;
  FileDataSink fileSink_;
  std::unique_ptr<ChecksumReceiver> checksum_;
};

// "##SE001" framing around a PKCS#7 envelope for one recipient.
class EncryptedFileWriter : public DataReceiver {
 public:
  EncryptedFileWriter();
  ~EncryptedFileWriter() override;
  // The certificate is copied; sink and cipher are borrowed.
  void Open(DataReceiver& sink, X509* certificate, const evp_cipher_st* cipher);

  void Begin() override;
  void ReceiveRange(const std::uint8_t* begin, const std::uint8_t* end) override;
  void End() override;

 private:
  struct Recipients;
  std::unique_ptr<Recipients> recipients_;
  DataReceiver* sink_ = nullptr;
  DataAppender appender_;
  std::unique_ptr<PKCS7Encryptor> encryptor_;
};

// One section of a result archive: reads "PRFILE:" (FormatError otherwise)
// and the length, then at most that many bytes. Destroying it drains what is
// left of the section, so the next section starts where it should.
class ResultArchiveSectionReader : public DataReader {
 public:
  explicit ResultArchiveSectionReader(DataReader& inner);
  ~ResultArchiveSectionReader() override;
  ResultArchiveSectionReader(const ResultArchiveSectionReader&) = delete;
  ResultArchiveSectionReader& operator=(const ResultArchiveSectionReader&) = delete;

  // NoMoreData when the stream ends before the section's length was read.
  bool AtEnd() override;
  void Read(ByteCursor& cursor) override { section_->Read(cursor); }
  void ReadExactly(std::uint8_t* begin, std::uint8_t* end) override { section_->ReadExactly(begin, end); }

 private:
  std::unique_ptr<SectionReader> section_;
};

// Reads the "##SE001" marker (FormatError otherwise) and opens the envelope
// with the keys; the decryptor then reads the content. NoMatchingRecipient
// when no key fits.
void OpenEncryptedArchive(PKCS7Decryptor& decryptor, const DecryptionKeyList& keys, DataReader& reader);

// Where the pieces of a received report are stored.
class PostResultsWriter {
 public:
  virtual ~PostResultsWriter() = default;
  // The receiver of one new report: a compressed archive for the forwarding
  // buffer, else a plain report. It is in place when its End returns.
  virtual std::unique_ptr<DataReceiver> NewReport(PostResultsConfiguration& configuration, bool compressed) = 0;
};

// Compressed reports go to the next numbered file of the forwarding buffer,
// the others to the next numbered file of the data directory, with a copy in
// CarbonCopyPath when that is on. Every file is on the disk before its
// receiver's End returns.
class PostResultsCollectionDirectoryWriter : public PostResultsWriter {
 public:
  std::unique_ptr<DataReceiver> NewReport(PostResultsConfiguration& configuration, bool compressed) override;
};

// Fast-query results (reports posted with the query content type) stay in
// memory: each report becomes a FastResult, raw when it is passed on whole
// (compressed, or encrypted for a key this relay lacks), and plain ones get
// a copy in QueryCarbonCopyPath when that is on. The results of one request
// wait in the writer until Commit hands them all to the store, so a body
// that fails part-way adds nothing and its sender's retry is no duplicate.
class PostFastResultsCollectionWriter : public PostResultsWriter {
 public:
  std::unique_ptr<DataReceiver> NewReport(PostResultsConfiguration& configuration, bool compressed) override;
  void Commit(FastResultStore& store);
  const std::vector<FastResult>& Collected() const { return collected_; }

 private:
  std::vector<FastResult> collected_;
};

// Takes one received report apart (see the file comment).
class ReportArchiveProcessor {
 public:
  // Archives nest at most this deep in a received report.
  static constexpr std::uint32_t MaxNesting = 16;
  // Decrypted "##SC001" content expands to at most this many bytes.
  static constexpr std::uint64_t DecompressedByteLimit = 1ull << 30;

  // The keys are a copy for this report; decryption happens only when there
  // are keys and the configuration can re-encrypt what goes upward.
  ReportArchiveProcessor(PostResultsConfiguration& configuration, DecryptionKeyList keys);

  void DispatchReport(PostResultsWriter& writer, DataReader& reader);
  void ProcessPlainArchive(PostResultsWriter& writer, DataReader& reader);
  void ProcessEncryptedReport(PostResultsWriter& writer, DataReader& reader);

 private:
  void Store(PostResultsWriter& writer, DataReader& reader, bool compressed, ByteRange prefix = ByteRange());

  PostResultsConfiguration& configuration_;
  DecryptionKeyList keys_;
  bool decrypt_;
  std::uint32_t depth_ = 0;
};
