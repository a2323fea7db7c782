#pragma once
// Log lines from code below the logging subsystem.
//
// Every log line follows one pattern: ask whether the category is enabled,
// and only then build the line in a LogMessage and let it go out of scope;
// its destructor hands the finished text to the current LogSink.
//
//   if (IsLogCategoryEnabled(MakeRef("debug"))) {
//     LogMessage(MakeRef("debug")) << "Unable to delete " << name;
//   }
//
// Until the log manager installs itself with InstallLogSink, a default sink
// writes "critical" lines to standard error and drops every other category.
// Logging never throws into its caller: a failing sink loses the line.
#include <concepts>
#include <memory>
#include <sstream>
#include <string_view>

#include "foundation/UString.h"

// Where finished log lines go. Implementations are called from any thread at
// once and must not throw (a throw is swallowed and the line is lost).
class LogSink {
 public:
  virtual ~LogSink() = default;
  // Whether lines of the category are written now.
  virtual bool IsEnabled(UStringRef<UTF8> category) = 0;
  // One finished line, without a line end. `timing` marks the lines of timed scopes.
  virtual void Dispatch(UStringRef<UTF8> category, UStringRef<UTF8> message, bool timing) = 0;
};

// Makes `sink` the receiver of every log line from now on and returns the
// previous one; null restores the default standard-error sink. Safe while
// other threads log: a line being handed over keeps its sink alive.
std::shared_ptr<LogSink> InstallLogSink(std::shared_ptr<LogSink> sink);

// True when lines of the category are written; "critical" always is.
bool IsLogCategoryEnabled(UStringRef<UTF8> category) noexcept;
inline bool IsLogCategoryEnabled(std::string_view category) noexcept {
  return IsLogCategoryEnabled(MakeRef(category));
}

// One log line under construction: text and numbers are appended by stream
// insertion (numbers in plain decimal, whatever the global locale), UTF-8
// ranges and owned texts byte for byte. The line is handed to the sink when
// the object goes out of scope. Belongs to the thread that built it.
class LogMessage {
 public:
  explicit LogMessage(UStringRef<UTF8> category, bool timing = false);
  explicit LogMessage(std::string_view category, bool timing = false)
      : LogMessage(MakeRef(category), timing) {}
  ~LogMessage();
  LogMessage(const LogMessage&) = delete;
  LogMessage& operator=(const LogMessage&) = delete;

  // A null text appends nothing (the rest of the line is still written).
  LogMessage& operator<<(const char* text);
  LogMessage& operator<<(UStringRef<UTF8> text);
  template <class T>
    requires(!std::convertible_to<const T&, UStringRef<UTF8>> && !std::convertible_to<const T&, const char*>)
  LogMessage& operator<<(const T& value) {
    stream_ << value;
    return *this;
  }

  std::ostream& Stream() { return stream_; }

 private:
  CopiedUString<UTF8> category_;
  bool timing_;
  std::ostringstream stream_;
};
