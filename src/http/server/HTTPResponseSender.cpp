#include "http/server/HTTPResponseSender.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <optional>
#include <string_view>
#include <utility>

#include "encoding/DateTime.h"
#include "formats/url/URLEncoding.h"
#include "foundation/errors/LogSeam.h"
#include "foundation/numbers/Numerals.h"
#include "foundation/text/RawByteText.h"
#include "http/server/AsyncResponseReaders.h"
#include "http/server/ContentTypeLookup.h"
#include "http/server/HTTPAccessLog.h"
#include "http/server/HTTPRequest.h"
#include "http/server/HTTPResponseJob.h"
#include "http/server/SocketPoller.h"
#include "platform/files/FileErrors.h"
#include "platform/files/FileReaders.h"
#include "platform/files/FileStats.h"
#include "platform/net/HTTPServerConfiguration.h"
#include "platform/net/SocketCalls.h"

namespace {

// A throttled job is polled for writing from this long before it may send.
constexpr std::int64_t SenderThrottleSlice = 15000;

}  // namespace

namespace {

std::uint64_t NumberOrZero(const HTTPHeaderMap& headers, const char* name) {
  const auto value = headers.FirstValue(MakeRef(name));
  return value ? NumeralToUInt64OrDefault(*value, 0) : 0;
}

std::string_view TrimBlanks(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Only digits (the numeral parser would take a sign or blanks too); a value
// past 64 bits saturates, since it lies beyond the end of any file.
std::optional<std::uint64_t> RangeBound(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    value = value > (FileByteRange::ToTheEnd - digit) / 10 ? FileByteRange::ToTheEnd : value * 10 + digit;
  }
  return value;
}

void Cut(std::string& out, std::size_t capacity, std::string_view piece) {
  if (out.size() >= capacity) return;
  out.append(piece.substr(0, capacity - out.size()));
}

constexpr std::size_t HeadExtrasCapacity = 256;

}  // namespace

DownloadThrottleRequest ReadDownloadThrottleRequest(const HTTPHeaderMap& headers, const IPAddress& client) {
  DownloadThrottleRequest r;
  // Nearly every request carries none of the wishes.
  if (!headers.HasNameStartingWith(MakeRef("x-vlt-"))) return r;
  r.bytesPerSecond = NumberOrZero(headers, "x-vlt-download-bytespersecond");
  const auto group = headers.FirstValue(MakeRef("x-vlt-download-throttlegroup"));
  if (group) {
    if (EqualsIgnoringASCIICase(*group, MakeRef("ipaddress"))) {
      r.group = CopiedUString<UTF8>(client.ToText().Text());
    } else {
      r.group = CopiedUString<UTF8>(*group);
    }
  }
  r.dynamicEnabled = NumberOrZero(headers, "x-vlt-dynamic-enabled") != 0;
  r.dynamicMaxBytesPerSecond = NumberOrZero(headers, "x-vlt-dynamic-maxbytespersecond");
  r.dynamicMinBytesPerSecond = NumberOrZero(headers, "x-vlt-dynamic-minbytespersecond");
  r.dynamicPercentage = static_cast<std::uint8_t>(std::min<std::uint64_t>(NumberOrZero(headers, "x-vlt-dynamic-percentage"), 100));
  return r;
}

FileByteRange FileByteRange::ResolveFor(std::uint64_t size) const {
  if (!suffix) return *this;
  FileByteRange whole;
  if (suffixLength < size) whole.first = size - suffixLength;
  return whole;
}

FileByteRange ParseRangeHeader(const HTTPHeaderMap& headers) {
  const FileByteRange whole;
  const auto value = headers.FirstValue(MakeRef("Range"));
  if (!value) return whole;
  const std::string_view text = AsStringView(*value);
  if (text.size() < 6 || text.substr(0, 6) != "bytes=") return whole;
  const std::string_view spec = text.substr(6);
  const std::size_t dash = spec.find('-');
  // Several ranges would need a multipart answer; serving the whole file
  // instead is what a server that does not offer them may do.
  if (spec.empty() || dash == std::string_view::npos || spec.find(',') != std::string_view::npos) return whole;
  const std::string_view firstText = TrimBlanks(spec.substr(0, dash));
  const std::string_view lastText = TrimBlanks(spec.substr(dash + 1));
  FileByteRange range;
  if (firstText.empty()) {
    const std::optional<std::uint64_t> length = RangeBound(lastText);
    if (!length) return whole;
    range.suffix = true;
    range.suffixLength = *length;
    return range;
  }
  const std::optional<std::uint64_t> first = RangeBound(firstText);
  if (!first) return whole;
  range.first = *first;
  if (!lastText.empty()) {
    const std::optional<std::uint64_t> last = RangeBound(lastText);
    if (!last || *last < *first) return whole;
    range.last = *last;
  }
  return range;
}

void WriteResponseHeadExtras(std::string& out, std::size_t capacity, bool dynamicThrottle, bool keepAlive,
                             bool requestDynamic) {
  Cut(out, capacity, "Date: ");
  Cut(out, capacity, AsStringView(DateTime::Now().ToText().Text()));
  Cut(out, capacity, "\r\n");
  if (!keepAlive) Cut(out, capacity, "Connection: close\r\n");
  if (dynamicThrottle && requestDynamic) Cut(out, capacity, "x-vlt-sendbackchannel: 1\r\n");
}

HTTPResponseSender::HTTPResponseSender(const HTTPServerConfiguration& configuration,
                                       const ContentTypeLookup* contentTypes)
    : configuration_(configuration), contentTypes_(contentTypes) {}

HTTPResponseSender::~HTTPResponseSender() = default;

const std::string& HTTPResponseSender::DateLine() {
  const std::int64_t second = static_cast<std::int64_t>(std::time(nullptr));
  if (second != dateSecond_) {
    dateLine_ = "Date: ";
    dateLine_.append(AsStringView(DateTime::Now().ToText().Text()));
    dateLine_.append("\r\n");
    dateSecond_ = second;
  }
  return dateLine_;
}

const std::string& HTTPResponseSender::HeadExtras(const DownloadThrottleRequest& throttle) {
  // Made again for every answer into the same string: its room stays.
  std::string& out = headExtras_;
  out.clear();
  Cut(out, HeadExtrasCapacity, DateLine());
  if (!configuration_.UseKeepAlive) Cut(out, HeadExtrasCapacity, "Connection: close\r\n");
  // A dynamically throttled job waits for the client's arrival reports before
  // it ends (HTTPResponseJob::IsDynamic); the client sends them only when the
  // answer asks for them, so every such answer must.
  if (configuration_.DynamicThrottleEnabled && throttle.dynamicEnabled) {
    Cut(out, HeadExtrasCapacity, "x-vlt-sendbackchannel: 1\r\n");
  }
  return out;
}

void HTTPResponseSender::AddSecurityHeaders(HTTPHeaderMap& headers, bool secure) const {
  headers.Add(MakeRef("Strict-Transport-Security"), MakeRef("max-age=31536000; includeSubDomains"));
  if (configuration_.UseSecureHeaders || secure) {
    headers.Add(MakeRef("X-XSS-Protection"), MakeRef("1; mode=block"));
    headers.Add(MakeRef("X-Content-Type-Options"), MakeRef("nosniff"));
    headers.Add(MakeRef("X-Frame-Options"), MakeRef("SAMEORIGIN"));
    headers.Add(MakeRef("Pragma"), MakeRef("no-cache"));
    headers.Add(MakeRef("Cache-Control"), MakeRef("no-cache"));
    headers.Add(MakeRef("Expires"), MakeRef("0"));
  }
}

void HTTPResponseSender::AddJob(std::unique_ptr<HTTPResponseJob> job) {
  job->SetReclaimedList(&reclaimed_);
  jobs_.push_back(std::move(job));
  if (firstFresh_ == jobs_.end()) firstFresh_ = std::prev(jobs_.end());
}

void HTTPResponseSender::SendResponse(const std::shared_ptr<HTTPRequestParameters>& request, HTTPResponse&& response,
                                      bool secure) {
  DownloadThrottleRequest throttle = ReadDownloadThrottleRequest(request->headers, request->clientAddress);
  const std::string& extras = HeadExtras(throttle);
  HTTPResponse record(std::move(response));
  AddSecurityHeaders(record.headers, secure);
  request->answerStatus.store(record.status, std::memory_order_relaxed);
  auto reader = std::make_unique<AsyncHTTPResponseReader>(record, MakeRef(extras));
  AddJob(std::make_unique<HTTPResponseJob>(request, std::move(reader), configuration_, std::move(throttle), false));
}

void HTTPResponseSender::SendErrorPage(const std::shared_ptr<HTTPRequestParameters>& request, std::int32_t status,
                                       bool secure) {
  DownloadThrottleRequest throttle = ReadDownloadThrottleRequest(request->headers, request->clientAddress);
  const std::string& extras = HeadExtras(throttle);
  const ErrorPage& page = ErrorPageOf(status, configuration_.UseSecureHeaders || secure);
  auto reader = std::make_unique<AsyncHTTPResponseReader>(MakeRef(page.statusLine), MakeRef(extras), MakeRef(page.rest));
  request->answerStatus.store(status, std::memory_order_relaxed);
  AddJob(std::make_unique<HTTPResponseJob>(request, std::move(reader), configuration_, std::move(throttle), false));
}

const HTTPResponseSender::ErrorPage& HTTPResponseSender::ErrorPageOf(std::int32_t status, bool secureHeaders) {
  for (const ErrorPage& page : errorPages_) {
    if (page.status == status && page.secureHeaders == secureHeaders) return page;
  }
  // Made the way SendResponse makes any answer, so the bytes are the same:
  // the record, the security headers, the reader's text without the
  // per-answer lines, cut after the status line.
  HTTPResponse record = MakeHTMLErrorResponse(status);
  AddSecurityHeaders(record.headers, secureHeaders);
  const AsyncHTTPResponseReader made(record, UStringRef<UTF8>());
  const std::string& text = made.Text();
  const std::size_t head = text.find("\r\n") + 2;
  // Callers pass the few statuses of the server's own refusals; the list
  // cannot grow past the statuses there are.
  errorPages_.push_back(ErrorPage{status, secureHeaders, text.substr(0, head), text.substr(head)});
  return errorPages_.back();
}

namespace {

// The answer to a failed open of a file to serve: the page of its kind.
std::int32_t OpenFailureStatus(const FileLocation& file) {
  try {
    throw;
  } catch (const FileNotFoundError&) {
    return 404;
  } catch (const DirectoryNotFoundError&) {
    return 404;
  } catch (const FilePermissionError&) {
    return 403;
  } catch (...) {
    if (IsLogCategoryEnabled(MakeRef("debug"))) {
      LogMessage(MakeRef("debug")) << "Error opening " << file.ToText().Ref() << ": " << CurrentExceptionMessage().Ref();
    }
    return 500;
  }
}

// The answer to an open that failed with `error`: a name that is not there
// (the common miss) and a refusal are told from the number alone; any other
// error takes the thrown path, for the same page and debug line.
std::int32_t OpenErrorStatus(int error, const FileLocation& file) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ENAMETOOLONG:
      return 404;
    case EPERM:
    case EACCES:
      return 403;
    default:
      try {
        FileIOError::FromErrno(file, error);
      } catch (...) {
        return OpenFailureStatus(file);
      }
      return 500;
  }
}

}  // namespace

void HTTPResponseSender::SendFile(const std::shared_ptr<HTTPRequestParameters>& request, const FileLocation& file,
                                  bool attachment, bool report, bool secure) {
  // Checked before opening: opening a FIFO for reading would wait for a writer.
  FileStats stats;
  if (FileStats::Query(stats, file) != 0 || !stats.IsRegularFile()) {
    SendErrorPage(request, 404, secure);
    return;
  }
  std::unique_ptr<UnixPlatform::FileReadingPath> path;
  try {
    path = std::make_unique<UnixPlatform::FileReadingPath>(file);
  } catch (...) {
    SendErrorPage(request, OpenFailureStatus(file), secure);
    return;
  }
  SendOpenFile(request, std::move(path), attachment, report, secure);
}

void HTTPResponseSender::SendOpenFile(const std::shared_ptr<HTTPRequestParameters>& request,
                                      std::unique_ptr<UnixPlatform::FileReadingPath> path, bool attachment,
                                      bool report, bool secure) {
  // The open file's own status: the entry may have changed since the name was
  // looked at.
  struct stat status {};
  if (::fstat(path->Descriptor(), &status) != 0 || !S_ISREG(status.st_mode)) {
    SendErrorPage(request, 404, secure);
    return;
  }
  const FileLocation& file = path->Location();
  const auto size = static_cast<std::uint64_t>(status.st_size);
  const FileByteRange asked = ParseRangeHeader(request->headers);
  if (asked.IsUnsatisfiable() && size > 0) {
    HTTPResponse refusal = MakeHTMLErrorResponse(416);
    const std::string whole = "bytes */" + std::to_string(size);
    refusal.headers.Add(MakeRef("Content-Range"), MakeRef(whole));
    SendResponse(request, std::move(refusal), secure);
    return;
  }
  const FileByteRange range = asked.ResolveFor(size);
  DownloadThrottleRequest throttle = ReadDownloadThrottleRequest(request->headers, request->clientAddress);
  // Whole seconds, as the Last-Modified line carries them.
  const TimePoint modified =
      std::min<TimePoint>(static_cast<TimePoint>(status.st_mtim.tv_sec) * 1000000, CurrentTimePoint());
  const std::string& extras = HeadExtras(throttle);
  const bool secureHeaders = configuration_.UseSecureHeaders || secure;
  CopiedUString<UTF8> type;
  if (!attachment && contentTypes_ != nullptr) type = contentTypes_->Lookup(file);
  const std::string& headerLines = FileHeaderLines(secureHeaders, attachment, AsStringView(type.Ref()));
  auto reader = std::make_unique<AsyncHTTPFileReader>(std::move(path), range.first, range.last, modified,
                                                      MakeRef(headerLines), MakeRef(extras), size);
  request->answerStatus.store(static_cast<std::int32_t>(reader->Status()), std::memory_order_relaxed);
  auto job = std::make_unique<HTTPResponseJob>(request, std::move(reader), configuration_, std::move(throttle), report);
  if (report) {
    const CopiedUString<UTF8> name = file.GetName().Text();
    job->SetReportName(name.Ref());
    started_.push_back(ServedFileRecord{request->clientAddress, name});
  }
  AddJob(std::move(job));
}

const std::string& HTTPResponseSender::FileHeaderLines(bool secureHeaders, bool attachment, std::string_view type) {
  constexpr std::size_t KindsKept = 32;
  for (const FileHeaderKind& kind : fileHeaderKinds_) {
    if (kind.secureHeaders == secureHeaders && kind.attachment == attachment && kind.type == type) return kind.lines;
  }
  // Made through a header map as any answer's headers are, so the lines come
  // in the same order. Every file names its type and forbids sniffing: a
  // served file holding HTML must never run as a page of the relay's
  // origin, which is the diagnostics page's origin too.
  HTTPHeaderMap headers;
  headers.Add(MakeRef("Strict-Transport-Security"), MakeRef("max-age=31536000; includeSubDomains"));
  if (secureHeaders) AddSecurityHeaders(headers, true);
  if (!attachment) headers.Add(MakeRef("Content-Type"), MakeRef(type.empty() ? "application/octet-stream" : type));
  if (attachment) {
    headers.Add(MakeRef("Content-Type"), MakeRef("application/octet-stream"));
    headers.Add(MakeRef("Content-Transfer-Encoding"), MakeRef("Binary"));
    headers.Add(MakeRef("Content-Disposition"), MakeRef("attachment"));
  }
  if (!secureHeaders) headers.Add(MakeRef("X-Content-Type-Options"), MakeRef("nosniff"));
  std::string lines;
  AppendHTTPHeaderLines(lines, headers);
  if (fileHeaderKinds_.size() >= KindsKept) {
    fileHeaderScratch_ = std::move(lines);
    return fileHeaderScratch_;
  }
  fileHeaderKinds_.push_back(FileHeaderKind{secureHeaders, attachment, std::string(type), std::move(lines)});
  return fileHeaderKinds_.back().lines;
}

// The served root folder, open (O_PATH) for a second at a time: opening it
// and closing it again cost two of the few system calls a small file takes.
// A folder that was removed is noticed at once, one replaced by another
// within the second.
struct HTTPResponseSender::RootFolder {
  static constexpr std::int64_t KeptNanoseconds = 1'000'000'000;

  explicit RootFolder(const FileLocation& location) : root(location), rootPath(location.ToPathString()) {}

  FileLocation root;
  // The root's path as the system takes it, made once for all its files.
  LocalPathString rootPath;
  int descriptor = -1;
  std::int64_t openedAt = 0;

  ~RootFolder() {
    if (descriptor >= 0) ::close(descriptor);
  }
  bool IsRemoved() const {
    struct stat status {};
    return ::fstat(descriptor, &status) != 0 || status.st_nlink == 0;
  }
  static std::int64_t Now() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
  }
};

int HTTPResponseSender::OpenUnderRoot(UnixPlatform::FileReadingPath& file, const FileLocation& location) {
  const FileLocation& root = configuration_.ServerRootPath;
  const std::int64_t now = RootFolder::Now();
  std::shared_ptr<RootFolder> folder;
  {
    std::lock_guard<std::mutex> hold(rootLock_);
    // Compared as locations: the path text is made only when the folder is
    // opened again.
    if (root_ && (root_->root != root || now - root_->openedAt >= RootFolder::KeptNanoseconds)) root_.reset();
    if (!root_) {
      auto opened = std::make_shared<RootFolder>(root);
      opened->openedAt = now;
      do {
        opened->descriptor = ::open(opened->rootPath.CStr(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      } while (opened->descriptor < 0 && errno == EINTR);
      if (opened->descriptor >= 0) root_ = std::move(opened);
    }
    folder = root_;
  }
  // Without a folder open the plain call opens it and reports why it cannot.
  if (!folder) {
    file.OpenBeneath(root, location);
    return 0;
  }
  // Told by number, not thrown: clients probe for many names that are not
  // there, and an exception per miss would cost several times the lookup.
  const int error = file.TryOpenBeneathFolder(folder->descriptor, folder->rootPath, location);
  if (error == 0 || !folder->IsRemoved()) return error;
  {
    std::lock_guard<std::mutex> hold(rootLock_);
    if (root_ == folder) root_.reset();
  }
  file.OpenBeneath(root, location);
  return 0;
}

MappedPath MapPathUnderRoot(const FileLocation& root, UStringRef<UTF8> path, UStringRef<UTF8> encoding) {
  MappedPath mapped{0, root};
  const bool utf8 =
      EqualsIgnoringASCIICase(encoding, MakeRef("utf-8")) || EqualsIgnoringASCIICase(encoding, MakeRef("utf8"));
  try {
    const std::string_view text = AsStringView(path);
    std::size_t start = 0;
    while (start <= text.size()) {
      std::size_t slash = text.find('/', start);
      if (slash == std::string_view::npos) slash = text.size();
      const std::string_view component = text.substr(start, slash - start);
      start = slash + 1;
      if (component.empty()) continue;
      // Only '%' escapes change a component: one without any is its own
      // decoded form and needs no copy.
      CopiedUString<UTF8> decodedCopy;
      UStringRef<UTF8> decoded = MakeRef(component);
      if (component.find('%') != std::string_view::npos) {
        decodedCopy = URLDecode(decoded);
        decoded = decodedCopy.Ref();
      }
      if (!utf8 && !IsValidUTF8Bytes(UStringRef<Binary8Bit>(decoded.Begin(), decoded.End()))) {
        decodedCopy = URLDecodeAsText(MakeRef(component), encoding);
        decoded = decodedCopy.Ref();
      }
      const std::string_view name = AsStringView(decoded);
      if (name == ".." || name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos) {
        return MappedPath{400, FileLocation()};
      }
      if (name == ".") continue;
      if (!FileLocation::IsSafeFileName(decoded)) return MappedPath{404, FileLocation()};
      mapped.location = FileLocation::Child(mapped.location, decoded);
    }
  } catch (...) {
    return MappedPath{400, FileLocation()};
  }
  return mapped;
}

void HTTPResponseSender::ServeFileUnderRoot(const std::shared_ptr<HTTPRequestParameters>& request,
                                            UStringRef<UTF8> path, UStringRef<UTF8> encoding, bool attachment,
                                            bool secure) {
  const MappedPath mapped = MapPathUnderRoot(configuration_.ServerRootPath, path, encoding);
  if (mapped.status != 0) {
    SendErrorPage(request, mapped.status, secure);
    return;
  }
  std::unique_ptr<UnixPlatform::FileReadingPath> file;
  int error = 0;
  try {
    file = std::make_unique<UnixPlatform::FileReadingPath>();
    error = OpenUnderRoot(*file, mapped.location);
  } catch (...) {
    SendErrorPage(request, OpenFailureStatus(mapped.location), secure);
    return;
  }
  if (error != 0) {
    SendErrorPage(request, OpenErrorStatus(error, mapped.location), secure);
    return;
  }
  SendOpenFile(request, std::move(file), attachment, false, secure);
}

std::uint64_t HTTPResponseSender::RateShare(std::uint32_t kbps) const {
  if (kbps == 0) return 0;
  const std::uint64_t total = static_cast<std::uint64_t>(kbps) * 1024;
  if (jobs_.empty()) return total;
  return std::max<std::uint64_t>(total / jobs_.size(), 1);
}

double HTTPResponseSender::PercentageShare() const {
  const double fraction = configuration_.DynamicThrottlePercentage;
  return jobs_.empty() ? fraction : fraction / static_cast<double>(jobs_.size());
}

std::map<std::string, std::uint32_t> HTTPResponseSender::CountJobsPerGroup() const {
  std::map<std::string, std::uint32_t> groups;
  for (const auto& job : jobs_) {
    if (!job->Throttle().group.IsEmpty()) ++groups[std::string(AsStringView(job->Throttle().group.Ref()))];
  }
  return groups;
}

void HTTPResponseSender::SetJobRates(HTTPResponseJob& job, const std::map<std::string, std::uint32_t>& groups) {
  const bool loopback = job.Request()->clientAddress.IsLoopback();
  job.SetRates(RateShare(configuration_.DynamicThrottleMaxKBPS), RateShare(configuration_.DynamicThrottleMinKBPS),
               loopback ? 0 : RateShare(configuration_.ThrottleKBPS), groups, PercentageShare());
}

namespace {

// Groups are counted only when some client asked for a group.
template <class Jobs>
bool AnyGroup(const Jobs& jobs) {
  for (const auto& job : jobs) {
    if (!job->Throttle().group.IsEmpty()) return true;
  }
  return false;
}

const std::map<std::string, std::uint32_t> NoGroups;

}  // namespace

void HTTPResponseSender::PreparePoll(SocketPoller& poller, std::int64_t now) {
  throttled_ = false;
  throttleWake_ = 0;
  if (jobs_.empty()) return;
  const std::map<std::string, std::uint32_t> groups = AnyGroup(jobs_) ? CountJobsPerGroup() : NoGroups;
  for (const auto& job : jobs_) {
    SetJobRates(*job, groups);
    const bool write = job->WantsToWrite(now);
    if (!write && job->IsPaced() && !job->IsDone() && job->HasBytesLeft()) {
      // Waiting for its throttle only: the server wakes when it may send.
      const std::int64_t wake = job->NextSendTime() - SenderThrottleSlice;
      if (!throttled_ || wake < throttleWake_) throttleWake_ = wake;
      throttled_ = true;
    }
    poller.Set(job->Descriptor(),
               (write ? SocketPoller::Writable : 0) | (job->WantsToRead() ? SocketPoller::Readable : 0));
  }
}

bool HTTPResponseSender::StepJob(HTTPResponseJob& job, bool readable, bool writable, std::int64_t now) {
  if (job.Reclaimed()) {
    // Its connection made way for another address's and was closed then
    // (the server's line tells of it): the answer ended unread.
    if (job.Reports()) failed_.push_back(ServedFileRecord{job.Request()->clientAddress, job.ReportName()});
    return true;
  }
  try {
    if (job.Descriptor() == -1) throw SocketClosedError();
    if (readable && job.WantsToRead()) job.ReadStep(now);
    if (writable) job.WriteStep(now);
    job.CheckWriteTimeOut(now);
    if (!job.IsDone()) return false;
    if (job.Reports()) completed_.push_back(ServedFileRecord{job.Request()->clientAddress, job.ReportName()});
  } catch (...) {
    if (IsLogCategoryEnabled(MakeRef("debug"))) {
      LogMessage(MakeRef("debug")) << "PumpSockets write error with client "
                                   << job.Request()->clientAddress.ToText().Text() << ": "
                                   << CurrentExceptionMessage().Ref();
    }
    if (job.Reports()) failed_.push_back(ServedFileRecord{job.Request()->clientAddress, job.ReportName()});
    job.Request()->socket.Shutdown();
  }
  return true;
}

void HTTPResponseSender::Pump(SocketPoller& poller, std::int64_t now) {
  firstFresh_ = jobs_.end();
  for (auto it = jobs_.begin(); it != jobs_.end();) {
    HTTPResponseJob& job = **it;
    const int fd = job.Descriptor();
    if (StepJob(job, poller.IsReadable(fd), poller.IsWritable(fd), now)) {
      it = jobs_.erase(it);
    } else {
      ++it;
    }
  }
}

void HTTPResponseSender::WriteFreshJobs(std::int64_t now) {
  if (firstFresh_ == jobs_.end()) return;
  const std::map<std::string, std::uint32_t> groups = AnyGroup(jobs_) ? CountJobsPerGroup() : NoGroups;
  for (auto it = firstFresh_; it != jobs_.end();) {
    HTTPResponseJob& job = **it;
    SetJobRates(job, groups);
    // A new connection's socket can nearly always take the first bytes; a
    // full one simply takes nothing and the job waits for the poll.
    if (StepJob(job, false, job.WantsToWrite(now), now)) {
      it = jobs_.erase(it);
    } else {
      ++it;
    }
  }
  firstFresh_ = jobs_.end();
}

void HTTPResponseSender::RunOnServerThread(std::function<void()> step) {
  {
    std::lock_guard<std::mutex> hold(postedLock_);
    posted_.push_back(std::move(step));
  }
  WakeServer();
}

void HTTPResponseSender::RunPostedSteps() {
  std::vector<std::function<void()>> steps;
  {
    std::lock_guard<std::mutex> hold(postedLock_);
    if (posted_.empty()) return;
    steps.swap(posted_);
  }
  for (std::function<void()>& step : steps) {
    try {
      step();
    } catch (...) {
      // A step answers its own failures; one that throws anyway must not
      // end the server's loop.
    }
    step = nullptr;  // lets go of the step's share of its request at once
  }
}

HTTPResponseJob* HTTPResponseSender::TakeReclaimedJobs() { return std::exchange(reclaimed_, nullptr); }

void HTTPResponseSender::DropAllJobs() {
  {
    std::lock_guard<std::mutex> hold(postedLock_);
    posted_.clear();
  }
  reclaimed_ = nullptr;
  // A dropped transfer ends its connection, as a failed one does: the client
  // sees the answer cut short at once rather than waiting for bytes that
  // never come, and never takes a part for the whole.
  for (const std::unique_ptr<HTTPResponseJob>& job : jobs_) {
    if (job->IsDone()) continue;
    if (job->Reports()) failed_.push_back(ServedFileRecord{job->Request()->clientAddress, job->ReportName()});
    job->Request()->socket.Shutdown();
  }
  jobs_.clear();
  firstFresh_ = jobs_.end();
}
