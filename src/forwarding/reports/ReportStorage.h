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
// failing) leaves neither the temporary file nor the target behind: a sender
// told anything but 200 sends its report again, so a report whose flush
// failed must not also travel on under its final name.
#include <cstdint>
#include <vector>

#include "foundation/streams/ByteStreams.h"
#include "platform/locations/FileLocation.h"

// Where a test makes the disk fail: called before every flush of a report
// file (`directory` false) and of a directory (`directory` true); an error
// number other than 0 fails that flush as the disk would. Null (the start)
// flushes plainly.
using ReportFlushFault = int (*)(const FileLocation& flushed, bool directory);
void SetReportFlushFaultForTesting(ReportFlushFault fault);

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
  // Flushes, renames into place and flushes the target's directory (shared
  // with the reports renamed there at the same time). When that last flush
  // fails the target is removed again before the failure is raised.
  void End() override;

  const FileLocation& Target() const { return target_; }

 private:
  void Abandon() noexcept;
  void WritePending();

  FileLocation target_;
  FileLocation temporaryDirectory_;
  FileLocation temporary_;
  int descriptor_ = -1;
  // Bytes not yet written; reports arrive in small pieces.
  std::vector<std::uint8_t> pending_;
};
