#pragma once
// The file-upload plug-in: clients, child relays and consoles upload files
// at "PostFile" and "cgi-bin/zodudiveve/PostFile.exe", one byte range of the
// file per POST, so that an interrupted upload resumes where it stopped.
//
//   POST /PostFile?sha1=<40 hex>&range=<start>,<end>,<total>   body: bytes start..end
//   -> 200 "Success: <held>,<rate per file>,<chunk size>\r\n"
//      x-vlt-upload-result: Success=<held>,<rate per file>,<chunk size>
//
// Three modes, fixed at construction by _VLTRelay_PostFile_PassThrough and
// _VLTRelay_PostFile_Ingest:
// - local: each upload is assembled in <BufferDirectory>/Temp/_<digest>,
//   checked against its declared digest when complete and moved to
//   <BufferDirectory>/sha1/<sha1>, where the upload manager sends it on;
// - pass-through: each request goes on to the parent as it arrives and the
//   parent's answer comes back;
// - ingest: uploads marked with a non-empty "transient" header are
//   assembled locally, the others pass through. A complete one (and every
//   complete upload when no upload manager runs) is an entry archive,
//   "##SC001"-compressed and optionally "##SE001"-encrypted for one of the
//   relay's "*.pvk" keys. It is unpacked into a scratch directory, its
//   "Index.txt" is posted to the parent's "/check-signature", and when the
//   index says "archive-source: 2" its files are delivered as
//   <TransientDirectory>/<appdir>/<unique-id>-<name> for other programs.
// A console upload (wwwname=<name>) ends in <ServerRootPath>/Uploads/<sha1>/<name>.
//
// Refusals are answered with status 200 and the reason as the body (codes 7
// to 13); any other failure closes the connection without an answer. Nothing
// a sender writes in the query can place a file outside the upload
// directories or make the relay hold more bytes of a file than declared.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "crypto/digests/RunningDigests.h"
#include "forwarding/uploads/PostFileOptionsManager.h"
#include "forwarding/uploads/UploadRequest.h"
#include "http/server/HTTPPlugIn.h"
#include "platform/files/BufferDirCounter.h"

class HTTPRequester;
class HTTPResponse;

VLT_DECLARE_EXCEPTION(HashMismatch, DebuggableException);
VLT_DECLARE_EXCEPTION(FileSizeMismatch, DebuggableException);
VLT_DECLARE_EXCEPTION(RelayFailedCheckSignature, DebuggableException);
VLT_DECLARE_EXCEPTION(ClientReportNotValidlySigned, ExceptionPL);
// An ingested upload that cannot be delivered safely: its index names an
// unusable sub-directory, or no parent is known to check its signature.
VLT_DECLARE_EXCEPTION(IngestedUploadRefused, ExceptionPL);
// The parent could not be reached, or failed, when asked to check an
// ingested upload's index: the upload is kept and the sender gets no answer,
// so that it sends again later.
VLT_DECLARE_EXCEPTION(SignatureCheckUnavailable, ExceptionPL);
inline constexpr char SignatureCheckUnavailableText[] =
    "Unable to check client signature: the parent cannot check it now; the upload is kept for the sender's next attempt";

class PostFilePlugIn : public HTTPPlugIn {
 public:
  explicit PostFilePlugIn(PostFileOptionsManager& options);
  ~PostFilePlugIn() override = default;

  // The request handler: parses, stores or forwards, answers.
  void HandleRequest(std::unique_ptr<legacy::HTTPPlugInInterface>& context) override;

  // The success answer for a file of which the relay holds `size` bytes.
  void SendUploadResult(legacy::HTTPPlugInInterface& context, std::uint64_t size, bool transientResult);

  BufferDirCounter& Counter() { return counter_; }
  HashSetRegistry& RunningDigests() { return digests_; }

 protected:
  // Parses the request and stores its chunk (the local processing).
  virtual void ProcessUpload(legacy::HTTPPlugInInterface& context);
  // A complete, verified buffer upload that no upload manager takes.
  virtual void ProcessIngestedUpload(const FileLocation& partFile, const FileLocation& tempDirectory) = 0;
  virtual bool IsPassThrough() const { return false; }
  virtual bool IsIngest() const { return false; }

  PostFileOptionsManager& options_;

 private:
  void StoreBuffered(legacy::HTTPPlugInInterface& context, const UploadRequestValues& values, bool transient);
  void StoreConsole(legacy::HTTPPlugInInterface& context, const UploadRequestValues& values);
  struct Upload;
  class ReceivedChunk;
  // Receives the chunk straight into the part file as the upload's writer
  // (the turn taken by the caller), then takes the join lock and ends the
  // turn. A chunk cut or refused part-way is taken out of the part file.
  static void ReceiveIntoPartFile(Upload& upload, const FileLocation& partFile, const UploadRequestValues& values,
                                  DataReader& body, const void* writer, std::unique_lock<std::mutex>& joinLock);
  // Joins the received chunk (none: nothing to join) to the part file and
  // completes the upload when it is whole; with the upload's join lock held.
  // Returns the size held and whether the upload is complete.
  std::pair<std::uint64_t, bool> StoreBufferedChunk(const FileLocation& partFile, const FileLocation& tempDirectory,
                                                    const FileLocation& sha1Directory,
                                                    const UploadRequestValues& values, Upload& upload,
                                                    ReceivedChunk* chunk);
  std::uint64_t WriteConsoleChunk(const FileLocation& partFile, const std::string& sender,
                                  const UploadRequestValues& values, DataReader& body);
  std::uint64_t FinishConsoleUpload(const FileLocation& partFile, const FileLocation& uploads,
                                    const std::string& sender, const UploadRequestValues& values);
  void RefuseWhenOverLimits(const FileLocation& buffer, const FileLocation& temp, bool transient);
  void CheckFreeDiskSpace(std::uint64_t incoming);

  // What the requests for one upload in progress share, by part file.
  std::shared_ptr<Upload> UploadFor(const std::string& key);

  BufferDirCounter counter_;
  HashSetRegistry digests_;
  std::mutex uploadsMutex_;
  std::map<std::string, std::weak_ptr<Upload>> uploads_;
};

class RelayPostFilePlugIn : public PostFilePlugIn {
 public:
  // Reads the two mode settings and logs them ("PassThrough enabled", ...).
  RelayPostFilePlugIn(PostFileOptionsManager& options, HTTPRequester& parentRequester);

  // Delivers the regular files directly in the unpacked directory (all but
  // "Index.txt") as <TransientDirectory>/<appdir>/<uniqueID>-<name>, each
  // first under a ".tmp" name, so no file is seen whole before it is.
  // IngestedUploadRefused for an appdir that is not one plain name.
  void MoveToTransientDirectory(const FileLocation& unpacked, const std::string& appdir, std::uint32_t uniqueID);

 protected:
  void ProcessUpload(legacy::HTTPPlugInInterface& context) override;
  void ProcessIngestedUpload(const FileLocation& partFile, const FileLocation& tempDirectory) override;
  bool IsPassThrough() const override { return passThrough_; }
  bool IsIngest() const override { return ingest_; }

 private:
  // Sends the request on to the parent and its answer back.
  void ForwardUpload(legacy::HTTPPlugInInterface& context);

  HTTPRequester& requester_;
  bool ingest_ = false;
  bool passThrough_ = false;
};

// The parent's URL for a forwarded request: the parent host with the
// request's own path (always beginning with "/") and query, so no request
// target can move the POST to another host.
std::string PassThroughURL(const std::string& parentHost, const std::string& path, const std::string& query);
