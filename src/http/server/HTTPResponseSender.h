#pragma once
// HTTPResponseSender: the server's non-blocking writer of answers. A record
// (SendResponse) or a file with byte-range support (SendFile,
// ServeFileUnderRoot) becomes an HTTPResponseJob that the server loop writes
// out piece by piece as the socket takes it and the throttle allows; the
// thread that answered returns at once.
//
//   sender.SendResponse(request, MakeHTMLErrorResponse(404), false);
//   sender.ServeFileUnderRoot(request, url.Path(), MakeRef("utf-8"), false, false);
//   ... each loop pass: sender.PreparePoll(poller, now); poll; sender.Pump(poller, now);
//
// Every operation runs on the server thread, except WakeServer, which any
// thread may call to cut the server's current wait short, and
// RunOnServerThread, by which a plug-in's worker hands the answer it worked
// out back to the server thread:
//
//   sender.RunOnServerThread([&sender, request, file] { sender.SendFile(request, file, false, true, false); });
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/errors/Exceptions.h"
#include "foundation/net/IPAddress.h"
#include "foundation/text/UString.h"
#include "http/server/HTTPResponse.h"
#include "platform/locations/FileLocation.h"
#include "platform/threads/Locks.h"

struct HTTPRequestParameters;
struct HTTPServerConfiguration;
class ContentTypeLookup;
class HTTPResponseJob;
class HTTPHeaderMap;
class SocketPoller;
namespace UnixPlatform {
class FileReadingPath;
}

struct ServedFileRecord {
  IPAddress client;
  CopiedUString<UTF8> name;
};
using ServedFileList = std::vector<ServedFileRecord>;

// What a Range header asks of a file. First and last byte, inclusive; last =
// the largest value means "to the end". A suffix range ("bytes=-N") has
// `suffix` set and is resolved against the file's size (ResolveFor).
struct FileByteRange {
  static constexpr std::uint64_t ToTheEnd = ~std::uint64_t{0};
  std::uint64_t first = 0;
  std::uint64_t last = ToTheEnd;
  bool suffix = false;
  std::uint64_t suffixLength = 0;

  // Nothing of the file can be selected: answered 416.
  [[nodiscard]] bool IsUnsatisfiable() const { return suffix && suffixLength == 0; }
  // The first..last span for a file of `size` bytes: a suffix becomes the
  // last suffixLength bytes (the whole file when it is longer).
  [[nodiscard]] FileByteRange ResolveFor(std::uint64_t size) const;
};

// The client's "x-vlt-download-…" and "x-vlt-dynamic-…" wishes.
struct DownloadThrottleRequest {
  std::uint64_t bytesPerSecond = 0;  // 0: no limit
  CopiedUString<UTF8> group;
  bool dynamicEnabled = false;
  std::uint64_t dynamicMaxBytesPerSecond = 0;
  std::uint64_t dynamicMinBytesPerSecond = 0;
  std::uint8_t dynamicPercentage = 0;
};

[[nodiscard]] DownloadThrottleRequest ReadDownloadThrottleRequest(const HTTPHeaderMap& headers,
                                                                  const IPAddress& client);
// The "Range" header: "bytes=<a>-[<b>]" or "bytes=-<n>". Never throws: a
// header that is absent, of another unit, a list of ranges, not decimal or
// backwards (b < a) asks for the whole file, as a server may ignore a Range it
// does not support. A bound too large for 64 bits lies past any file's end:
// a first byte there is clamped to the last byte like any start past the end,
// a last byte there means "to the end".
[[nodiscard]] FileByteRange ParseRangeHeader(const HTTPHeaderMap& headers);
// "Date: …\r\n", then "Connection: close\r\n" without keep-alive, then
// "x-vlt-sendbackchannel: 1\r\n" for a dynamically throttled request; cut
// to `capacity` bytes.
// The file a URL path names below the root: each '/'-separated component
// decoded on its own. 0 with the location, or the status of the refusal:
// 400 for a component ".." or one that decodes to a text with '/' or '\',
// 404 for one that can name no file (a NUL byte, text that is not UTF-8).
// A location given with status 0 always lies inside the root.
struct MappedPath {
  std::int32_t status = 0;
  FileLocation location;
};
[[nodiscard]] MappedPath MapPathUnderRoot(const FileLocation& root, UStringRef<UTF8> path, UStringRef<UTF8> encoding);
void WriteResponseHeadExtras(std::string& out, std::size_t capacity, bool dynamicThrottle, bool keepAlive,
                             bool requestDynamic);

class HTTPResponseSender {
 public:
  // `contentTypes` may be null (every file is then sent as
  // "application/octet-stream"); it must outlive the sender.
  HTTPResponseSender(const HTTPServerConfiguration& configuration, const ContentTypeLookup* contentTypes);
  ~HTTPResponseSender();
  HTTPResponseSender(const HTTPResponseSender&) = delete;
  HTTPResponseSender& operator=(const HTTPResponseSender&) = delete;

  void SendResponse(const std::shared_ptr<HTTPRequestParameters>& request, HTTPResponse&& response, bool secure);
  // The same as SendResponse(request, MakeHTMLErrorResponse(status), secure),
  // byte for byte, with the page's lines made once per status and kind of
  // security headers: clients probing for files that are not there make
  // these answers as common as served files.
  void SendErrorPage(const std::shared_ptr<HTTPRequestParameters>& request, std::int32_t status, bool secure);
  void SendFile(const std::shared_ptr<HTTPRequestParameters>& request, const FileLocation& file, bool attachment,
                bool report, bool secure);
  // Maps the URL path below ServerRootPath: each component decoded on its
  // own; "..", or a component that decodes to a text with '/' or '\', is
  // answered 400. The file is opened with its resolution kept below the
  // root, so a symbolic link inside leading out of it is answered 404:
  // nothing outside the root is ever served.
  void ServeFileUnderRoot(const std::shared_ptr<HTTPRequestParameters>& request, UStringRef<UTF8> path,
                          UStringRef<UTF8> encoding, bool attachment, bool secure);

  // Rates and poll interest of every job for the coming wait.
  void PreparePoll(SocketPoller& poller, std::int64_t now);
  // Read, write and time-out steps by the poll result; finished and failed
  // jobs are recorded and dropped.
  void Pump(SocketPoller& poller, std::int64_t now);
  // Writes the jobs added since the last pass at once, as far as their
  // socket and throttle allow, instead of waiting one poll for each.
  void WriteFreshJobs(std::int64_t now);
  // Any thread: `step` runs on the server thread at its next pass (the
  // server is woken for it). A step that answers a request keeps its own
  // share of the request until then, so the server leaves the connection
  // alone meanwhile. Steps still waiting when the jobs are dropped are
  // dropped unrun.
  void RunOnServerThread(std::function<void()> step);
  // Server thread: runs the steps handed over so far, in their order.
  void RunPostedSteps();
  void DropAllJobs();
  // The jobs whose connections' places were taken for other addresses'
  // since the last call (HTTPResponseJob::Reclaim), linked through
  // NextReclaimed: their connections are the caller's to close now. Each
  // job ends at the next pass.
  HTTPResponseJob* TakeReclaimedJobs();
  std::uint64_t JobCount() const { return jobs_.size(); }
  // True while some job waits only for its throttle (the server then waits
  // no longer than one throttle slice).
  bool HasThrottledJobs() const { return throttled_; }
  // While HasThrottledJobs: how long until the first of them may send.
  std::int64_t ThrottleWait(std::int64_t now) const { return throttleWake_ > now ? throttleWake_ - now : 0; }

  // The bytes per second of one job when `kbps` is shared by all jobs.
  std::uint64_t RateShare(std::uint32_t kbps) const;
  double PercentageShare() const;
  std::map<std::string, std::uint32_t> CountJobsPerGroup() const;

  // Takes the event lists over (leaving them empty).
  ServedFileList TakeStarted() { return std::exchange(started_, {}); }
  ServedFileList TakeCompleted() { return std::exchange(completed_, {}); }
  ServedFileList TakeFailed() { return std::exchange(failed_, {}); }

  // Set by the server: a function that wakes its poll wait.
  void SetWakeFunction(void (*wake)(void*), void* argument) {
    wake_ = wake;
    wakeArgument_ = argument;
  }
  void WakeServer() const {
    if (wake_) wake_(wakeArgument_);
  }

 private:
  void AddJob(std::unique_ptr<HTTPResponseJob> job);
  // A file already open for reading; answered 404 unless it is a regular file.
  void SendOpenFile(const std::shared_ptr<HTTPRequestParameters>& request,
                    std::unique_ptr<UnixPlatform::FileReadingPath> path, bool attachment, bool report, bool secure);
  // One job's steps; true when it is finished or failed (then recorded).
  bool StepJob(HTTPResponseJob& job, bool readable, bool writable, std::int64_t now);
  void SetJobRates(HTTPResponseJob& job, const std::map<std::string, std::uint32_t>& groups);
  const std::string& DateLine();
  // Valid until the next call.
  const std::string& HeadExtras(const DownloadThrottleRequest& throttle);
  // The header lines of a served file (security headers, its type or
  // "application/octet-stream", "X-Content-Type-Options: nosniff", the
  // attachment lines), made once per kind of answer and kept.
  const std::string& FileHeaderLines(bool secureHeaders, bool attachment, std::string_view type);
  void AddSecurityHeaders(HTTPHeaderMap& headers, bool secure) const;

  // Opens a mapped location below ServerRootPath, through the root folder
  // kept open (see RootFolder in the source). 0, or the error number of a
  // failed open; throws only where the root itself cannot be opened or the
  // location cannot be named.
  [[nodiscard]] int OpenUnderRoot(UnixPlatform::FileReadingPath& file, const FileLocation& location);

  const HTTPServerConfiguration& configuration_;
  const ContentTypeLookup* contentTypes_;
  struct RootFolder;
  std::mutex rootLock_;  // guards root_ alone
  std::shared_ptr<RootFolder> root_;
  RecursiveLock lock_;
  std::list<std::unique_ptr<HTTPResponseJob>> jobs_;
  // The first job added since the last pass, or the end.
  std::list<std::unique_ptr<HTTPResponseJob>>::iterator firstFresh_ = jobs_.end();
  // Jobs reclaimed since the server last took them (HTTPResponseJob::Reclaim).
  HTTPResponseJob* reclaimed_ = nullptr;
  ServedFileList started_;
  ServedFileList completed_;
  ServedFileList failed_;
  bool throttled_ = false;
  std::int64_t throttleWake_ = 0;
  // The Date line changes once a second; it is rebuilt only then.
  struct FileHeaderKind {
    bool secureHeaders;
    bool attachment;
    std::string type;
    std::string lines;
  };
  // A handful in practice (one per content type served); capped all the
  // same, past the cap the lines are made per answer.
  std::vector<FileHeaderKind> fileHeaderKinds_;
  // The error pages answered so far (a handful of statuses), each as its
  // status line and the text after the head's ready-made lines.
  struct ErrorPage {
    std::int32_t status;
    bool secureHeaders;
    std::string statusLine;
    std::string rest;
  };
  const ErrorPage& ErrorPageOf(std::int32_t status, bool secureHeaders);
  std::vector<ErrorPage> errorPages_;
  std::string fileHeaderScratch_;
  std::string headExtras_;
  std::string dateLine_;
  std::int64_t dateSecond_ = -1;
  void (*wake_)(void*) = nullptr;
  void* wakeArgument_ = nullptr;
  std::mutex postedLock_;  // guards posted_ alone; never held while a step runs
  std::vector<std::function<void()>> posted_;
};
