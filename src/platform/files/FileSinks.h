#pragma once
// Writing files from byte streams. Any producer (an HTTP body, a decoder, a
// difference expander) writes a file by pushing its bytes into one of these
// DataReceivers:
//
// - FileDataSink writes into a file its caller already opened, in place.
// - FileReplacingDataSink writes a uniquely named sibling of the target and
//   renames it over the target only when the stream has ended, so readers
//   see either the old file or the complete new one, never half of it.
//
//   FileReplacingDataSink sink;
//   sink.SetLocations(target, target.Parent());
//   sink.ReceiveAll(bytes);          // the target is replaced at End
//
// TemporaryFile owns a uniquely named file that is deleted unless committed
// to its final place; SharedTemporaryFile lets several owners share one
// descriptor and one file that the last of them cleans up.
//
// Files that replace others are flushed to the disk before they are renamed,
// so a crash right after the rename cannot leave an empty or partial file
// under the target's name.
#include <cstdint>

#include "foundation/streams/ByteStreams.h"
#include "foundation/containers/SharingPtr.h"
#include "platform/locations/FileLocation.h"
#include "platform/files/FileReaders.h"

// Temporary and replacement files are named "veltro" followed by six random
// characters.
inline constexpr char TemporaryFilePrefix[] = "veltro";

// Writes a stream into an open file at a start position: 0 for a file opened
// truncated, the file's size to append. The sink neither opens nor closes the
// file; End flushes it to the disk unless the sink was made with noSync.
class FileDataSink : public DataReceiver {
 public:
  FileDataSink() = default;
  // Any non-zero noSync skips the flush at End.
  explicit FileDataSink(std::uint32_t noSync) : noSync_(noSync) {}
  FileDataSink(const FileDataSink&) = delete;
  FileDataSink& operator=(const FileDataSink&) = delete;

  // Before Begin. The path is borrowed and must stay open until End.
  void SetPath(UnixPlatform::FileWritingPath& path, std::uint64_t start);

  void Begin() override;
  void ReceiveRange(const std::uint8_t* begin, const std::uint8_t* end) override;
  void End() override;

 private:
  UnixPlatform::FileWritingPath* path_ = nullptr;
  std::uint64_t start_ = 0;
  FileWriter writer_;
  std::uint32_t noSync_ = 0;
};

// Writes a stream into a new uniquely named file and moves it over the target
// at End. Until End has moved it, the target is untouched; a stream that is
// abandoned (the sink destroyed or given new locations before End, or End
// failing) leaves no temporary file behind.
class FileReplacingDataSink : public DataReceiver {
 public:
  FileReplacingDataSink() = default;
  ~FileReplacingDataSink() override;
  FileReplacingDataSink(const FileReplacingDataSink&) = delete;
  FileReplacingDataSink& operator=(const FileReplacingDataSink&) = delete;

  // Abandons a replacement in progress, then sets the target and where the
  // temporary file goes: inside temporaryPlace when that is a directory, else
  // beside it (so the target itself may be given). Keep the temporary file on
  // the target's file system, or the final move becomes a copy.
  void SetLocations(const FileLocation& target, const FileLocation& temporaryPlace);

  // Creates and opens the temporary file (up to 6 attempts).
  void Begin() override;
  void ReceiveRange(const std::uint8_t* begin, const std::uint8_t* end) override;
  // Flushes and closes the temporary file, then moves it over the target.
  void End() override;

  const FileLocation& Target() const { return target_; }
  // The temporary file of the stream in progress; empty when there is none.
  const FileLocation& TemporaryLocation() const { return temporary_; }

 private:
  // Closes and deletes a temporary file not yet moved into place.
  void Abandon() noexcept;

  FileLocation directory_;
  FileLocation target_;
  FileLocation temporary_;
  UnixPlatform::FileWritingPath path_;
  FileWriter writer_;
};

// A uniquely named file, open for writing, that is deleted when the object
// goes unless it was committed to its final place.
//
//   TemporaryFile file(passwordsFile.Parent());
//   FileWriter(file.Path(), 0).Receive(begin, end);
//   file.Commit(passwordsFile);      // replaces the old file in one step
class TemporaryFile {
 public:
  // In the system's temporary directory, which is created when missing.
  TemporaryFile();
  // In the given directory.
  explicit TemporaryFile(const FileLocation& directory);
  ~TemporaryFile();
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  // Flushes and closes the file when open, then moves it to the destination,
  // replacing whatever is there (retried while another process holds it).
  void Commit(const FileLocation& destination);
  // The same, but the destination must not exist.
  void CommitByMove(const FileLocation& destination);
  // Closes the file when open and deletes it.
  void Discard();

  UnixPlatform::FileWritingPath& Path() { return path_; }
  const FileLocation& Location() const { return location_; }
  bool IsDone() const { return done_; }

 private:
  void CloseForCommit();

  FileLocation location_;
  UnixPlatform::FileWritingPath path_;
  bool done_ = false;  // committed or discarded
};

// A temporary file shared by several owners, possibly on different threads:
// copies share one descriptor slot and one location. The last owner of the
// descriptor closes it (unless it is 0 or -1); the last owner of the location
// deletes the file if it is still there, ignoring errors.
class SharedTemporaryFile {
 public:
  explicit SharedTemporaryFile(const FileLocation& location);

  std::int32_t& Status() { return status_; }
  // The shared descriptor; -1 until an owner stores one.
  int& Descriptor() const { return descriptor_->descriptor; }
  const FileLocation& Location() const { return location_->location; }

 private:
  struct DescriptorRecord {
    ~DescriptorRecord();
    int descriptor = -1;
  };
  struct LocationRecord {
    explicit LocationRecord(const FileLocation& l) : location(l) {}
    ~LocationRecord();
    FileLocation location;
  };

  std::int32_t status_ = 0;
  SharingPtr<DescriptorRecord> descriptor_;
  SharingPtr<LocationRecord> location_;
};
