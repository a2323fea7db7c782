#pragma once
// UploadManager: sends the uploads this relay holds for its parent, one file
// and one chunk at a time, oldest first, and deletes a file only once the
// parent says it holds every byte of it.
//
// The file-upload plug-in moves each complete, verified upload into
// <BufferDirectory>/sha1 under the hexadecimal SHA-1 of its content; files
// under sha1/Scanner/sha1 are sent too. The worker scans that directory,
// then POSTs each file in byte ranges to the parent's upload path:
//   {parent host with the path ParentURL}?sha1={name}&range={start},{end},{size}
// The parent answers every chunk with "x-vlt-upload-result: Success=n,r,c":
// it holds n bytes, allows r bytes per second, wants chunks of c bytes. The
// manager continues from n (a parent that kept less gets the rest again),
// keeps to the rate, and moves to the next file once n is the file's size.
// A refused chunk sends the file back to byte 0 after a back-off (1, 2, 4,
// 8, 16, 30 s); a failed transfer skips the file until the next scan. A
// parent that answers 404 or 405 on the upload path is said once, and
// uploads rest with every file in its place: 5 s after one refusal, twice as
// long after each further one up to ten minutes (a parent without the path,
// a configuration fault), back to 5 s once the parent takes a chunk; a
// change of parent host ends the rest. A file
// is never deleted on the relay's side before the parent has accepted all of
// it, so every failure ends in a retry.
//
//   UploadManager manager(log, true);
//   manager.SetParentHost(MakeRef("https://parent:52311"));
//   manager.SetRequester(&parentRequester);
//   manager.Start();
//   manager.Resume(30);
//
// The worker thread starts only with Start, once the manager (and any class
// built on it) is whole; a manager that is never started only serves as the
// current one. A class built on UploadManager stops the worker in its own
// destructor: by the time ours runs, its part is gone.
//
// At most one manager is current in a process; the plug-in reads the parent
// host through CurrentParentHost, which copies it under a lock, so a parent
// change on another thread never races a reader.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "foundation/system/Clock.h"
#include "foundation/text/UString.h"
#include "forwarding/uploads/UploadManagerLog.h"
#include "platform/threads/BackgroundWorker.h"
#include "platform/locations/FileLocation.h"
#include "platform/threads/Locks.h"

class HTTPRequester;

// The parent's answer to one chunk, "x-vlt-upload-result: Success=n,r,c".
struct UploadResult {
  std::uint64_t received = 0;  // bytes of the file the parent holds
  std::uint64_t rate = 0;      // bytes per second it allows, 0 none
  std::uint32_t chunk = 0;     // chunk size it wants, 0 none
};
// Reads the header value (case of "Success=" ignored, each number the first
// run of digits in its part). Empty on success, otherwise the reason to log:
// the value is no success, or a comma is missing.
std::string ParseUploadResult(const std::string& value, UploadResult& result);

class UploadManager : public BackgroundWorker {
 public:
  // Microseconds on a steady clock: the time base of the manager's rests,
  // throttle and scan delays.
  using Clock = std::function<std::int64_t()>;

  // Reads the UploadManager settings and becomes the current manager. The
  // worker thread waits for Start (and then begins paused when asked).
  UploadManager(UploadManagerLog& log, bool startPaused, Clock clock = &MonotonicMicroseconds);
  // Stops the worker (30 s at most, none when never started), then makes the
  // previous manager current.
  ~UploadManager() override;

  // The ParentURL setting is empty: the relay runs no manager.
  static bool IsParentURLEmpty();
  static bool HasInstance();
  // The current manager's parent host, copied; false without a manager.
  static bool CurrentParentHost(CopiedUString<UTF8>& host);
  // The current manager's chunk size and throttle, read under the same lock;
  // false without a manager.
  static bool CurrentChunkAndThrottle(std::uint32_t& chunkSize, std::uint64_t& throttleKBPS);
  // Repoints the current manager, if any, at a new parent: pauses its worker
  // (30 s at most), replaces the host, resumes it.
  static void RepointCurrent(UStringRef<UTF8> host);

  void SetParentHost(UStringRef<UTF8> host);
  CopiedUString<UTF8> GetParentHost() const;
  void SetRequester(HTTPRequester* requester) { requester_ = requester; }
  std::uint32_t GetChunkSize() const { return chunkSize_; }
  std::uint64_t GetThrottleKBPS() const { return throttle_; }
  const FileLocation& BufferDirectory() const { return bufferDirectory_; }

  // The upload URL when it begins with "http" (any case), else the parent
  // host with its path replaced by the upload URL, as the other parent URLs
  // are composed.
  static std::string BuildUploadURL(const std::string& uploadURL, const std::string& parentHost);
  // "{u}?{name}={value}&range={start},{end},{size}" where u is BuildUploadURL.
  // The value is the name of a file the relay itself wrote (a digest in
  // hexadecimal): nothing is encoded.
  static std::string BuildChunkURL(const std::string& uploadURL, const std::string& parentHost,
                                   const std::string& parameter, const std::string& value, std::uint64_t start,
                                   std::uint64_t end, std::uint64_t size);

 protected:
  std::int32_t DoWork() override;

 private:
  struct Entry {
    FileLocation location;
    std::int64_t modified = 0;  // microseconds since 1970
    std::uint64_t size = 0;
  };

  std::int32_t BuildFileList();
  // A pass that failed: logs the failure, skips the file (a chunk) or drops
  // the list (a scan), and returns the pass back-off.
  std::int32_t FailedPass(bool chunk);
  std::int32_t UploadChunk();
  // The parent's answer to a chunk; true when it accepted the chunk. Moves
  // the position and, for a file the parent holds whole, deletes it.
  bool CheckUploadResult(std::int32_t status, const std::string& result, const Entry& entry,
                         const std::string& body);
  void InterruptIfAsked() const;
  void NextFile();

  UploadManagerLog& log_;
  Clock clock_;
  FileLocation bufferDirectory_;
  std::string uploadURL_;
  std::uint32_t chunkSize_;
  std::uint64_t throttle_;  // KiB per second
  std::uint32_t cleanupHours_;
  mutable RecursiveLock hostLock_;
  CopiedUString<UTF8> parentHost_;  // guarded by hostLock_
  HTTPRequester* requester_ = nullptr;

  // The worker's own state, touched only on the worker thread.
  std::vector<Entry> uploads_;
  std::size_t current_ = 0;
  std::int64_t position_ = 0;
  std::uint32_t parentChunkSize_ = 0;
  std::uint64_t parentRate_ = 0;
  std::int64_t fileStarted_ = 0;  // monotonic microseconds of the current file's first chunk
  std::int64_t bytesSent_ = 0;
  std::uint32_t passBackoff_ = 0;
  std::uint32_t chunkBackoff_ = 0;
  // The parent host whose parent answered 404 or 405 to the upload path,
  // when, and how long uploads rest since (longer with each refusal in a row);
  // the upload URL last reported so, reported once.
  std::string refusedHost_;
  std::int64_t refusedAt_ = 0;    // clock microseconds
  std::int64_t refusedRest_ = 0;  // microseconds
  std::string reportedRefusedURL_;

  UploadManager* previous_;
};
