#pragma once
// Durable files of the report buffers. A report the relay answered with 200
// must survive a crash or a power cut, so every file that enters a buffer
// directory is written under a temporary name, flushed, renamed into place
// and the directory flushed too, before anyone is told it is there.
//
//   DurableReportFile file;
//   file.SetLocations(configuration.NextDataFile(), configuration.NextTemporaryDirectory());
//   file.ReceiveAll(bytes);     // in place and on the disk when this returns
//
// A stream that is abandoned (the object destroyed before End, or End
// failing) leaves neither the temporary file nor the target behind.
#include <cstdint>
#include <memory>

#include "foundation/streams/ByteStreams.h"
#include "platform/locations/FileLocation.h"

class FileWriter;
namespace UnixPlatform {
class FileWritingPath;
}

// Flushes the directory itself, so a rename or an unlink in it is on the disk.
// The file errors of the platform layer on failure.
void SyncDirectory(const FileLocation& directory);

// The same for many threads at once: a caller returns once a flush that
// started after its call has finished, and concurrent callers share one
// flush (a group commit), so hundreds of reports arriving together cost a
// handful of directory flushes instead of one each.
void SyncDirectoryShared(const FileLocation& directory);

// Creates the directory and its missing ancestors with the mode (less the
// umask); an existing directory is left as it is. The file errors of the
// platform layer when a part of the path is not a directory.
void MakeDirectories(const FileLocation& directory, std::uint32_t mode);

// Deletes a file; false when nothing was there (someone deleted it first),
// the file errors for any other failure.
bool DeleteFileIfPresent(const FileLocation& location);

class DurableReportFile : public DataReceiver {
 public:
  DurableReportFile();
  ~DurableReportFile() override;
  DurableReportFile(const DurableReportFile&) = delete;
  DurableReportFile& operator=(const DurableReportFile&) = delete;

  // The final name, and the directory the temporary file is made in (on the
  // target's file system, so the final move is a rename).
  void SetLocations(const FileLocation& target, const FileLocation& temporaryDirectory);

  void Begin() override;
  void ReceiveRange(const std::uint8_t* begin, const std::uint8_t* end) override;
  // Flushes, renames into place and flushes the target's directory.
  void End() override;

  const FileLocation& Target() const { return target_; }

 private:
  void Abandon() noexcept;

  FileLocation target_;
  FileLocation temporaryDirectory_;
  FileLocation temporary_;
  std::unique_ptr<UnixPlatform::FileWritingPath> file_;
  std::unique_ptr<FileWriter> writer_;
};
