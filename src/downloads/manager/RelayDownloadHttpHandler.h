#pragma once
// RelayDownloadHttpHandler: receives the answer to one download attempt and
// writes its body into the target's progress file. A 206 answer must continue
// exactly where the progress file ends ("Content-Range: bytes {offset}-{last}/{total}"
// running to the end of the file); a 200 answer is the whole file and is
// written from the first byte, and then digested on the way so the check of
// the finished file need not read it again. The announced length is checked
// against the size the relay knows for the target before any byte is written.
//
//   RelayDownloadHttpHandler handler(target, progressFile, state, resumeOffset, suspensions);
//   requester.GetText(url, handler, {}, &interruptor, false, options);
//   std::optional<OpenSSLHashValue> digest = handler.TakeDigest();   // none after a resume
#include <cstdint>
#include <optional>

#include "crypto/digests/HashValue.h"
#include "downloads/cache/DownloadRequestTarget.h"
#include "foundation/errors/Exceptions.h"
#include "http/server/HTTPResponseWriter.h"
#include "platform/locations/FileLocation.h"
#include "platform/files/FileReaders.h"
#include "platform/files/FileSinks.h"
#include "platform/threads/Locks.h"

class DownloadState;

// "Unable to open progress file: {file}"
class RelayDownloadHttpError : public ExceptionPL {
 public:
  explicit RelayDownloadHttpError(UStringRef<UTF8> file);
};
// "Received bad content-range header from server"
class BadContentRangeHeader : public ExceptionPL {
 public:
  BadContentRangeHeader();
};
// "Received bad content-length header from server"
class BadContentLengthHeader : public ExceptionPL {
 public:
  BadContentLengthHeader();
};

// Running downloads the manager asked to stop because their action expired.
// Written by the manager's thread, read and emptied by download threads.
class DownloadSuspensionSet {
 public:
  // False when an equal target was there already.
  bool Add(const DownloadRequestTarget& target);
  bool Contains(const DownloadRequestTarget& target) const;
  // True when it was there.
  bool Remove(const DownloadRequestTarget& target);
  void Clear();

 private:
  mutable RecursiveLock lock_;
  DownloadRequestTargetSet targets_;
};

class RelayDownloadHttpHandler : public HTTPResponseReceiver {
 public:
  RelayDownloadHttpHandler(const DownloadRequestTarget& target, const FileLocation& progressFile,
                           DownloadState& state, std::uint64_t resumeOffset, const DownloadSuspensionSet& suspensions);
  ~RelayDownloadHttpHandler() override = default;

  void Status(std::uint32_t code, UStringRef<UTF8> reason) override;
  void Header(UStringRef<UTF8> name, UStringRef<UTF8> value) override;
  DataReceiver& EndOfHeaders() override;
  // The digest of the whole file; none when the body was appended to a
  // partial file.
  virtual std::optional<OpenSSLHashValue> TakeDigest();

  class BodyDataReceiver : public DataReceiver {
   public:
    BodyDataReceiver(const DownloadRequestTarget& target, const FileLocation& progressFile, DownloadState& state,
                     std::uint64_t writeOffset, const DownloadSuspensionSet& suspensions);
    ~BodyDataReceiver() override;
    void Begin() override;
    void ReceiveRange(const std::uint8_t* begin, const std::uint8_t* end) override;
    void End() override;

    DownloadState& state;
    DownloadRequestTarget target;
    std::uint64_t writeOffset;
    FileLocation progressFile;
    UnixPlatform::FileWritingPath file;
    std::optional<OpenSSLHashReceiver> digest;
    DataTee2 tee;
    FileDataSink sink;
    const DownloadSuspensionSet& suspensions;
    bool digested = false;
  };

 private:
  BodyDataReceiver body_;
  std::uint64_t resumeOffset_;
  std::uint32_t status_ = 0;
  bool rangeSeen_ = false;
  std::uint64_t rangeTotal_ = 0;
  bool serviceLengthSeen_ = false;
  std::uint64_t serviceLength_ = 0;
  bool contentLengthSeen_ = false;
  std::uint64_t contentLength_ = 0;
};
