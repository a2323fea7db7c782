#include "logging/LogFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>
#include <string_view>

#include "encoding/DateTime.h"
#include "encoding/TimeText.h"
#include "foundation/system/Clock.h"
#include "foundation/numbers/Numerals.h"
#include "platform/locations/FileLocation.h"
#include "platform/files/FileRetry.h"
#include "platform/files/FileStats.h"
#include "platform/locations/RootedPath.h"

namespace {

// The current local date-time text, in whole seconds.
std::string LocalTimeStamp() {
  const ZoneOffset zone = LocalZoneOffset();
  const ConstData<31> text = FormatTimePoint(DateTime::Now().ToTimePoint(), zone.seconds, zone.interval);
  return std::string(AsStringView(text.Text()));
}

void AppendLine(std::string& out, const std::string& prefix, UStringRef<UTF8> text) {
  out += prefix;
  out += " - ";
  out += AsStringView(text);
  out += '\n';
}

// One write per composition, so that lines of several writers of standard
// error do not interleave.
void WriteToStandardError(const std::string& bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

LogFileStatusUpdater::LogFileStatusUpdater(UStringRef<UTF8> path, std::uint32_t sizeLimit, std::int32_t rotationLimit)
    : sizeLimit_(sizeLimit), rotationLimit_(rotationLimit > 0 ? static_cast<std::uint32_t>(rotationLimit) : 10) {
  SetPath(path);
}

LogFileStatusUpdater::~LogFileStatusUpdater() {
  ScopedMutexLock hold(mutex_);
  Close();
}

void LogFileStatusUpdater::SetPath(UStringRef<UTF8> path) {
  {
    ScopedMutexLock hold(mutex_);
    try {
      if (!path.IsEmpty() && path.First() == '/') {
        path_.Assign(MakeRef(UnixPlatform::RootedPath(AsStringView(path))));
      } else {
        path_.Assign(path);
      }
    } catch (...) {
      path_.Clear();
    }
  }
  Reopen();
}

void LogFileStatusUpdater::SetSizeLimit(std::uint32_t limit) {
  ScopedMutexLock hold(mutex_);
  sizeLimit_ = limit;
}

void LogFileStatusUpdater::SetRotationLimit(std::int32_t count) {
  ScopedMutexLock hold(mutex_);
  if (count > 0) rotationLimit_ = static_cast<std::uint32_t>(count);
}

void LogFileStatusUpdater::SetRetryInterval(std::int64_t microseconds) {
  ScopedMutexLock hold(mutex_);
  retryInterval_ = microseconds;
  // The next line tries again; later failures wait the new interval.
  openRetryAt_ = 0;
  rollOverRetryAt_ = 0;
}

void LogFileStatusUpdater::RequestReopen() {
  ScopedMutexLock hold(mutex_);
  reopenRequested_ = true;
}

bool LogFileStatusUpdater::ReopenRequested() {
  ScopedMutexLock hold(mutex_);
  return reopenRequested_;
}

CopiedUString<UTF8> LogFileStatusUpdater::Path() {
  ScopedMutexLock hold(mutex_);
  return path_;
}

bool LogFileStatusUpdater::IsOpen() {
  ScopedMutexLock hold(mutex_);
  return file_.IsOpen();
}

void LogFileStatusUpdater::Close() {
  try {
    file_.Close();
  } catch (...) {
    // The descriptor is gone whatever close reported.
  }
  writer_ = FileWriter();
  currentSize_ = 0;
}

void LogFileStatusUpdater::Reopen() {
  ScopedMutexLock hold(mutex_);
  if (file_.IsOpen()) Close();
  openRetryAt_ = 0;
  rollOverRetryAt_ = 0;
  if (!path_.IsEmpty()) Open();
  reopenRequested_ = false;
}

void LogFileStatusUpdater::Open() {
  try {
    file_.OpenForAppend(FileLocation(path_.Ref()));
    // Another process may log into the same file (a second relay reporting
    // that it must leave): every write goes to the file's current end, so
    // neither overwrites the other's lines.
    const int flags = ::fcntl(file_.Descriptor(), F_GETFL);
    if (flags >= 0) ::fcntl(file_.Descriptor(), F_SETFL, flags | O_APPEND);
    // The size counts in 64 bits: a file already past its limit (even past
    // 4 GiB) is rolled over at the next line.
    currentSize_ = file_.GetSize();
    writer_.Init(file_, currentSize_);
  } catch (...) {
    Close();
    openRetryAt_ = MonotonicMicroseconds() + retryInterval_;
  }
}

void LogFileStatusUpdater::RetryOpenIfDue() {
  if (file_.IsOpen() || path_.IsEmpty()) return;
  if (MonotonicMicroseconds() < openRetryAt_) return;
  Open();
}

void LogFileStatusUpdater::Append(const std::string& bytes) {
  const auto* begin = reinterpret_cast<const std::uint8_t*>(bytes.data());
  try {
    writer_.Receive(begin, begin + bytes.size());
  } catch (...) {
    // What reached the file counts; the rest of the batch is lost.
    currentSize_ = writer_.GetPosition();
    throw;
  }
  currentSize_ = writer_.GetPosition();
  file_.Sync();
}

CopiedUString<UTF8> LogFileStatusUpdater::NumberedPath(std::uint64_t number) const {
  CopiedUString<UTF8> path(path_.Ref());
  path.AppendText(MakeRef("_"));
  const ConstData<20> digits = UnsignedNumeral64(number, 1);
  path.AppendText(digits.Text());
  return path;
}

void LogFileStatusUpdater::RollOverIfDue() {
  if (!file_.IsOpen() || sizeLimit_ == 0 || currentSize_ < sizeLimit_) return;
  if (MonotonicMicroseconds() < rollOverRetryAt_) return;
  RollOver();
}

std::uint64_t LogFileStatusUpdater::NumberToContinueWith() const {
  // Modification times to the nanosecond: several roll-overs often happen
  // within one second, and whole seconds would make their files look equally
  // old, so a newer file could be replaced while an older one stays.
  std::vector<std::pair<std::int64_t, std::int64_t>> times;
  for (std::uint64_t c = 0; c < rotationLimit_; ++c) {
    FileStats candidate;
    FileStats::Query(candidate, FileLocation(NumberedPath(c).Ref()));
    if (!candidate.Exists()) return c;
    const struct timespec& t = candidate.Target().st_mtim;
    times.emplace_back(static_cast<std::int64_t>(t.tv_sec), static_cast<std::int64_t>(t.tv_nsec));
  }
  const auto oldest = *std::min_element(times.begin(), times.end());
  // Files that still look equally old (a coarse file system clock) were
  // written in the order of their numbers, cyclically: the first of such a
  // run is the one whose predecessor is newer.
  const std::size_t n = times.size();
  for (std::size_t c = 0; c < n; ++c) {
    if (times[c] == oldest && times[(c + n - 1) % n] != oldest) return c;
  }
  return 0;
}

void LogFileStatusUpdater::RollOver() {
  const std::uint64_t counterBefore = rollOverCounter_;
  try {
    Close();
    const std::uint64_t k = rollOverCounter_++;
    std::uint64_t number = k % rotationLimit_;
    if (rollOverCounter_ == 1 && Exists(FileLocation(NumberedPath(0).Ref()))) {
      // The first roll-over of the process continues the cycle of earlier
      // runs: the lowest free number, else the oldest file.
      const std::uint64_t choice = NumberToContinueWith();
      number = choice;
      rollOverCounter_ = choice + 1;
    }
    const FileLocation target(NumberedPath(number).Ref());
    const FileLocation current(path_.Ref());
    ForceNonexistenceWithRetry(target);
    ForceMoveFileWithRetry(current, target);
  } catch (...) {
    // The old file stays where it is and takes the lines until the next
    // attempt; the numbering resumes where it was.
    rollOverCounter_ = counterBefore;
    rollOverRetryAt_ = MonotonicMicroseconds() + retryInterval_;
  }
  Open();
}

void LogFileStatusUpdater::Flush(std::string& pending) {
  if (pending.empty()) return;
  if (!file_.IsOpen()) {
    WriteToStandardError(pending);
  } else {
    try {
      Append(pending);
    } catch (...) {
      // A failed write or synchronisation loses these lines; the file stays
      // open for the next ones.
    }
    RollOverIfDue();
  }
  pending.clear();
}

void LogFileStatusUpdater::WriteComposed(const std::string& prefix, const CopiedUString<UTF8>* lines,
                                         std::size_t count) {
  ScopedMutexLock hold(mutex_);
  if (reopenRequested_) Reopen();
  RetryOpenIfDue();
  std::string pending;
  for (std::size_t i = 0; i < count; ++i) {
    AppendLine(pending, prefix, lines[i].Ref());
    // A line that takes the file to its limit is the last one of that file.
    if (file_.IsOpen() && sizeLimit_ != 0 && currentSize_ + pending.size() >= sizeLimit_ &&
        MonotonicMicroseconds() >= rollOverRetryAt_) {
      Flush(pending);
    }
  }
  Flush(pending);
}

void LogFileStatusUpdater::WriteLines(const std::vector<CopiedUString<UTF8>>& lines) noexcept {
  try {
    WriteComposed(LocalTimeStamp(), lines.data(), lines.size());
  } catch (...) {
  }
}

void LogFileStatusUpdater::WriteLine(UStringRef<UTF8> text) noexcept {
  try {
    const CopiedUString<UTF8> line(text);
    WriteComposed(LocalTimeStamp(), &line, 1);
  } catch (...) {
  }
}

void LogFileStatusUpdater::WriteStatus(UStringRef<UTF8> text) noexcept {
  try {
    const CopiedUString<UTF8> line(text);
    WriteComposed("STATUS:" + LocalTimeStamp(), &line, 1);
  } catch (...) {
  }
}
