#pragma once
// The log manager: the one switchboard between the code that logs and the
// writers that put lines somewhere.
//
// Producers on any thread ask whether a category is enabled and hand over
// finished lines (foundation/errors/LogSeam.h); once started, the manager is the
// seam's sink. It keeps a routing table saying, for every category asked
// about, which writers accept it, and for every queueing writer the lines
// already formatted for it. A thread of its own, "Logging", writes the queued
// lines about once a second and then asks the writers again, so a change of
// the logging settings takes effect within about a second.
//
//   LogFileStatusUpdater file(MakeRef(""), 0, 10);
//   file.SetPath(...);
//   StartLogging();
//   LogFileStatusUpdaterLogWriter writer(file, false);
//   LogManager::Instance().AddWriter(&writer);
//   ...
//   LogManager::Instance().RemoveWriter(&writer);   // writes what is queued for it
//   StopLogging();
//
// Locks. Three locks, always taken in this order:
//   - the acceptance gate serialises the writers' acceptance tests (which may
//     read settings from disk) and changes of the writer set;
//   - the writing gate serialises the writers' WriteLines calls (disk);
//   - the table lock guards the tables and is held only for table work and
//     for formatting a line.
// A producer takes only the table lock (and, for a category it asks about for
// the first time, the acceptance gate), so no producer waits for the disk.
// Formatting runs on the producing thread, so a writer that puts the thread's
// name into its text gets the producer's name.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/errors/LogSeam.h"
#include "foundation/text/UString.h"
#include "platform/threads/Event.h"
#include "platform/threads/Locks.h"
#include "platform/threads/Thread.h"

// A destination of log lines. The manager holds pointers and never owns its
// writers. It calls IsEnabled under the acceptance gate, the formatting
// operations (and WriteLine) under its table lock, and WriteLines under the
// writing gate, so calls of one kind never overlap; a writer must not call
// back into the manager from them.
class LogWriter {
 public:
  virtual ~LogWriter() = default;
  // Whether this writer wants lines of the category. May throw; the manager
  // then counts it as not accepting the category this time.
  virtual bool IsEnabled(UStringRef<UTF8> category) = 0;
  // The text this writer keeps for a plain line.
  virtual CopiedUString<UTF8> FormatLine(UStringRef<UTF8> category, UStringRef<UTF8> message) = 0;
  // The same for a line of a timed scope; the flag is ignored by default.
  virtual CopiedUString<UTF8> FormatLine(UStringRef<UTF8> category, UStringRef<UTF8> message, bool timing) {
    (void)timing;
    return FormatLine(category, message);
  }
  // The text this writer keeps for an audit line.
  virtual CopiedUString<UTF8> FormatAuditLine(UStringRef<UTF8> category, const LogAuditFields& fields,
                                              UStringRef<UTF8> message) {
    (void)category;
    (void)fields;
    (void)message;
    return CopiedUString<UTF8>(MakeRef("Not implemented ... "));
  }
  // Writes formatted lines in order.
  virtual void WriteLines(const std::vector<CopiedUString<UTF8>>& lines) = 0;
  // Writes one line at once, for a writer that WritesImmediately. It runs on
  // the producer's thread under the table lock, so it must be quick.
  virtual void WriteLine(UStringRef<UTF8> text) { (void)text; }
  // False: lines are queued and written by the "Logging" thread.
  virtual bool WritesImmediately() { return false; }
};

class LogManager : public Callable<void (*)()> {
 public:
  // One pass a second.
  static constexpr std::int64_t DefaultIntervalMicroseconds = 1000000;

  // The process-wide manager, made on first use. It is never destroyed, so
  // lines written while the process ends still find it.
  static LogManager& Instance();

  // A manager of its own (tests give a long interval and drive the passes
  // with WritePending and RebuildRouting).
  explicit LogManager(std::int64_t intervalMicroseconds = DefaultIntervalMicroseconds);
  // Stops the thread when it runs; lines still queued are dropped.
  ~LogManager() override;
  LogManager(const LogManager&) = delete;
  LogManager& operator=(const LogManager&) = delete;

  // Starts the "Logging" thread and makes this manager the sink of every
  // log line. ThreadError when the thread cannot be started (nothing changes
  // then). A second Start while running does nothing.
  void Start();
  // Stops the thread after its last pass has written what was queued, and
  // gives the log lines back to the sink that had them before Start.
  void Stop();

  // Registers a writer (again: no change) and asks it about every category.
  void AddWriter(LogWriter* writer);
  // Unregisters the writer and writes the lines queued for it before it
  // returns; the caller may destroy the writer afterwards. Null, or a writer
  // that was never added, changes nothing.
  void RemoveWriter(LogWriter* writer);

  // Whether any writer accepts the category; false while the manager is not
  // running. A category asked about for the first time is put to every writer
  // at once.
  bool IsEnabled(UStringRef<UTF8> category);
  // Formats the line for every writer that accepted the category at the last
  // routing, queues it (or writes it, for a writer that writes immediately).
  // Answers whether any writer took it. A category never asked about reaches
  // no writer. Never throws.
  bool Dispatch(UStringRef<UTF8> category, UStringRef<UTF8> message, bool timing) noexcept;
  bool DispatchAudit(UStringRef<UTF8> category, const LogAuditFields& fields, UStringRef<UTF8> message) noexcept;

  // Writes every queued line, writer by writer in address order. A writer
  // that throws loses its batch; the others still get theirs.
  void WritePending() noexcept;
  // Asks every writer again about every known category.
  void RebuildRouting() noexcept;

  bool IsRunning() const;

  // The "Logging" thread: a pass every interval until Stop, then a last write.
  void Run() override;

 private:
  using Lines = std::vector<CopiedUString<UTF8>>;
  using WriterList = std::vector<LogWriter*>;

  template <class Format>
  bool DispatchFormatted(UStringRef<UTF8> category, Format&& format) noexcept;
  // The writers of `writers` that accept the category; the acceptance gate is held.
  static WriterList AcceptingWriters(const std::set<LogWriter*>& writers, UStringRef<UTF8> category);

  const std::int64_t interval_;

  RecursiveLock acceptGate_;
  RecursiveLock writeGate_;
  RecursiveLock tableLock_;
  // Guarded by tableLock_:
  std::set<LogWriter*> writers_;                          // ordered by address
  std::set<std::string, std::less<>> knownCategories_;    // every category ever asked about
  std::map<std::string, WriterList, std::less<>> routing_;
  std::map<LogWriter*, Lines> pending_;
  bool running_ = false;
  // Moved to a value no manager had before whenever the table lock's holder
  // changes what IsEnabled answers (the routing, the known categories,
  // running_). A thread keeps its answers while the value stays: the
  // question is asked on every request, and the locked look-up costs more
  // than the request's own work.
  std::atomic<std::uint64_t> tableVersion_;
  void TableChanged();  // tableLock_ held

  Event stop_;             // signalled while the thread should not run
  RecursiveLock runLock_;  // serialises Start and Stop
  Thread thread_;          // guarded by runLock_
  std::shared_ptr<LogSink> previousSink_;  // guarded by runLock_
};

// Start and Stop of the process-wide manager.
void StartLogging();
void StopLogging();
