#include "forwarding/uploads/UploadManager.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>

#include "foundation/text/AsciiText.h"
#include "foundation/streams/ByteStreams.h"
#include "foundation/system/Clock.h"
#include "foundation/errors/Exceptions.h"
#include "http/client/HTTPRequester.h"
#include "http/client/ParentRelayConfiguration.h"
#include "platform/files/FileErrors.h"
#include "platform/files/FileLoop.h"
#include "platform/files/FileOperations.h"
#include "platform/files/FileStats.h"
#include "platform/locations/RootedPath.h"
#include "settings/TypedSettings.h"

namespace {

constexpr const char* ManagerDefaultBufferDirectory = "/var/opt/VLTRelay/UploadManagerData/BufferDir";
constexpr const char* DefaultUploadURL = "/cgi-bin/zodudiveve/postfile.exe";

// How long uploads rest after the parent answered 404 or 405 to the upload
// path, unless the parent host changes first: briefly after one refusal (a
// parent starting up), twice as long after each further one, up to the long
// wait of a parent that has no such path.
constexpr std::int64_t RefusedUploadPathFirstRestMicroseconds = 5LL * 1000000;
constexpr std::int64_t RefusedUploadPathLongestRestMicroseconds = 600LL * 1000000;

// The current manager. Held while a reader copies its parent host and while
// a repoint replaces it, so neither meets a manager being destroyed.
std::recursive_mutex instanceMutex;
UploadManager* currentInstance = nullptr;

std::int64_t WallClockMicroseconds() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string UploadText(UStringRef<UTF8> text) { return std::string(AsStringView(text)); }

std::string NameOf(const FileLocation& location) { return UploadText(location.GetName().Text().Ref()); }

// The first run of decimal digits at or after `from` (0 when none), and the
// position after it.
std::uint64_t FirstNumber(const std::string& text, std::size_t from, std::size_t* after = nullptr) {
  std::size_t at = text.find_first_of("0123456789", from);
  std::uint64_t value = 0;
  if (at != std::string::npos) {
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      const auto digit = static_cast<std::uint64_t>(text[at] - '0');
      // A count too large for 64 bits stays at the largest one.
      value = value > (UINT64_MAX - digit) / 10 ? UINT64_MAX : value * 10 + digit;
      ++at;
    }
  }
  if (after != nullptr) *after = at == std::string::npos ? text.size() : at;
  return value;
}

std::string Trimmed(const std::string& text) {
  const std::size_t first = text.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string::npos) return "";
  const std::size_t last = text.find_last_not_of(" \t\r\n\v\f");
  return text.substr(first, last - first + 1);
}

// One byte range of a file, read with pread so a rewind (a retried transfer)
// starts the range again. A file shorter than the range fails the read; so
// does a stop or pause of the worker, between reads.
class FileRangeReader : public DataReader {
 public:
  FileRangeReader(const FileLocation& location, std::uint64_t start, std::uint64_t length,
                  std::function<void()> interrupt)
      : location_(location), start_(start), length_(length), interrupt_(std::move(interrupt)) {
    fd_ = ::open(location.ToPathString().CStr(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) FileIOError::FromErrno(location, errno);
  }
  ~FileRangeReader() override { ::close(fd_); }
  FileRangeReader(const FileRangeReader&) = delete;
  FileRangeReader& operator=(const FileRangeReader&) = delete;

  void Rewind() override { done_ = 0; }
  bool AtEnd() override { return done_ >= length_; }
  void Read(ByteCursor& cursor) override {
    interrupt_();
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(cursor.Remaining(), length_ - done_));
    if (want == 0) return;
    const ssize_t n = ::pread(fd_, cursor.current, want, static_cast<off_t>(start_ + done_));
    if (n < 0) FileIOError::FromErrno(location_, errno);
    if (n == 0) throw EndOfFileError(location_, 0);
    cursor.current += n;
    done_ += static_cast<std::uint64_t>(n);
  }

 private:
  FileLocation location_;
  std::uint64_t start_;
  std::uint64_t length_;
  std::uint64_t done_ = 0;
  std::function<void()> interrupt_;
  int fd_ = -1;
};

}  // namespace

std::string ParseUploadResult(const std::string& value, UploadResult& result) {
  if (value.size() < 8 || !Ascii::EqualIgnoringCase(MakeRef(std::string_view(value).substr(0, 8)), MakeRef("Success=")))
    return "no success";
  const std::string text = value.substr(8);
  result.received = FirstNumber(text, 0);
  const std::size_t firstComma = text.find(',');
  if (firstComma == std::string::npos) return "Error: invalid result header in server response (first comma not found)";
  std::size_t after = 0;
  result.rate = FirstNumber(text, firstComma + 1, &after);
  const std::size_t secondComma = text.find(',', after);
  if (secondComma == std::string::npos)
    return "Error: invalid result header in server response (second comma not found)";
  result.chunk = static_cast<std::uint32_t>(FirstNumber(text, secondComma + 1));
  return "";
}

UploadManager::UploadManager(UploadManagerLog& log, bool startPaused, Clock clock)
    : BackgroundWorker(startPaused),
      log_(log),
      clock_(std::move(clock)),
      bufferDirectory_(ConfigurationString(2, "VLTRelay", "UploadManager", "BufferDirectory",
                                           UnixPlatform::RootedPath(ManagerDefaultBufferDirectory))
                           .Value()
                           .Ref()),
      uploadURL_(UploadText(ConfigurationString(2, "VLTRelay", "UploadManager", "ParentURL", DefaultUploadURL).Value().Ref())),
      chunkSize_(ConfigurationNumber(2, "VLTRelay", "UploadManager", "ChunkSize", 131072).Value()),
      throttle_(ConfigurationNumber(2, "VLTRelay", "UploadManager", "ThrottleKBPS", 0).Value()),
      cleanupHours_(ConfigurationNumber(2, "VLTRelay", "UploadManager", "CleanupHours", 72).Value()) {
  {
    std::lock_guard<std::recursive_mutex> hold(instanceMutex);
    previous_ = currentInstance;
    currentInstance = this;
  }
  // A new parent set by registration reaches the running manager.
  SetParentHostRepointer(&UploadManager::RepointCurrent);
}

UploadManager::~UploadManager() {
  Stop(30);
  std::lock_guard<std::recursive_mutex> hold(instanceMutex);
  if (currentInstance == this) currentInstance = previous_;
}

bool UploadManager::IsParentURLEmpty() {
  const ConfigurationString url(2, "VLTRelay", "UploadManager", "ParentURL", DefaultUploadURL);
  return url.Value().IsEmpty() || url.Value().Ref().Begin()[0] == 0;
}

bool UploadManager::HasInstance() {
  std::lock_guard<std::recursive_mutex> hold(instanceMutex);
  return currentInstance != nullptr;
}

bool UploadManager::CurrentParentHost(CopiedUString<UTF8>& host) {
  std::lock_guard<std::recursive_mutex> hold(instanceMutex);
  if (currentInstance == nullptr) return false;
  host = currentInstance->GetParentHost();
  return true;
}

bool UploadManager::CurrentChunkAndThrottle(std::uint32_t& chunkSize, std::uint64_t& throttleKBPS) {
  std::lock_guard<std::recursive_mutex> hold(instanceMutex);
  if (currentInstance == nullptr) return false;
  chunkSize = currentInstance->GetChunkSize();
  throttleKBPS = currentInstance->GetThrottleKBPS();
  return true;
}

void UploadManager::RepointCurrent(UStringRef<UTF8> host) {
  std::lock_guard<std::recursive_mutex> hold(instanceMutex);
  if (currentInstance == nullptr) return;
  BackgroundWorkerPause pause(*currentInstance, 30);
  currentInstance->SetParentHost(host);
}

void UploadManager::SetParentHost(UStringRef<UTF8> host) {
  RecursiveLockGuard hold(hostLock_);
  parentHost_ = CopiedUString<UTF8>(host);
}

CopiedUString<UTF8> UploadManager::GetParentHost() const {
  RecursiveLockGuard hold(hostLock_);
  return parentHost_;
}

std::string UploadManager::BuildUploadURL(const std::string& uploadURL, const std::string& parentHost) {
  const bool absolute =
      uploadURL.size() >= 4 && Ascii::EqualIgnoringCase(MakeRef(std::string_view(uploadURL).substr(0, 4)), MakeRef("http"));
  if (absolute) return uploadURL;
  // The parent host is the relay-control server's text as configured, often
  // with a trailing "/": composed, not appended, so the path is the parent's
  // upload path and not "//cgi-bin/...".
  return UploadText(ComposeParentURL(MakeRef(parentHost), MakeRef(uploadURL)).Ref());
}

std::string UploadManager::BuildChunkURL(const std::string& uploadURL, const std::string& parentHost,
                                         const std::string& parameter, const std::string& value, std::uint64_t start,
                                         std::uint64_t end, std::uint64_t size) {
  return BuildUploadURL(uploadURL, parentHost) + "?" + parameter + "=" + value + "&range=" + std::to_string(start) +
         "," + std::to_string(end) + "," + std::to_string(size);
}

void UploadManager::InterruptIfAsked() const {
  if (IsStopRequested() || IsPauseRequested()) throw InterruptWorkException();
}

void UploadManager::NextFile() {
  ++current_;
  position_ = 0;
}

std::int32_t UploadManager::DoWork() {
  const CopiedUString<UTF8> host = GetParentHost();
  if (host.IsEmpty()) return 1000;
  const bool chunk = current_ < uploads_.size();
  const std::string hostText = UploadText(host.Ref());
  if (chunk && !refusedHost_.empty()) {
    // The parent refused the upload path: nothing goes up until the rest
    // ends or the parent host changes (a new host starts from a short rest).
    if (hostText == refusedHost_ && clock_() - refusedAt_ < refusedRest_) return 1000;
    if (hostText != refusedHost_) refusedRest_ = 0;
    refusedHost_.clear();
  }
  try {
    const std::int32_t delay = chunk ? UploadChunk() : BuildFileList();
    passBackoff_ = 0;
    if (chunk) {
      // The parent answered on its upload path: a later refusal is news
      // again, and rests briefly again.
      reportedRefusedURL_.clear();
      refusedRest_ = 0;
    }
    return delay;
  } catch (const InterruptWorkException&) {
    throw;
  } catch (const UnexpectedHTTPResponse& e) {
    // 404 or 405 to the upload path is no fault of the file nor a passing
    // one: the upload path or the parent's address is wrong. Retrying every
    // pass would only fill the log; it is said once, and the file keeps its
    // place.
    if (!chunk || (e.StatusCode() != 404 && e.StatusCode() != 405)) return FailedPass(chunk);
    const std::string url = BuildUploadURL(uploadURL_, hostText);
    log_.LogDebug(MakeRef("Caught exception from UploadChunk: " + UploadText(CurrentExceptionMessage().Ref())));
    refusedHost_ = hostText;
    refusedAt_ = clock_();
    const std::int64_t previousRest = refusedRest_;
    refusedRest_ = std::clamp(refusedRest_ * 2, RefusedUploadPathFirstRestMicroseconds,
                              RefusedUploadPathLongestRestMicroseconds);
    const std::string rest = std::to_string(refusedRest_ / 1000000) + " second(s)";
    // Uploads only rest: the line says for how long, so that it is not read
    // as uploads having ended. The cause is told once; each longer rest
    // after it gets a line of its own, and a rest that stays as it was none.
    if (url != reportedRefusedURL_) {
      log_.LogError(MakeRef("Uploads to the parent relay stopped for " + rest + ": it answered HTTP " +
                            std::to_string(e.StatusCode()) + " to the upload URL " + url +
                            ", check the relay-control server setting and the UploadManager ParentURL setting"));
      reportedRefusedURL_ = url;
    } else if (refusedRest_ != previousRest) {
      log_.LogError(MakeRef("Uploads to the parent relay stopped for " + rest + ": it still answers HTTP " +
                            std::to_string(e.StatusCode()) + " to the upload URL " + url));
    }
    log_.LogDebug(MakeRef("Next try of the upload URL in " + rest));
    return 1000;
  } catch (...) {
    return FailedPass(chunk);
  }
}

std::int32_t UploadManager::FailedPass(bool chunk) {
  const CopiedUString<UTF8> message = CurrentExceptionMessage();
  if (chunk) {
    log_.LogDebug(MakeRef("Caught exception from UploadChunk: " + UploadText(message.Ref())));
    const std::string name = current_ < uploads_.size() ? NameOf(uploads_[current_].location) : "";
    log_.LogError(MakeRef("Error uploading file '" + name + "' at position " + std::to_string(position_)));
    NextFile();
  } else {
    log_.LogDebug(MakeRef("Caught exception from BuildFileList: " + UploadText(message.Ref())));
    uploads_.clear();
    current_ = 0;
    position_ = 0;
    log_.LogError(MakeRef("Error building file list for upload"));
  }
  passBackoff_ = std::clamp<std::uint32_t>(passBackoff_ * 2, 1000, 30000);
  return static_cast<std::int32_t>(passBackoff_);
}

std::int32_t UploadManager::BuildFileList() {
  uploads_.clear();
  current_ = 0;
  position_ = 0;
  const std::int64_t started = clock_();
  try {
    const FileLocation sha1 = FileLocation::Child(bufferDirectory_, MakeRef("sha1"));
    std::vector<FileLocation> expired;
    const std::int64_t now = WallClockMicroseconds();
    const std::int64_t age = static_cast<std::int64_t>(cleanupHours_) * 3600000000LL;
    auto add = [this](const FileStats& stats) {
      uploads_.push_back(Entry{stats.Location(), stats.GetModificationTime(),
                               static_cast<std::uint64_t>(stats.Link().st_size)});
    };
    for (UnixPlatform::FileLoop loop(sha1); loop.HasEntry(); loop.Next()) {
      InterruptIfAsked();
      const FileStats& entry = loop.GetCurrent();
      entry.GetKind();  // FileItemError for an entry that vanished
      const std::string name = NameOf(entry.Location());
      const bool regular = entry.RawKind() == FileStats::kEntry && S_ISREG(entry.Link().st_mode);
      if (!regular) {
        if (name != "Scanner") continue;
        const FileLocation inner = FileLocation::Child(entry.Location(), MakeRef("sha1"));
        for (UnixPlatform::FileLoop scanned(inner); scanned.HasEntry(); scanned.Next()) {
          const FileStats& file = scanned.GetCurrent();
          // Only regular files are read: a link here must not make the relay
          // send a file from elsewhere on the machine.
          if (file.RawKind() != FileStats::kEntry || !S_ISREG(file.Link().st_mode)) continue;
          add(file);
        }
        continue;
      }
      if (!name.empty() && name[0] == '_') {
        if (age < now - entry.GetModificationTime()) expired.push_back(entry.Location());
        continue;
      }
      add(entry);
    }
    for (const FileLocation& file : expired) {
      InterruptIfAsked();
      try {
        DeleteFile(file);
      } catch (const FileIOError&) {
      }
    }
    std::stable_sort(uploads_.begin(), uploads_.end(),
                     [](const Entry& a, const Entry& b) { return a.modified < b.modified; });
  } catch (...) {
    log_.LogDebug(MakeRef("Caught exception in BuildFileList: " + UploadText(CurrentExceptionMessage().Ref())));
    uploads_.clear();
    current_ = 0;
    position_ = 0;
    log_.LogError(MakeRef("Error building file list for upload"));
  }
  const std::int64_t took = (clock_() - started) / 1000;
  const std::int32_t delay = static_cast<std::int32_t>(std::clamp<std::int64_t>(took * 100, 1000, 100000));
  InterruptIfAsked();
  return delay;
}

std::int32_t UploadManager::UploadChunk() {
  if (current_ >= uploads_.size()) return 1000;
  std::uint32_t limit = std::max<std::uint32_t>(chunkSize_, 1024);
  std::uint32_t parentChunk = parentChunkSize_;
  if (parentChunk >= 1 && parentChunk < 1024) parentChunk = 1024;
  if (parentChunk != 0 && parentChunk < limit) limit = parentChunk;
  const bool first = position_ == 0;
  if (first) {
    fileStarted_ = clock_();
    bytesSent_ = 0;
  }
  const Entry entry = uploads_[current_];
  const std::string name = NameOf(entry.location);
  const std::uint64_t size = entry.size;
  if (size == 0) {
    if (WallClockMicroseconds() - entry.modified > 600000000LL) DeleteFile(entry.location);
    NextFile();
    return 1000;
  }
  const std::uint64_t position = static_cast<std::uint64_t>(position_);
  const std::uint64_t length = position < size ? std::min<std::uint64_t>(limit, size - position) : limit;
  if (first) log_.LogDebug(MakeRef("Starting upload of file '" + name + "' of size " + std::to_string(size)));
  bytesSent_ += static_cast<std::int64_t>(length);

  const std::string folder = NameOf(entry.location.Parent());
  const std::string url = BuildChunkURL(uploadURL_, UploadText(GetParentHost().Ref()), folder, name, position,
                                        position + length - 1, size);
  FileRangeReader body(entry.location, position, length, [this] { InterruptIfAsked(); });
  if (requester_ == nullptr) throw UnexpectedHTTPResponse(0, MakeRef("no parent requester"));
  // Any status but 200 throws UnexpectedHTTPResponse: the file is skipped
  // until the next scan.
  const HTTPResponse answer = requester_->PostFromReader(MakeRef(url), body, length, {}, DefaultRequestOptions());
  const std::optional<UStringRef<UTF8>> header = answer.headers.FirstValue(MakeRef("x-vlt-upload-result"));
  const std::string result = header ? UploadText(*header) : std::string();
  const std::string responseBody = UploadText(answer.body.Ref());

  if (!CheckUploadResult(answer.status, result, entry, responseBody)) {
    position_ = 0;
    const std::uint32_t old = chunkBackoff_;
    chunkBackoff_ = std::clamp<std::uint32_t>(chunkBackoff_ * 2, 1000, 30000);
    std::string tail = "', restarting in ";
    if (old == 30000) {
      tail = "', moving to next file in ";
      NextFile();
    }
    log_.LogError(MakeRef("Error uploading file '" + name + tail + std::to_string(chunkBackoff_ / 1000) +
                          " second(s)"));
    return static_cast<std::int32_t>(std::clamp<std::uint32_t>(chunkBackoff_, 100, 100000));
  }
  std::uint64_t rate = 0;
  if (parentRate_ != 0 && parentRate_ < throttle_ * 1024) {
    rate = parentRate_;
  } else if (throttle_ != 0) {
    rate = throttle_ * 1024;
  }
  std::int32_t delay = 100;
  if (rate != 0) {
    const std::int64_t expected =
        static_cast<std::int64_t>(static_cast<std::uint64_t>(bytesSent_) * 1000 / rate) * 1000;
    const std::int64_t elapsed = clock_() - fileStarted_;
    if (expected > elapsed) delay = static_cast<std::int32_t>(std::clamp<std::int64_t>((expected - elapsed) / 1000, 100, 100000));
  }
  if (!first) chunkBackoff_ = 0;
  return delay;
}

bool UploadManager::CheckUploadResult(std::int32_t status, const std::string& result, const Entry& entry,
                                      const std::string& body) {
  if (status != 200) {
    log_.LogDebug(MakeRef("Error: PostHttp function returned HTTP status code " + std::to_string(status)));
    return false;
  }
  UploadResult parsed;
  std::string problem = ParseUploadResult(result, parsed);
  if (problem == "no success") {
    problem = body.size() < 512 ? Trimmed(body) : "";
    if (problem.empty()) problem = "Error: invalid or missing result header in server response";
  }
  if (!problem.empty()) {
    log_.LogDebug(MakeRef(problem));
    return false;
  }
  const std::uint64_t received = parsed.received;
  const std::uint64_t rate = parsed.rate;
  const std::uint32_t chunk = parsed.chunk;
  position_ = static_cast<std::int64_t>(received);
  parentChunkSize_ = chunk;
  parentRate_ = rate;
  if (received == entry.size) {
    log_.LogDebug(MakeRef("Successfully uploaded file '" + UploadText(entry.location.Text().Ref()) + "'"));
    DeleteFile(entry.location);
    NextFile();
  }
  return true;
}
