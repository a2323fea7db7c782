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
//
// Lines written inside a timed scope are indented two spaces per nesting
// level of the writing thread (IncreaseLogNesting / DecreaseLogNesting), so
// the log shows how timed operations nest.
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string_view>

#include "foundation/net/IPAddress.h"
#include "foundation/text/UString.h"

// The coded fields of an audit line (names in logging/AuditNames.h) and the
// address of the client the line is about. The relay's own audit lines use
// version 0, priority 2, no user, source 7, label 15, type 6 and no address.
struct LogAuditFields {
  std::int32_t version = 0;
  std::int32_t priority = 2;
  CopiedUString<UTF8> user;
  std::int32_t source = 7;
  std::int32_t label = 15;
  std::int32_t type = 6;
  std::optional<IPAddress> address;  // absent when the caller gave none
};

// Where finished log lines go. Implementations are called from any thread at
// once and must not throw (a throw is swallowed and the line is lost).
class LogSink {
 public:
  virtual ~LogSink() = default;
  // Whether lines of the category are written now.
  virtual bool IsEnabled(UStringRef<UTF8> category) = 0;
  // One finished line, without a line end. `timing` marks the lines of timed scopes.
  virtual void Dispatch(UStringRef<UTF8> category, UStringRef<UTF8> message, bool timing) = 0;
  // One finished audit line; a sink without an audit form writes it as a
  // plain line.
  virtual void DispatchAudit(UStringRef<UTF8> category, const LogAuditFields& fields, UStringRef<UTF8> message) {
    (void)fields;
    Dispatch(category, message, false);
  }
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

// One line whose text is already built, written when its category is
// enabled: the short form of the pattern above.
void LogLine(std::string_view category, UStringRef<UTF8> text);
inline void LogLine(std::string_view category, const std::string& text) { LogLine(category, MakeRef(text)); }

// The calling thread's nesting level: raised on entering a timed scope and
// lowered on leaving it (every lowering follows its own raising).
void IncreaseLogNesting() noexcept;
void DecreaseLogNesting() noexcept;
std::int32_t LogNestingLevel() noexcept;

// Appends the bytes of a text range (nothing when its end lies before its
// beginning); returns the stream for chaining.
std::ostream& WriteTextRange(std::ostream& stream, UStringRef<UTF8> text);

// One log line under construction: text and numbers are appended by stream
// insertion (numbers in plain decimal, whatever the global locale), UTF-8
// ranges and owned texts byte for byte. The text starts with two spaces per
// nesting level of the building thread. The line is handed to the sink when
// the object goes out of scope. Belongs to the thread that built it.
class LogMessage {
 public:
  explicit LogMessage(UStringRef<UTF8> category, bool timing = false);
  explicit LogMessage(std::string_view category, bool timing = false)
      : LogMessage(MakeRef(category), timing) {}
  // An audit line: the category, the coded fields of its record and the
  // client's address, when there is one (copied).
  LogMessage(UStringRef<UTF8> category, std::int32_t version, std::int32_t priority, UStringRef<UTF8> user,
             std::int32_t source, std::int32_t label, std::int32_t type,
             const std::optional<IPAddress>& address = std::nullopt);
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
  void Indent();

  CopiedUString<UTF8> category_;
  bool timing_ = false;
  bool audit_ = false;
  LogAuditFields fields_;
  std::ostringstream stream_;
};
