#include "foundation/errors/LogSeam.h"

#include <unistd.h>

#include <mutex>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <cstring>
#include <locale>
#include <string>

namespace {

const UStringRef<UTF8> kCritical = MakeRef("critical");

bool SameBytes(UStringRef<UTF8> a, UStringRef<UTF8> b) {
  return a.Length() == b.Length() && (a.Length() == 0 || std::memcmp(a.Begin(), b.Begin(), a.Length()) == 0);
}

// The local date-time at the head of a line, in the form the log file uses
// ("Thu, 01 Jan 1970 00:00:00 +0000"). The date-time texts of the encoding
// library sit above this layer, so the few lines are repeated here.
std::string LocalStamp() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t now = std::time(nullptr);
  std::tm t{};
  if (::localtime_r(&now, &t) == nullptr) ::gmtime_r(&now, &t);
  const long offset = t.tm_gmtoff;
  const long minutes = (offset < 0 ? -offset : offset) / 60;
  char text[64];  // room for any value the compiler cannot rule out
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld", kDays[t.tm_wday % 7], t.tm_mday,
                kMonths[t.tm_mon % 12], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec, offset < 0 ? '-' : '+',
                minutes / 60, minutes % 60);
  return text;
}

// Before the log manager starts, and for critical lines that no log writer
// takes, failures must still be visible somewhere: critical lines go to
// standard error in the log file's form, "{time} - {message}", one write per
// line so that lines of concurrent threads do not interleave.
class StandardErrorLogSink final : public LogSink {
 public:
  bool IsEnabled(UStringRef<UTF8> category) override { return SameBytes(category, kCritical); }
  void Dispatch(UStringRef<UTF8> category, UStringRef<UTF8> message, bool) override {
    if (!IsEnabled(category)) return;
    std::string line = LocalStamp();
    line += " - ";
    line += AsStringView(message);
    line.push_back('\n');
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
      ssize_t n = ::write(STDERR_FILENO, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }
};

// The current sink. A caller copies the pointer under the mutex and calls
// the sink outside it, so a sink replaced meanwhile lives until its last line
// is handed over, and a slow sink never blocks the replacement.
class SinkSlot {
 public:
  std::shared_ptr<LogSink> Get() {
    std::lock_guard<std::mutex> hold(mutex_);
    return sink_;
  }
  std::shared_ptr<LogSink> Exchange(std::shared_ptr<LogSink> sink) {
    std::lock_guard<std::mutex> hold(mutex_);
    sink_.swap(sink);
    return sink;
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<LogSink> sink_ = std::make_shared<StandardErrorLogSink>();  // guarded by mutex_
};

// Never destroyed: lines may still be written from static destructors and
// from threads that outlive main.
SinkSlot& CurrentSink() {
  static auto* slot = new SinkSlot;
  return *slot;
}

}  // namespace

std::shared_ptr<LogSink> InstallLogSink(std::shared_ptr<LogSink> sink) {
  if (!sink) sink = std::make_shared<StandardErrorLogSink>();
  return CurrentSink().Exchange(std::move(sink));
}

bool IsLogCategoryEnabled(UStringRef<UTF8> category) noexcept {
  if (SameBytes(category, kCritical)) return true;
  try {
    std::shared_ptr<LogSink> sink = CurrentSink().Get();
    return sink->IsEnabled(category);
  } catch (...) {
    return false;
  }
}

namespace {

thread_local std::int32_t NestingLevel = 0;

// Indentation up to 128 levels comes from this run without allocating.
constexpr std::size_t IndentRunLength = 256;
const std::string& IndentRun() {
  static const std::string run(IndentRunLength, ' ');
  return run;
}

}  // namespace

void IncreaseLogNesting() noexcept { ++NestingLevel; }
void DecreaseLogNesting() noexcept {
  if (NestingLevel > 0) --NestingLevel;
}
std::int32_t LogNestingLevel() noexcept { return NestingLevel; }

std::ostream& WriteTextRange(std::ostream& stream, UStringRef<UTF8> text) {
  if (!text.IsEmpty()) stream.write(reinterpret_cast<const char*>(text.Begin()), static_cast<std::streamsize>(text.Length()));
  return stream;
}

LogMessage::LogMessage(UStringRef<UTF8> category, bool timing) : category_(category), timing_(timing) {
  // Numbers are written in plain decimal, never with the grouping of a
  // user's locale that someone may have made the global C++ locale.
  stream_.imbue(std::locale::classic());
  Indent();
}

LogMessage::LogMessage(UStringRef<UTF8> category, std::int32_t version, std::int32_t priority, UStringRef<UTF8> user,
                       std::int32_t source, std::int32_t label, std::int32_t type,
                       const std::optional<IPAddress>& address)
    : category_(category), audit_(true) {
  fields_.version = version;
  fields_.priority = priority;
  fields_.user = user;
  fields_.source = source;
  fields_.label = label;
  fields_.type = type;
  fields_.address = address;
  stream_.imbue(std::locale::classic());
  Indent();
}

void LogMessage::Indent() {
  const std::int32_t level = NestingLevel;
  if (level <= 0) return;
  const std::size_t spaces = 2 * static_cast<std::size_t>(level);
  if (spaces <= IndentRunLength) {
    stream_.write(IndentRun().data(), static_cast<std::streamsize>(spaces));
  } else {
    stream_ << std::string(spaces, ' ');
  }
}

LogMessage::~LogMessage() {
  try {
    std::string text = std::move(stream_).str();
    std::shared_ptr<LogSink> sink = CurrentSink().Get();
    if (audit_) {
      sink->DispatchAudit(category_.Ref(), fields_, MakeRef(text));
    } else {
      sink->Dispatch(category_.Ref(), MakeRef(text), timing_);
    }
  } catch (...) {
    // A line that cannot be handed over is lost; the caller goes on.
  }
}

LogMessage& LogMessage::operator<<(const char* text) {
  if (text != nullptr) stream_ << text;
  return *this;
}

LogMessage& LogMessage::operator<<(UStringRef<UTF8> text) {
  WriteTextRange(stream_, text);
  return *this;
}

void LogLine(std::string_view category, UStringRef<UTF8> text) {
  if (IsLogCategoryEnabled(category)) LogMessage(MakeRef(category)) << text;
}
