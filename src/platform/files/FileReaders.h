#pragma once
// File content is read and written through two path objects and two stream
// adapters:
//
// - UnixPlatform::FileReadingPath owns one open descriptor together with the
//   location it was opened from; UnixPlatform::FileWritingPath is the same
//   object opened for writing.
// - FileReader is a DataReader over a reading path, FileWriter a DataWriter
//   over a writing path.
//
// Readers and writers keep their own byte position and read or write at it
// (positioned calls), so the descriptor's offset never matters and several
// readers may take turns on one path. Nothing is buffered. Every descriptor is
// opened close-on-exec, so child processes inherit none. Interrupted system
// calls are repeated, and a short write is continued where it stopped.
//
//   UnixPlatform::FileWritingPath out(location, UnixPlatform::FileWritingPath::kTruncate);
//   FileWriter(out, 0).Receive(begin, end);
//   out.Close();
//
// Failures throw the FileIOError family with the path's location and the
// error number.
#include <cstdint>

#include "foundation/streams/ByteStreams.h"
#include "platform/locations/FileLocation.h"

class FileRetryLog;

namespace UnixPlatform {

class FileReadingPath {
 public:
  // No descriptor, empty location.
  FileReadingPath();
  // Opens the location read-only (the flag has no effect).
  explicit FileReadingPath(const FileLocation& location, bool flag = false);
  virtual ~FileReadingPath();
  FileReadingPath(const FileReadingPath&) = delete;
  FileReadingPath& operator=(const FileReadingPath&) = delete;

  // Read-only open. "/proc/kmsg" is refused (reading it would consume the
  // kernel's messages). A descriptor still open is closed first.
  virtual void Open(const FileLocation& location, bool flag);
  void OpenLocation(const FileLocation& location, bool flag) { Open(location, flag); }
  // Read-only open of `location`, which lies inside the folder `root`, with
  // every step of its resolution kept inside `root`: a symbolic link (or
  // "..") that would lead out of it fails as FileNotFoundError, since from
  // the folder's point of view nothing is there. Opens without waiting, so a
  // FIFO or device gives a descriptor at once (callers check the kind with
  // fstat). A descriptor still open is closed first.
  void OpenBeneath(const FileLocation& root, const FileLocation& location);
  // The same, with `root` already open as `folder` (O_PATH is enough): a
  // server that opens many files below one folder keeps it open.
  void OpenBeneathFolder(int folder, const FileLocation& root, const FileLocation& location);
  // The same with the root's path already converted (root.ToPathString()),
  // for a caller that opens many files below one root.
  void OpenBeneathFolder(int folder, const LocalPathString& rootPath, const FileLocation& location);
  // The same, but a failed open returns its error number (ENOENT for a path
  // that would lead out of the root) instead of throwing, and 0 on success:
  // for a server that answers many names that are not there, where an
  // exception per miss costs more than the lookup. Errors of the location
  // itself (a path the locale cannot name) still throw.
  [[nodiscard]] int TryOpenBeneathFolder(int folder, const LocalPathString& rootPath, const FileLocation& location);
  // Nothing without a descriptor. The descriptor is gone afterwards even when
  // close(2) reports an error (which is then thrown).
  void Close();
  // The size of the open file; 2^64-1 for a file whose end cannot be sought
  // (it is then read until a read finds nothing). FileNotOpenError without a
  // descriptor.
  std::uint64_t GetSize();

  bool IsOpen() const { return descriptor_ >= 0; }
  int Descriptor() const { return descriptor_; }
  const FileLocation& Location() const { return location_; }
  bool SizeUnknown() const { return sizeUnknown_; }

 protected:
  FileLocation location_;
  int descriptor_ = -1;
  bool sizeUnknown_ = false;
};

class FileWritingPath : public FileReadingPath {
 public:
  // Constructor tags choosing the open mode.
  struct TruncateTag {};
  struct ExistingTag {};
  struct NewTag {};
  static constexpr TruncateTag kTruncate{};
  static constexpr ExistingTag kExisting{};
  static constexpr NewTag kNew{};

  FileWritingPath() = default;
  // OpenForAppend.
  explicit FileWritingPath(const FileLocation& location);
  FileWritingPath(const FileLocation& location, TruncateTag);
  FileWritingPath(const FileLocation& location, ExistingTag);
  FileWritingPath(const FileLocation& location, NewTag);

  // Read-write opens; new files get mode 0666 less the umask. None appends by
  // itself: a writer appends by writing at the file's size.
  // The file must exist (FileNotFoundError).
  void OpenExisting(const FileLocation& location);
  // The file must not exist (FileExistsError).
  void CreateNew(const FileLocation& location);
  // Created when missing, content kept.
  void OpenForAppend(const FileLocation& location);
  void OpenForAppendLocation(const FileLocation& location) { OpenForAppend(location); }
  // Created when missing, emptied when present.
  void OpenTruncated(const FileLocation& location);
  void OpenTruncatedLocation(const FileLocation& location) { OpenTruncated(location); }

  // Flushes the file to the disk.
  void Sync();
  // Sync, up to 8 attempts with sleeps of 16 ms doubling (for file systems
  // that refuse a flush now and then); the location only goes to the log.
  void SyncWithRetry(const FileLocation& location, const FileRetryLog& log);
  // Makes the file exactly size bytes long; a gap reads as zero bytes.
  void SetSize(std::uint64_t size);

 private:
  void OpenWithFlags(const FileLocation& location, int flags);
};

}  // namespace UnixPlatform

// The reading state of a FileReader.
struct FileReaderCore {
  UnixPlatform::FileReadingPath* path = nullptr;
  std::uint64_t position = 0;
  std::uint64_t size = 0;  // taken when bound; 2^64-1 when unknown
  std::uint8_t probe = 0;
  bool probed = false;  // the end test saw a byte since the last read
  bool ended = false;   // the end test of a file of unknown size found nothing

  // True while bytes remain (before the size taken at binding, or, for a
  // file of unknown size, while a one-byte probe finds one).
  bool HasMore();
  void Reset();
};

// A DataReader over a reading path, starting at an offset. The path must stay
// open while the reader is used. The size is taken when the reader is bound:
// bytes appended later are still returned by Read, but AtEnd reports the end
// at the old size.
class FileReader : public DataReader {
 public:
  FileReader() = default;
  FileReader(UnixPlatform::FileReadingPath& path, std::uint64_t start);
  void Init(UnixPlatform::FileReadingPath& path, std::uint64_t start);

  void Rewind() override;
  bool AtEnd() override;
  bool HasData() override;
  // One read of up to the cursor's free space; nothing at the end of the file.
  void Read(ByteCursor& cursor) override;
  // Fills the whole range, reading as often as needed; EndOfFileError (error
  // number 90) when the file ends first. The bytes that came stay in the range.
  void ReadExactly(std::uint8_t* begin, std::uint8_t* end) override;
  // Begin, the bytes from offset start up to offset end, End.
  void SendRange(std::uint64_t start, std::uint64_t end, DataReceiver& receiver);

  std::uint64_t Position() const { return core_.position; }
  std::uint64_t Size() const { return core_.size; }
  FileReaderCore& Core() { return core_; }

 private:
  FileReaderCore core_;
};

// The writing state of a FileWriter.
struct FileWriterCore {
  UnixPlatform::FileWritingPath* path = nullptr;
  std::uint64_t position = 0;

  std::uint64_t GetPosition() const { return position; }
  void SetPosition(std::uint64_t p) { position = p; }
  void Clear() {
    path = nullptr;
    position = 0;
  }
};

// A DataWriter that writes at its own position: pass 0 for a truncated file,
// or the file's size to append. A full disk throws FileDiskFullError; the
// bytes already written stay and the position counts them.
class FileWriter final : public DataWriter {
 public:
  FileWriter() = default;
  FileWriter(UnixPlatform::FileWritingPath& path, std::uint64_t position);
  // Appends: the position is the file's size.
  explicit FileWriter(UnixPlatform::FileWritingPath& path);
  void Init(UnixPlatform::FileWritingPath& path, std::uint64_t position);

  void Receive(const std::uint8_t* begin, const std::uint8_t* end) override;
  void ReceiveRange(const ByteRange& range) { Receive(range.begin, range.end); }

  std::uint64_t GetPosition() const { return core_.GetPosition(); }
  void SetPosition(std::uint64_t position) { core_.SetPosition(position); }
  FileWriterCore& Core() { return core_; }

 private:
  FileWriterCore core_;
};
