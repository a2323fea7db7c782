#include "downloads/upstream/DownloadPluginManager.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "crypto/setup/CurrentTime.h"
#include "formats/json/JSONParser.h"
#include "formats/url/URLInfo.h"
#include "foundation/system/Clock.h"
#include "foundation/errors/LogSeam.h"

namespace {

// A killed plug-in has this long to end before it gets SIGKILL.
constexpr std::int64_t KillGrace = 10000000;
// No message of a plug-in comes near this size.
constexpr off_t LargestMessage = 16 << 20;
constexpr std::int64_t UnlimitedBusyTimeOut = INT64_MAX;

const SharingPtr<JSONValue>& Member(const JSONObject& object, const char* key) {
  const SharingPtr<JSONValue>* member = object.Find(MakeRef(key));
  if (!member) throw NoSuchJSONValue(MakeRef(key));
  return *member;
}

void RequireNotNull(const SharingPtr<JSONValue>& value, const char* key) {
  if (value->IsNull()) {
    throw DownloadPluginException(("Malformed plugin message: \"" + std::string(key) + "\" is null").c_str());
  }
}

void ReadString(const JSONObject& object, const char* key, CopiedUString<UTF8>& out) {
  const SharingPtr<JSONValue>& value = Member(object, key);
  RequireNotNull(value, key);
  JSONValueRef ref(value);
  try {
    ref.GetString(out);
  } catch (const JSONTypeMismatch& e) {
    throw JSONValueFieldTypeMismatch(e.ExpectedType(), MakeRef(key));
  }
}

template <class T>
void ReadValue(const JSONObject& object, const char* key, T& out) {
  const SharingPtr<JSONValue>& value = Member(object, key);
  RequireNotNull(value, key);
  try {
    ReadJSONValue(value, out);
  } catch (const JSONTypeMismatch& e) {
    throw JSONValueFieldTypeMismatch(e.ExpectedType(), MakeRef(key));
  }
}

bool IsPluginMessageName(const char* name) { return std::strncmp(name, "plugin_", 7) == 0; }

}  // namespace

bool ProtocolLess::operator()(const CopiedUString<UTF8>& a, const CopiedUString<UTF8>& b) const {
  return AsStringView(a.Ref()) < AsStringView(b.Ref());
}

DownloadPluginMessage ParseDownloadPluginMessage(const std::uint8_t* begin, const std::uint8_t* end) {
  const SharingPtr<JSONValue> document = ParseJSON(begin, end);
  const JSONObject& object = AsJSONObject(document);
  DownloadPluginMessage message;
  ReadString(object, "message", message.kind);
  const std::string_view kind = AsStringView(message.kind.Ref());
  if (kind == "add") {
    ReadString(object, "protocol", message.protocol);
    ReadString(object, "location", message.location);
  } else if (kind == "remove") {
    ReadString(object, "protocol", message.protocol);
  } else if (kind == "status") {
    ReadValue(object, "id", message.batchID);
    const SharingPtr<JSONValue>& list = Member(object, "status");
    RequireNotNull(list, "status");
    if (!list->IsArray()) throw JSONValueFieldTypeMismatch(MakeRef("array"), MakeRef("status"));
    for (const SharingPtr<JSONValue>& element : static_cast<const JSONArray&>(*list).Elements()) {
      if (!element->IsObject()) throw JSONValueFieldTypeMismatch(MakeRef("object"), MakeRef("status"));
      const JSONObject& entry = static_cast<const JSONObject&>(*element);
      PluginStatusReport report;
      ReadValue(entry, "id", report.downloadID);
      ReadValue(entry, "success", report.success);
      const SharingPtr<JSONValue>& error = Member(entry, "error");
      if (!error->IsNull()) {
        CopiedUString<UTF8> text;
        ReadString(entry, "error", text);
        report.error = std::move(text);
      }
      message.reports.push_back(std::move(report));
    }
  }
  return message;
}

DownloadPluginManager::DownloadPluginManager(const FileLocation& database, const FileLocation& inbox,
                                             DownloadPluginOutcomes& outcomes, Clock clock)
    : inbox_(inbox),
      outcomes_(outcomes),
      clock_(clock ? clock : &MonotonicMicroseconds),
      nextBatchID_(CurrentLocalTimePoint() / 1000000) {
  SQLite::OpenDatabase(database_, database, UnlimitedBusyTimeOut, 0);
  SQLite::Execute(database_.Get(), "create table if not exists DBINFO (    Version            INTEGER )");
  std::optional<std::int64_t> version;
  {
    SQLite::StatementHandle select;
    SQLite::Prepare(select, database_.Get(), "select Version from DBINFO");
    SQLite::ScopedReset cursor(select);
    if (SQLite::Statement::Step(cursor) == SQLite::RowReady) {
      version = SQLite::Statement::ColumnInt64(select.Get(), 0);
    }
  }
  if (!version) {
    SQLite::StatementHandle insert;
    SQLite::Prepare(insert, database_.Get(), "replace into DBINFO ( VERSION ) values              (       ? ) ");
    SQLite::Statement::BindInt64(insert.Get(), 1, 1);
    SQLite::ScopedReset cursor(insert);
    SQLite::Statement::Step(cursor);
  } else if (*version < 0 || *version > 4294967295) {
    throw std::out_of_range("SQLite integer value out of range");
  } else if (*version != 1) {
    throw DownloadPluginException("Invalid download plugin SQLite database version");
  }
  SQLite::Execute(database_.Get(),
                  "create table if not exists PLUGINS (     Protocol TEXT NOT NULL,     Plugin   TEXT NOT NULL,     "
                  "PRIMARY KEY ( Protocol ) )");
}

DownloadPluginManager::~DownloadPluginManager() = default;

std::optional<FileLocation> DownloadPluginManager::GetPluginForURL(UStringRef<UTF8> url) {
  const URLInfo info(url);
  if (!info.HasScheme()) return std::nullopt;
  return GetPluginForProtocol(info.Scheme());
}

bool DownloadPluginManager::HasPluginForURL(UStringRef<UTF8> url) { return GetPluginForURL(url).has_value(); }

std::optional<FileLocation> DownloadPluginManager::GetPluginForProtocol(UStringRef<UTF8> protocol) {
  SQLite::StatementHandle select;
  SQLite::Prepare(select, database_.Get(), "select Plugin from PLUGINS where Protocol = ?");
  SQLite::Statement::BindText(select.Get(), 1, protocol);
  SQLite::ScopedReset cursor(select);
  if (SQLite::Statement::Step(cursor) != SQLite::RowReady) return std::nullopt;
  const char* text = SQLite::Statement::ColumnText(select.Get(), 0);
  return FileLocation(MakeRef(text ? text : ""));
}

void DownloadPluginManager::AddPlugin(UStringRef<UTF8> protocol, const FileLocation& program) {
  const CopiedUString<UTF8> path = program.Text();
  LogMessage(MakeRef("critical")) << "DownloadPluginManager: Adding plugin for protocol: \"" << protocol
                                  << "\" Plugin file: " << path.Ref();
  // Only a program of the deployment's own is ever run: a message in the
  // inbox cannot make the relay run a file someone else could have written.
  CheckPluginProgram(program);
  SQLite::StatementHandle replace;
  SQLite::Prepare(replace, database_.Get(),
                  "replace into PLUGINS ( Protocol, Plugin ) values               (        ?,      ? ) ");
  SQLite::Statement::BindText(replace.Get(), 1, protocol);
  SQLite::Statement::BindText(replace.Get(), 2, path.Ref());
  SQLite::ScopedReset cursor(replace);
  SQLite::Statement::Step(cursor);
}

void DownloadPluginManager::RemovePlugin(UStringRef<UTF8> protocol) {
  LogMessage(MakeRef("critical")) << "DownloadPluginManager: Removing plugin for protocol: " << protocol;
  for (auto it = running_.begin(); it != running_.end();) {
    if (it->second.Protocol().Ref() == protocol) {
      KillBatch(it->second);
      it = running_.erase(it);
    } else {
      ++it;
    }
  }
  SQLite::StatementHandle remove;
  SQLite::Prepare(remove, database_.Get(), "delete from PLUGINS where Protocol = ?");
  SQLite::Statement::BindText(remove.Get(), 1, protocol);
  SQLite::ScopedReset cursor(remove);
  SQLite::Statement::Step(cursor);
}

void DownloadPluginManager::HandleStatusUpdate(std::int64_t batchID, const std::vector<PluginStatusReport>& reports) {
  if (IsLogCategoryEnabled(MakeRef("debug"))) {
    LogMessage(MakeRef("debug")) << "DownloadPluginManager: received status update from plugin " << batchID;
  }
  const auto found = running_.find(batchID);
  if (found == running_.end()) return;
  found->second.ApplyStatus(outcomes_, reports);
  if (found->second.IsFinished()) running_.erase(found);
}

void DownloadPluginManager::ReadInbox(const FileLocation& file) {
  const int fd = ::open(file.ToPathString().CStr(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) throw DownloadPluginException(("Cannot open plugin message: " + std::string(std::strerror(errno))).c_str());
  std::string bytes;
  try {
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) ||
        (status.st_uid != 0 && status.st_uid != ::geteuid()) || status.st_size > LargestMessage) {
      throw DownloadPluginException("Refused plugin message: not a regular file of the relay's user");
    }
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      bytes.append(buffer, static_cast<std::size_t>(n));
      if (bytes.size() > static_cast<std::size_t>(LargestMessage)) {
        throw DownloadPluginException("Refused plugin message: too large");
      }
    }
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
  const auto* begin = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const DownloadPluginMessage message = ParseDownloadPluginMessage(begin, begin + bytes.size());
  const std::string_view kind = AsStringView(message.kind.Ref());
  if (kind == "add") {
    AddPlugin(message.protocol.Ref(), FileLocation(message.location.Ref()));
  } else if (kind == "remove") {
    RemovePlugin(message.protocol.Ref());
  } else if (kind == "status") {
    HandleStatusUpdate(message.batchID, message.reports);
  } else if (IsLogCategoryEnabled(MakeRef("debug"))) {
    LogMessage(MakeRef("debug")) << "DownloadPluginManager: Unrecognized plugin message in inbox; discarding "
                                 << file.Text().Ref();
  }
}

void DownloadPluginManager::AddDownloadToBatch(const DownloadRequestTarget& target, const FileLocation& destination) {
  if (IsLogCategoryEnabled(MakeRef("debug"))) {
    LogMessage(MakeRef("debug")) << "DownloadPluginManager: Adding download to batch "
                                 << DownloadRequestTargetToString(target).Ref();
  }
  const std::int64_t id = nextDownloadID_++;
  const URLInfo url(target.URL() ? target.URL()->Ref() : MakeRef(""));
  const CopiedUString<UTF8> protocol(url.Scheme());  // NoSchemeError without one
  pending_[protocol].AddDownload(id, target, destination);
}

void DownloadPluginManager::StartPluginsForBatch() {
  if (!pending_.empty() && IsLogCategoryEnabled(MakeRef("debug"))) {
    LogMessage(MakeRef("debug")) << "DownloadPluginManager: About to start plugins for batch of " << pending_.size()
                                 << " downloads";
  }
  for (auto& [protocol, batch] : pending_) {
    const std::int64_t batchID = nextBatchID_++;
    const std::optional<FileLocation> program = GetPluginForProtocol(protocol.Ref());
    if (!program) {
      batch.FailAll(outcomes_, MakeRef("The download plugin has been deleted."));
      continue;
    }
    DownloadPluginBatch& running = running_[batchID] = std::move(batch);
    running.SetIdentity(batchID, protocol.Ref());
    running.Start(outcomes_, *program, inbox_);
  }
  pending_.clear();
}

void DownloadPluginManager::MarkDeadPlugins() {
  ReapKilled();
  for (auto& entry : running_) {
    if (!entry.second.IsRunning()) entry.second.exited = true;
  }
}

void DownloadPluginManager::SweepDeadPlugins() {
  for (auto it = running_.begin(); it != running_.end();) {
    if (it->second.exited) {
      it->second.FailAll(outcomes_, MakeRef("The download plugin exited unexpectedly"));
      it = running_.erase(it);
    } else {
      ++it;
    }
  }
}

void DownloadPluginManager::StopAllPlugins() {
  for (auto& entry : running_) KillBatch(entry.second);
}

void DownloadPluginManager::KillBatch(DownloadPluginBatch& batch) {
  const pid_t process = batch.Process().ProcessID();
  batch.Kill(outcomes_);
  if (process != 0) killed_.push_back(Killed{process, clock_(), false});
}

void DownloadPluginManager::ReapKilled() {
  const std::int64_t now = clock_();
  for (auto it = killed_.begin(); it != killed_.end();) {
    int status = 0;
    const pid_t r = ::waitpid(it->process, &status, WNOHANG);
    if (r == it->process || (r < 0 && errno == ECHILD)) {
      it = killed_.erase(it);
      continue;
    }
    if (!it->forced && now - it->at >= KillGrace) {
      ::kill(it->process, SIGKILL);
      it->forced = true;
    }
    ++it;
  }
}

void DownloadPluginManager::RunInboxPass() {
  try {
    MarkDeadPlugins();
  } catch (...) {
    LogMessage(MakeRef("critical")) << "Exception in MarkDeadPlugins: " << CurrentExceptionMessage().Ref();
  }
  try {
    std::vector<std::string> names;
    if (DIR* directory = ::opendir(inbox_.ToPathString().CStr())) {
      while (const dirent* entry = ::readdir(directory)) {
        if (IsPluginMessageName(entry->d_name)) names.emplace_back(entry->d_name);
      }
      ::closedir(directory);
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      const FileLocation file = FileLocation::Child(inbox_, MakeRef(name));
      try {
        ReadInbox(file);
      } catch (...) {
        LogMessage(MakeRef("critical")) << "Failed to process plugin_* file: " << CurrentExceptionMessage().Ref();
      }
      ::unlink(file.ToPathString().CStr());
    }
  } catch (...) {
    LogMessage(MakeRef("critical")) << "Exception in plugin_* processing loop: " << CurrentExceptionMessage().Ref();
  }
  try {
    SweepDeadPlugins();
  } catch (...) {
    LogMessage(MakeRef("critical")) << "Exception in SweepDeadPlugins: " << CurrentExceptionMessage().Ref();
  }
}
