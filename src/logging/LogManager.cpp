#include "logging/LogManager.h"

#include <cstring>
#include <string_view>
#include <utility>

namespace {

constexpr std::string_view Critical = "critical";

// The seam's sink while a manager runs. The seam answers for "critical"
// without asking, so the manager is asked here before such a line is handed
// over. A "critical" line that no writer takes (no writer is registered yet,
// or any more) still goes to the sink that had the lines before, so failures
// are never silently lost.
class ManagerSink final : public LogSink {
 public:
  ManagerSink(LogManager& manager, std::shared_ptr<LogSink> fallback)
      : manager_(manager), fallback_(std::move(fallback)) {}

  bool IsEnabled(UStringRef<UTF8> category) override { return manager_.IsEnabled(category); }
  void Dispatch(UStringRef<UTF8> category, UStringRef<UTF8> message, bool timing) override {
    const bool critical = IsCritical(category);
    if (!manager_.Dispatch(category, message, timing) && critical && fallback_) {
      fallback_->Dispatch(category, message, timing);
    }
  }
  void DispatchAudit(UStringRef<UTF8> category, const LogAuditFields& fields, UStringRef<UTF8> message) override {
    const bool critical = IsCritical(category);
    if (!manager_.DispatchAudit(category, fields, message) && critical && fallback_) {
      fallback_->DispatchAudit(category, fields, message);
    }
  }

 private:
  bool IsCritical(UStringRef<UTF8> category) {
    if (AsStringView(category) != Critical) return false;
    manager_.IsEnabled(category);  // routes the category on its first line
    return true;
  }

  LogManager& manager_;
  std::shared_ptr<LogSink> fallback_;
};

// Table versions of every manager of the process: one never comes back, so
// an answer remembered from a manager that is gone matches no other.
std::atomic<std::uint64_t> lastTableVersion{0};

std::uint64_t NewTableVersion() { return lastTableVersion.fetch_add(1, std::memory_order_relaxed) + 1; }

// The answers a thread got last, each with the table version it was given
// at. Plain bytes, so that nothing is destroyed at the thread's end, when
// other destructors may still log.
struct RememberedAnswer {
  static constexpr std::size_t MaxName = 30;
  std::uint64_t version = 0;
  std::uint8_t length = 0;
  char name[MaxName] = {};
  bool enabled = false;
  bool Matches(std::uint64_t current, std::string_view category) const {
    return version == current && category.size() == length && std::memcmp(name, category.data(), length) == 0;
  }
};
constexpr std::size_t RememberedAnswers = 4;
thread_local RememberedAnswer remembered[RememberedAnswers];
thread_local std::size_t nextRemembered = 0;

// Answers given under the table lock at `version`; a longer name is not kept.
bool Remember(std::uint64_t version, std::string_view category, bool enabled) {
  if (category.size() > RememberedAnswer::MaxName) return enabled;
  RememberedAnswer& slot = remembered[nextRemembered];
  nextRemembered = (nextRemembered + 1) % RememberedAnswers;
  slot.version = version;
  slot.length = static_cast<std::uint8_t>(category.size());
  std::memcpy(slot.name, category.data(), category.size());
  slot.enabled = enabled;
  return enabled;
}

}  // namespace

LogManager& LogManager::Instance() {
  static LogManager* manager = new LogManager;
  return *manager;
}

LogManager::LogManager(std::int64_t intervalMicroseconds)
    : interval_(intervalMicroseconds), tableVersion_(NewTableVersion()) {
  // Not running until started.
  stop_.Signal();
}

LogManager::~LogManager() {
  try {
    Stop();
  } catch (...) {
    // The thread could not be joined; nothing more can be done here.
  }
}

void LogManager::Start() {
  RecursiveLockGuard run(runLock_);
  if (!thread_.IsEmpty()) return;
  stop_.Reset();
  {
    RecursiveLockGuard table(tableLock_);
    running_ = true;
    TableChanged();
  }
  try {
    thread_ = Thread(*this);
  } catch (...) {
    stop_.Signal();
    RecursiveLockGuard table(tableLock_);
    running_ = false;
    TableChanged();
    throw;
  }
  previousSink_ = InstallLogSink(nullptr);
  InstallLogSink(std::make_shared<ManagerSink>(*this, previousSink_));
}

void LogManager::Stop() {
  RecursiveLockGuard run(runLock_);
  if (thread_.IsEmpty()) return;
  {
    RecursiveLockGuard table(tableLock_);
    running_ = false;
    TableChanged();
  }
  stop_.Signal();
  // Lines stop coming here before the thread's last pass.
  InstallLogSink(std::exchange(previousSink_, nullptr));
  Thread thread = std::exchange(thread_, Thread());
  thread.Join();
}

bool LogManager::IsRunning() const {
  RecursiveLockGuard table(const_cast<RecursiveLock&>(tableLock_));
  return running_;
}

void StartLogging() { LogManager::Instance().Start(); }
void StopLogging() { LogManager::Instance().Stop(); }

LogManager::WriterList LogManager::AcceptingWriters(const std::set<LogWriter*>& writers, UStringRef<UTF8> category) {
  WriterList accepting;
  for (LogWriter* writer : writers) {
    bool accepts = false;
    try {
      accepts = writer->IsEnabled(category);
    } catch (...) {
      accepts = false;
    }
    if (accepts) accepting.push_back(writer);
  }
  return accepting;
}

void LogManager::AddWriter(LogWriter* writer) {
  if (writer == nullptr) return;
  {
    RecursiveLockGuard gate(acceptGate_);
    RecursiveLockGuard table(tableLock_);
    if (!writers_.insert(writer).second) return;
  }
  RebuildRouting();
}

void LogManager::RemoveWriter(LogWriter* writer) {
  if (writer == nullptr) return;
  RecursiveLockGuard gate(acceptGate_);
  RecursiveLockGuard writing(writeGate_);
  Lines queued;
  {
    RecursiveLockGuard table(tableLock_);
    if (writers_.erase(writer) == 0) return;
    for (auto& [category, list] : routing_) std::erase(list, writer);
    TableChanged();
    auto it = pending_.find(writer);
    if (it != pending_.end()) {
      queued = std::move(it->second);
      pending_.erase(it);
    }
  }
  if (queued.empty()) return;
  try {
    writer->WriteLines(queued);
  } catch (...) {
    // The writer could not write its last lines; they are lost.
  }
}

void LogManager::TableChanged() { tableVersion_.store(NewTableVersion(), std::memory_order_release); }

bool LogManager::IsEnabled(UStringRef<UTF8> category) {
  const std::string_view name = AsStringView(category);
  const std::uint64_t version = tableVersion_.load(std::memory_order_acquire);
  for (const RememberedAnswer& answer : remembered) {
    if (answer.Matches(version, name)) return answer.enabled;
  }
  {
    RecursiveLockGuard table(tableLock_);
    const std::uint64_t now = tableVersion_.load(std::memory_order_relaxed);
    if (!running_) return Remember(now, name, false);
    if (knownCategories_.contains(name)) {
      auto it = routing_.find(name);
      return Remember(now, name, it != routing_.end() && !it->second.empty());
    }
  }
  // First question about this category: ask the writers now. The gate keeps
  // the writer set as it is while they answer.
  RecursiveLockGuard gate(acceptGate_);
  std::set<LogWriter*> writers;
  {
    RecursiveLockGuard table(tableLock_);
    if (knownCategories_.contains(name)) {
      auto it = routing_.find(name);
      return it != routing_.end() && !it->second.empty();
    }
    writers = writers_;
  }
  WriterList accepting = AcceptingWriters(writers, category);
  const bool enabled = !accepting.empty();
  RecursiveLockGuard table(tableLock_);
  knownCategories_.emplace(name);
  routing_.insert_or_assign(std::string(name), std::move(accepting));
  TableChanged();
  return enabled && running_;
}

void LogManager::RebuildRouting() noexcept {
  try {
    RecursiveLockGuard gate(acceptGate_);
    std::set<LogWriter*> writers;
    std::vector<std::string> categories;
    {
      RecursiveLockGuard table(tableLock_);
      writers = writers_;
      categories.assign(knownCategories_.begin(), knownCategories_.end());
    }
    std::map<std::string, WriterList, std::less<>> routing;
    for (const std::string& category : categories) {
      routing.emplace(category, AcceptingWriters(writers, MakeRef(category)));
    }
    RecursiveLockGuard table(tableLock_);
    routing_.swap(routing);
    TableChanged();
  } catch (...) {
    // Out of memory: the previous routing stays.
  }
}

template <class Format>
bool LogManager::DispatchFormatted(UStringRef<UTF8> category, Format&& format) noexcept {
  bool taken = false;
  try {
    RecursiveLockGuard table(tableLock_);
    auto it = routing_.find(AsStringView(category));
    if (it == routing_.end()) return false;
    for (LogWriter* writer : it->second) {
      try {
        CopiedUString<UTF8> text = format(*writer);
        if (writer->WritesImmediately()) {
          writer->WriteLine(text.Ref());
        } else {
          pending_[writer].push_back(std::move(text));
        }
        taken = true;
      } catch (...) {
        // This writer loses the line; the others still get it.
      }
    }
  } catch (...) {
    // The lock could not be taken; the line is lost.
  }
  return taken;
}

bool LogManager::Dispatch(UStringRef<UTF8> category, UStringRef<UTF8> message, bool timing) noexcept {
  return DispatchFormatted(category,
                           [&](LogWriter& writer) { return writer.FormatLine(category, message, timing); });
}

bool LogManager::DispatchAudit(UStringRef<UTF8> category, const LogAuditFields& fields,
                               UStringRef<UTF8> message) noexcept {
  return DispatchFormatted(category,
                           [&](LogWriter& writer) { return writer.FormatAuditLine(category, fields, message); });
}

void LogManager::WritePending() noexcept {
  try {
    RecursiveLockGuard writing(writeGate_);
    std::map<LogWriter*, Lines> batch;
    {
      RecursiveLockGuard table(tableLock_);
      batch.swap(pending_);
    }
    // The table lock is free again: producers go on queueing while the
    // batch reaches the disk.
    for (auto& [writer, lines] : batch) {
      try {
        writer->WriteLines(lines);
      } catch (...) {
        // This writer's batch is lost; the next one is written normally.
      }
    }
  } catch (...) {
    // The gate could not be taken; the lines wait for the next pass.
  }
}

void LogManager::Run() {
  try {
    SetCurrentThreadName("Logging");
  } catch (...) {
    // Lines of this thread then carry its bare identifier.
  }
  for (;;) {
    bool stopped = true;
    try {
      stopped = stop_.Wait(interval_);
    } catch (...) {
      // The wait could not be set up: stop rather than spin.
    }
    if (stopped) break;
    WritePending();
    RebuildRouting();
  }
  WritePending();
}
