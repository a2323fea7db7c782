/*
 * Writes and reads result archives, and splits a received report body into single reports that are
 * handed to a writer. An archive is a run of sections, each a marker, an eight-byte length and the
 * content, and it may be wrapped in a plain, compressed or encrypted envelope. DispatchReport
 * peeks at the first bytes, puts them back and either stores the stream or unwraps it, and
 * unwrapped content comes back to DispatchReport one level deeper. Where a stored report lands is
 * decided by the PostResultsWriter, which returns a receiver that must get Begin, its bytes and
 * then End.
 */
#include "forwarding/reports/ReportArchives.h"

#include <openssl/x509.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "crypto/x509/Certificates.h"
#include "crypto/digests/ChecksumReceiver.h"
#include "forwarding/reports/PostResultsConfiguration.h"
#include "forwarding/reports/ReportStorage.h"
#include "forwarding/reports/ScopedTimingLog.h"
#include "foundation/system/Interruptor.h"
#include "foundation/errors/LogSeam.h"
#include "http/server/HTTPPlugIn.h"
#include "platform/files/FileErrors.h"
#include "platform/files/FileFeeding.h"
#include "platform/files/FileReaders.h"
#include "platform/files/FileStats.h"
#include "sites/archives/CompressedFiles.h"

namespace {

// Not zero-terminated, so it is compared with memcmp over exactly 7 bytes. The envelope markers
// below take 8 bytes, counting their final zero.
constexpr std::uint8_t kSectionMarker[7] = {'P', 'R', 'F', 'I', 'L', 'E', ':'};
constexpr std::uint8_t kPlainMarker[8] = {'#', '#', 'S', 'N', '0', '0', '1', 0};
constexpr std::uint8_t kCompressedMarker[8] = {'#', '#', 'S', 'C', '0', '0', '1', 0};
constexpr std::uint8_t kEncryptedMarker[8] = {'#', '#', 'S', 'E', '0', '0', '1', 0};
// The part of an encrypted report read while opening its envelope is kept in
// memory, so that a report no key opens can be stored whole. The envelope's
// header and first chunk are far below this.
constexpr std::size_t kRecordingLimit = 1 << 20;

// Fills from the last byte backwards, so value 300 in 4 bytes gives 00 00 01 2C. Higher bytes that
// do not fit are dropped.
void PutBigEndian(std::uint8_t* out, std::uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i, value >>= 8) out[i] = static_cast<std::uint8_t>(value & 0xff);
}

// Reads up to n bytes; fewer only when the reader ends first.
std::size_t ReadUpTo(DataReader& reader, std::uint8_t* out, std::size_t n) {
  // One Read may deliver less than was asked for, so the loop goes on until the buffer is full or
  // the reader has no more data.
  ByteCursor cursor(out, out + n);
  while (!cursor.IsFull() && reader.HasData()) reader.Read(cursor);
  return static_cast<std::size_t>(cursor.Used());
}

// Remembers what it reads until told to stop, so the bytes can be replayed.
class RecordingReader : public DataReader {
 public:
  explicit RecordingReader(DataReader& inner) : inner_(inner) {}
  bool AtEnd() override { return inner_.AtEnd(); }
  void Read(ByteCursor& cursor) override {
    std::uint8_t* before = cursor.current;
    inner_.Read(cursor);
    if (!recording_) return;
    // The limit is tested before the insert, so the buffer never holds more than kRecordingLimit
    // bytes. Once it would be passed, everything recorded is dropped, because a replay with a gap
    // would be useless; reading itself goes on as before.
    if (recorded_.size() + static_cast<std::size_t>(cursor.current - before) > kRecordingLimit) {
      overflowed_ = true;
      recording_ = false;
      recorded_.clear();
      return;
    }
    recorded_.insert(recorded_.end(), before, cursor.current);
  }
  // Also frees the caller from the limit: later reads pass straight through. Recorded() is empty
  // afterwards, so a copy must be taken before this if the bytes are still needed.
  void Stop() {
    recording_ = false;
    recorded_.clear();
  }
  bool Overflowed() const { return overflowed_; }
  const std::vector<std::uint8_t>& Recorded() const { return recorded_; }

 private:
  DataReader& inner_;
  std::vector<std::uint8_t> recorded_;
  bool recording_ = true;
  bool overflowed_ = false;
};

void Drain(DataReader& reader) {
  std::uint8_t buffer[4096];
  while (reader.HasData()) {
    ByteCursor cursor(buffer, buffer + sizeof buffer);
    reader.Read(cursor);
  }
}

// Failures that are not the report's fault: the body could not be read or a
// file could not be written. They must reach the sender as a failure, never
// be logged away as an unreadable report.
bool IsNotTheReport() {
  // Rethrows the exception being handled in order to sort it by type, so this may only be called
  // from inside a catch block; with no current exception, throw would end the process.
  try {
    throw;
  } catch (const FileIOError&) {
    return true;
  } catch (const HTTPPlugInTimeoutException&) {
    return true;
  } catch (const HTTPPlugInAbortException&) {
    return true;
  } catch (const StopRequest&) {
    return true;
  } catch (...) {
    return false;
  }
}

void LogDebug(const char* prefix, UStringRef<UTF8> message) {
  if (IsLogCategoryEnabled("debug")) LogMessage("debug") << prefix << message;
}

// Writes to two receivers; used for a report and its carbon copy.
class TeeReceiver : public DataReceiver {
 public:
  TeeReceiver(std::unique_ptr<DataReceiver> first, std::unique_ptr<DataReceiver> second)
      : first_(std::move(first)), second_(std::move(second)) {}
  void Begin() override {
    first_->Begin();
    second_->Begin();
  }
  void ReceiveRange(const std::uint8_t* begin, const std::uint8_t* end) override {
    first_->ReceiveRange(begin, end);
    second_->ReceiveRange(begin, end);
  }
  void End() override {
    // The copy is finished before the report. If finishing the copy throws, the report's End is
    // not reached, so the failure surfaces before the report is completed.
    second_->End();
    first_->End();
  }

 private:
  std::unique_ptr<DataReceiver> first_;
  std::unique_ptr<DataReceiver> second_;
};

}  // namespace

// --- writers ------------------------------------------------------------------

void ResultArchiveReceiver::AddFile(const FileLocation& location) {
  FileStats stats;
  if (FileStats::Query(stats, location) != 0 || !stats.Exists()) throw FileItemError(location, ENOENT);
  // The length goes out ahead of the content, so the size is taken from the file's status before
  // the file is read.
  DataReceiver& section = StartSection(static_cast<std::uint64_t>(stats.Target().st_size));
  ReadFileInto(location, section);
}

void ResultArchiveReceiver::AddData(ByteRange bytes) {
  DataReceiver& section = StartSection(bytes.Length());
  section.ReceiveRange(bytes.begin, bytes.end);
}

// Must be called before Begin or StartSection, which use inner_ without a check. Headers go to
// inner_ directly, section content through appender_.
void ResultArchiveWriter::SetInner(DataReceiver& inner) {
  inner_ = &inner;
  appender_.SetTarget(inner);
}

void ResultArchiveWriter::Begin() { inner_->Begin(); }

// Nothing closes a section: the caller must send exactly length bytes to the returned receiver, or
// a reader will look for the next marker in the wrong place. For 300 bytes the header is the 7
// marker bytes, then 00 00 00 00 00 00 01 2C.
DataReceiver& ResultArchiveWriter::StartSection(std::uint64_t length) {
  std::uint8_t header[15];
  std::memcpy(header, kSectionMarker, 7);
  PutBigEndian(header + 7, length, 8);
  inner_->ReceiveRange(header, header + sizeof header);
  return appender_;
}

void ResultArchiveWriter::End() { inner_->End(); }

UncompressedFileWriter::UncompressedFileWriter() : checksum_(std::make_unique<ChecksumReceiver>()) {}
UncompressedFileWriter::~UncompressedFileWriter() = default;

void UncompressedFileWriter::Open(UnixPlatform::FileWritingPath& file) {
  fileSink_.SetPath(file, 0);
  file_ = &file;
  inner_ = &fileSink_;
}

// With no file to go back to, End leaves the checksum field at zero.
void UncompressedFileWriter::SetInner(DataReceiver& inner) {
  file_ = nullptr;
  inner_ = &inner;
}

void UncompressedFileWriter::Begin() {
  checksum_->Begin();
  inner_->Begin();
  // Eight marker bytes and four zero bytes that hold the place of the checksum. They are sent to
  // inner_ directly, so the checksum covers only what follows the header.
  std::uint8_t header[12] = {};
  std::memcpy(header, kPlainMarker, 8);
  inner_->ReceiveRange(header, header + sizeof header);
}

void UncompressedFileWriter::ReceiveRange(const std::uint8_t* begin, const std::uint8_t* end) {
  checksum_->ReceiveRange(begin, end);
  inner_->ReceiveRange(begin, end);
}

void UncompressedFileWriter::End() {
  // The checksum is known only after the last byte, so it is written over the placeholder at
  // offset 8, just behind the marker, before the sink is ended.
  if (file_ != nullptr) {
    std::uint8_t sum[4];
    PutBigEndian(sum, checksum_->Checksum(), 4);
    FileWriter(*file_, 8).Receive(sum, sum + 4);
  }
  inner_->End();
}

struct EncryptedFileWriter::Recipients {
  ~Recipients() {
    if (stack != nullptr) sk_X509_pop_free(stack, X509_free);
  }
  STACK_OF(X509)* stack = nullptr;
};

EncryptedFileWriter::EncryptedFileWriter() = default;
EncryptedFileWriter::~EncryptedFileWriter() = default;

void EncryptedFileWriter::Open(DataReceiver& sink, X509* certificate, const evp_cipher_st* cipher) {
  // The old encryptor was given the old recipient stack, which the next line frees, so it has to
  // go first.
  encryptor_.reset();
  recipients_ = std::make_unique<Recipients>();
  recipients_->stack = sk_X509_new_null();
  if (recipients_->stack == nullptr) throw std::bad_alloc();
  X509Ptr copy = DuplicateX509(certificate);
  // Until the push succeeds, copy still owns the certificate, so a throw here does not leak it.
  if (sk_X509_push(recipients_->stack, copy.get()) == 0) throw std::bad_alloc();
  copy.release();  // the stack owns it now
  sink_ = &sink;
  appender_.SetTarget(sink);
  encryptor_ = std::make_unique<PKCS7Encryptor>(appender_, recipients_->stack, cipher);
}

void EncryptedFileWriter::Begin() {
  // The marker is sent to the sink unencrypted, ahead of the envelope, so that a reader can
  // recognise the format before it has a key.
  sink_->Begin();
  sink_->ReceiveRange(kEncryptedMarker, kEncryptedMarker + 8);
  encryptor_->Begin();
}

void EncryptedFileWriter::ReceiveRange(const std::uint8_t* begin, const std::uint8_t* end) {
  encryptor_->ReceiveRange(begin, end);
}

void EncryptedFileWriter::End() {
  // The encryptor ends first, while the sink can still take its closing bytes.
  encryptor_->End();
  sink_->End();
}

// --- readers ------------------------------------------------------------------

ResultArchiveSectionReader::ResultArchiveSectionReader(DataReader& inner) {
  std::uint8_t header[15];
  inner.ReadExactly(header, header + 7);
  if (std::memcmp(header, kSectionMarker, 7) != 0) throw FormatError();
  inner.ReadExactly(header + 7, header + 15);
  std::uint64_t length = 0;
  // Each step shifts the earlier bytes up by eight bits: the final bytes 01 2C give 1, then 1 *
  // 256 + 44 = 300.
  for (int i = 7; i < 15; ++i) length = (length << 8) | header[i];
  section_ = std::make_unique<SectionReader>(inner, length);
}

bool ResultArchiveSectionReader::AtEnd() {
  if (!section_->AtEnd()) return false;
  // The stream ended before the announced length was reached. Throwing here keeps a truncated
  // section from passing for a complete one.
  if (section_->Remaining() > 0) throw NoMoreData();
  return true;
}

// Skips whatever the consumer left unread, so that the inner reader stands at the next section's
// marker. Exceptions must not leave a destructor, which may also be running while another
// exception unwinds.
ResultArchiveSectionReader::~ResultArchiveSectionReader() {
  try {
    Drain(*section_);
  } catch (...) {
    // The next section's read reports the broken stream.
  }
}

void OpenEncryptedArchive(PKCS7Decryptor& decryptor, const DecryptionKeyList& keys, DataReader& reader) {
  std::uint8_t marker[8];
  reader.ReadExactly(marker, marker + 8);
  if (std::memcmp(marker, kEncryptedMarker, 8) != 0) throw FormatError();
  std::vector<PKCS7Decryptor::Pair> pairs;
  pairs.reserve(keys.size());
  // The pairs hold bare pointers into keys, so the key list must stay alive while they are in use.
  for (const DecryptionKey& key : keys) pairs.emplace_back(key.certificate.get(), key.key.get());
  decryptor.Open(pairs, reader);
}

// --- storing ------------------------------------------------------------------

std::unique_ptr<DataReceiver> PostResultsCollectionDirectoryWriter::NewReport(PostResultsConfiguration& configuration,
                                                                              bool compressed) {
  auto report = std::make_unique<DurableReportFile>();
  // The flag is also true for encrypted reports stored unopened, so both kinds go to the
  // forwarding buffer and get no carbon copy.
  if (compressed) {
    report->SetLocations(configuration.NextForwardingBufferFile(), configuration.NextTemporaryDirectory());
    return report;
  }
  // Asked for once and kept, so that the carbon copy gets the same file name as the report.
  const FileLocation target = configuration.NextDataFile();
  report->SetLocations(target, configuration.NextTemporaryDirectory());
  const std::optional<FileLocation> copies = configuration.GetCarbonCopyPath();
  if (!copies) return report;
  auto copy = std::make_unique<FileReplacingDataSink>();
  copy->SetLocations(FileLocation::Child(*copies, target.GetName().Text().Ref()), *copies);
  return std::make_unique<TeeReceiver>(std::move(report), std::move(copy));
}

namespace {

// Collects one fast result's bytes; at End it joins the writer's list.
class FastResultCollector : public DataReceiver {
 public:
  FastResultCollector(std::vector<FastResult>& collected, bool raw) : collected_(collected) { result_.raw = raw; }
  void Begin() override { result_.bytes.clear(); }
  void ReceiveRange(const std::uint8_t* begin, const std::uint8_t* end) override {
    result_.bytes.append(reinterpret_cast<const char*>(begin), static_cast<std::size_t>(end - begin));
  }
  // Only a result that reached End joins the list; one broken off by an exception is discarded
  // with its collector. The list belongs to the writer, which must outlive the collector.
  void End() override { collected_.push_back(std::move(result_)); }

 private:
  std::vector<FastResult>& collected_;
  FastResult result_;
};

}  // namespace

std::unique_ptr<DataReceiver> PostFastResultsCollectionWriter::NewReport(PostResultsConfiguration& configuration,
                                                                         bool compressed) {
  auto result = std::make_unique<FastResultCollector>(collected_, compressed);
  const std::optional<FileLocation> copies = configuration.GetQueryCarbonCopyPath();
  if (compressed || !copies) return result;
  // The fast data directory's numbering names the copy.
  const FileLocation name = configuration.NextFastDataFile();
  auto copy = std::make_unique<FileReplacingDataSink>();
  copy->SetLocations(FileLocation::Child(*copies, name.GetName().Text().Ref()), *copies);
  return std::make_unique<TeeReceiver>(std::move(result), std::move(copy));
}

// Nothing reaches the store before this call, and all collected results are handed over together.
// Clearing afterwards gives the moved-from list a known state for reuse.
void PostFastResultsCollectionWriter::Commit(FastResultStore& store) {
  store.AddAll(std::move(collected_));
  collected_.clear();
}

// The test below reads keys_, not the parameter, which has been moved from by then.
ReportArchiveProcessor::ReportArchiveProcessor(PostResultsConfiguration& configuration, DecryptionKeyList keys)
    : configuration_(configuration), keys_(std::move(keys)) {
  // Without a way to encrypt again, a decrypted report would travel upward
  // in the clear: such a relay passes encrypted reports on as they came.
  decrypt_ = !keys_.empty() && configuration_.CanReencrypt();
}

void ReportArchiveProcessor::Store(PostResultsWriter& writer, DataReader& reader, bool compressed, ByteRange prefix) {
  std::unique_ptr<DataReceiver> report = writer.NewReport(configuration_, compressed);
  report->Begin();
  // The prefix holds bytes already taken from the reader, so it has to go out before the rest.
  if (!prefix.IsEmpty()) report->ReceiveRange(prefix.begin, prefix.end);
  std::uint8_t buffer[4096];
  while (reader.HasData()) {
    ByteCursor cursor(buffer, buffer + sizeof buffer);
    reader.Read(cursor);
    report->ReceiveRange(buffer, cursor.current);
  }
  // Reached only when the whole stream was read; if a read throws, the report is destroyed without
  // End.
  report->End();
}

void ReportArchiveProcessor::DispatchReport(PostResultsWriter& writer, DataReader& reader) {
  // Counts the levels of DispatchReport now running. The destructor takes the level back on
  // exceptions too, including the nesting error thrown just below.
  struct Depth {
    explicit Depth(std::uint32_t& d) : depth(++d) {}
    ~Depth() { --depth; }
    std::uint32_t& depth;
  } level(depth_);
  if (depth_ > MaxNesting) throw ReportNestingTooDeep();

  PushBackDataReader input(reader);
  std::uint8_t head[8];
  std::size_t got;
  if (depth_ == 1) {
    // A received body shorter than any marker is not a report.
    input.ReadExactly(head, head + 8);
    got = 8;
  } else {
    // A section may hold a report of a few bytes: it is stored as it is.
    got = ReadUpTo(input, head, 8);
  }
  // Puts the peeked bytes back, so that each branch sees the stream from its first byte, marker
  // included.
  input.PushBack(head, head + got);
  // Checking got first matters, since the bytes of head beyond it are not set when a section is
  // short.
  if (got == 8 && std::memcmp(head, kEncryptedMarker, 8) == 0) {
    ProcessEncryptedReport(writer, input);
  } else if (got == 8 && std::memcmp(head, kCompressedMarker, 8) == 0) {
    // A compressed report met here is stored without being expanded; only one found directly
    // inside an encrypted envelope is expanded, in ProcessEncryptedReport.
    Store(writer, input, true);
  } else if (got == 8 && std::memcmp(head, kPlainMarker, 8) == 0) {
    std::uint8_t skipped[12];
    input.ReadExactly(skipped, skipped + 12);  // marker and checksum, not checked
    ProcessPlainArchive(writer, input);
  } else if (got >= 7 && std::memcmp(head, kSectionMarker, 7) == 0) {
    ProcessPlainArchive(writer, input);
  } else {
    Store(writer, input, false);
  }
}

void ReportArchiveProcessor::ProcessPlainArchive(PostResultsWriter& writer, DataReader& reader) {
  // The section is destroyed at the end of each pass, which moves the reader past it before
  // HasData is asked again. A section holding just the two bytes "hi" is dispatched one level
  // down, matches no marker and is stored as a plain report.
  while (reader.HasData()) {
    ResultArchiveSectionReader section(reader);
    DispatchReport(writer, section);
  }
}

void ReportArchiveProcessor::ProcessEncryptedReport(PostResultsWriter& writer, DataReader& reader) {
  if (!decrypt_) {
    Store(writer, reader, true);
    return;
  }
  // The timing covers opening the envelope; what follows is logged at the
  // caller's level.
  std::optional<ScopedTimingLog> timing(std::in_place, "ProcessEncryptedReport");
  // Declared before the decryptor that reads through it, so it is destroyed after it.
  RecordingReader recording(reader);
  PKCS7Decryptor decryptor;
  PushBackDataReader content(decryptor);
  std::uint8_t head[8];
  std::size_t got = 0;
  try {
    OpenEncryptedArchive(decryptor, keys_, recording);
    // Reading the first decrypted bytes inside the try means that a failure there is still handled
    // with the recording at hand.
    got = ReadUpTo(content, head, 8);
    content.PushBack(head, head + got);
  } catch (...) {
    timing.reset();
    if (IsNotTheReport()) throw;
    try {
      throw;
    } catch (const FormatError&) {
      LogDebug("Received an encrypted report that cannot be decrypted: ", MakeRef("FormatError"));
    } catch (const NoMatchingRecipient&) {
      LogDebug("Received an encrypted report that cannot be decrypted: ", MakeRef("NoMatchingRecipient"));
    } catch (...) {
      LogDebug("Received an encrypted report that cannot be decrypted: ", CurrentExceptionMessage().Ref());
    }
    // Kept, not dropped: the report goes on to the parent as it came, which
    // may hold the key this relay lacks.
    if (recording.Overflowed()) {
      // The start of the report is no longer in memory, so it cannot be stored whole. The rest is
      // read and dropped.
      Drain(reader);
      return;
    }
    // Store continues on the underlying reader, not on the recorder. If 5000 bytes were recorded,
    // they go out first and the reader goes on with byte 5001, so none is lost or doubled.
    const std::vector<std::uint8_t> prefix = recording.Recorded();
    Store(writer, reader, true, ByteRange(prefix.data(), prefix.data() + prefix.size()));
    return;
  }
  // The envelope is open, so no replay will be needed and the remaining content can stream through
  // without being kept in memory.
  recording.Stop();
  timing.reset();
  // Tested here and not left to DispatchReport, which would store the compressed bytes as they
  // are; the expanded content is dispatched instead.
  if (got == 8 && std::memcmp(head, kCompressedMarker, 8) == 0) {
    try {
      CompressedFileReader expanded(content);
      // Bounds the expanded size, since a small compressed body can grow to a huge one.
      expanded.SetUntrustedByteLimit(DecompressedByteLimit);
      DispatchReport(writer, expanded);
    } catch (...) {
      // Read, write, timeout and stop failures go on to the caller. Others are logged and the rest
      // of the input is skipped, while reports already stored from this content stay stored.
      if (IsNotTheReport()) throw;
      LogDebug("Received a compressed report that cannot be decompressed: ", CurrentExceptionMessage().Ref());
      Drain(reader);
    }
    return;
  }
  DispatchReport(writer, content);
}
