#pragma once
// UnixPlatform::UnixFileUploadDataSink: writes one result file of a
// forwarding buffer directory so that the directory never shows a partly
// written file. The bytes go into an unnamed file in the target's directory
// (O_TMPFILE); End syncs it and links it under the target name. A write that
// fails or is abandoned leaves nothing behind: closing an unnamed file frees
// it.
//
//   UnixPlatform::UnixFileUploadDataSink sink;
//   sink.SetTarget(directory / "000000000000002a");
//   sink.Begin(); sink.ReceiveRange(p, p + n); sink.End();   // now visible, complete
//   sink.Close();
//
// End refuses to replace an existing file (FileIOError with EEXIST): a
// numbered name is never reused. One sink serves one writer on one thread.
#include "foundation/streams/ByteStreams.h"
#include "platform/locations/FileLocation.h"

namespace UnixPlatform {

class UnixFileUploadDataSink : public DataReceiver {
 public:
  UnixFileUploadDataSink() = default;
  ~UnixFileUploadDataSink() override { Close(); }
  UnixFileUploadDataSink(const UnixFileUploadDataSink&) = delete;
  UnixFileUploadDataSink& operator=(const UnixFileUploadDataSink&) = delete;

  // The final name of the next file; set before Begin.
  void SetTarget(const FileLocation& target) { target_ = target; }
  const FileLocation& Target() const { return target_; }

  // Opens a new unnamed file in the target's directory (mode 0600); a file
  // still open from an earlier use is closed (and, if never named, freed).
  void Begin() override;
  // Writes the whole range; a failing write throws FileIOError.
  void ReceiveRange(const std::uint8_t* begin, const std::uint8_t* end) override;
  // Syncs the bytes to the disk, then gives the file its name.
  void End() override;
  void Close();

 private:
  FileLocation target_;
  int descriptor_ = -1;
};

}  // namespace UnixPlatform
