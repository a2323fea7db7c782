#include "downloads/upstream/DownloadPluginBatch.h"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "crypto/digests/HashValue.h"
#include "formats/json/JSONWriter.h"
#include "foundation/streams/ByteStreams.h"
#include "foundation/errors/LogSeam.h"
#include "foundation/numbers/Numerals.h"
#include "foundation/text/TextReceivers.h"
#include "platform/locations/TemporaryLocations.h"
#include "platform/files/WholeFiles.h"

namespace {

std::string Decimal(std::int64_t value) { return std::to_string(value); }

std::string Narrow(UStringRef<UTF8> text) { return std::string(AsStringView(text)); }

void WriteAll(int fd, const char* text, std::size_t length) {
  while (length > 0) {
    const ssize_t n = ::write(fd, text, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text += n;
    length -= static_cast<std::size_t>(n);
  }
}

// The launch failure report, prepared before fork: the pieces of the status
// message between which the system's error text goes, and the two paths.
struct PreparedFailure {
  std::string temporaryPath;
  std::string finalPath;
  std::vector<std::string> pieces;
};

PreparedFailure PrepareFailure(const PluginLaunchFailureReport& report) {
  PreparedFailure prepared;
  const std::string name = "plugin_" + Decimal(report.batchID);
  // Written under a name the inbox pass ignores, then renamed: the pass never
  // reads half a message.
  prepared.temporaryPath = std::string(FileLocation::Child(report.inbox, MakeRef(".launch_" + name)).ToPathString().CStr());
  prepared.finalPath = std::string(FileLocation::Child(report.inbox, MakeRef(name)).ToPathString().CStr());
  std::string head = "{\"message\":\"status\",\"id\":" + Decimal(report.batchID) + ",\"status\":[";
  const char* separator = "";
  for (const std::int64_t id : report.downloadIDs) {
    head += separator;
    head += "{\"id\":" + Decimal(id) + ",\"success\":false,\"error\":\"Failed to launch download plugin: ";
    prepared.pieces.push_back(head);
    head = "\"}";
    separator = ",";
  }
  prepared.pieces.push_back(head + "]}");
  return prepared;
}

[[noreturn]] void ReportLaunchFailureAndExit(const PreparedFailure& failure, int error) {
  // Async-signal-safe calls only: another thread of the relay may have held
  // a lock of the allocator or of stdio at the fork.
  const char* text = ::strerrordesc_np(error);
  if (!text) text = "Unknown error";
  const int fd = ::open(failure.temporaryPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) {
    for (std::size_t i = 0; i < failure.pieces.size(); ++i) {
      if (i > 0) WriteAll(fd, text, ::strlen(text));
      WriteAll(fd, failure.pieces[i].data(), failure.pieces[i].size());
    }
    ::close(fd);
    ::rename(failure.temporaryPath.c_str(), failure.finalPath.c_str());
  }
  ::_exit(1);
}

}  // namespace

std::vector<std::string> SplitPluginCommandLine(const std::string& program, const std::string& arguments) {
  std::vector<std::string> argv{program};
  std::size_t p = 0;
  const std::size_t n = arguments.size();
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  for (;;) {
    while (p < n && blank(arguments[p])) ++p;
    if (p >= n) break;
    std::string token;
    bool quoted = false;
    while (p < n && (quoted || !blank(arguments[p]))) {
      const char c = arguments[p];
      if (c == '\\' && p + 1 < n && arguments[p + 1] == '"') {
        token.push_back('"');
        p += 2;
        continue;
      }
      if (c == '"') {
        quoted = !quoted;
      } else {
        token.push_back(c);
      }
      ++p;
    }
    argv.push_back(std::move(token));
  }
  return argv;
}

void DownloadPluginProcess::Kill() {
  if (processID_ == 0) return;
  ::kill(processID_, SIGTERM);
  processID_ = 0;
}

bool DownloadPluginProcess::IsRunning() {
  if (processID_ == 0) return false;
  int status = 0;
  return ::waitpid(processID_, &status, WNOHANG) == 0;
}

void DownloadPluginProcess::SetArgumentFile(const FileLocation& file) {
  argumentFile_ = std::shared_ptr<FileLocation>(new FileLocation(file), [](FileLocation* location) {
    try {
      ::unlink(location->ToPathString().CStr());
    } catch (...) {
      // Deleting the argument file never raises.
    }
    delete location;
  });
}

void CheckPluginProgram(const FileLocation& program) {
  const CopiedUString<UTF8>& text = program.Text();
  struct stat status {};
  const bool absolute = !text.IsEmpty() && AsStringView(text.Ref()).front() == '/';
  const bool safe = absolute && ::stat(program.ToPathString().CStr(), &status) == 0 && S_ISREG(status.st_mode) &&
                    (status.st_uid == 0 || status.st_uid == ::geteuid()) &&
                    (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
  if (!safe) {
    throw DownloadPluginException(("Refused download plugin program (not an absolute path to a regular file "
                                   "writable only by its owner, root or the relay's user): " +
                                   Narrow(text.Ref()))
                                      .c_str());
  }
}

pid_t LaunchPluginProcess(const FileLocation& program, const std::string& arguments,
                          const PluginLaunchFailureReport& failure) {
  const LocalPathString path = program.ToPathString();
  const LocalPathString localArguments = MakeCopiedUString(MakeRef(arguments));
  std::vector<std::string> argv = SplitPluginCommandLine(path.CStr(), localArguments.CStr());
  std::vector<char*> pointers;
  pointers.reserve(argv.size() + 1);
  for (std::string& element : argv) pointers.push_back(element.data());
  pointers.push_back(nullptr);
  const PreparedFailure prepared = PrepareFailure(failure);

  const pid_t child = ::fork();
  if (child < 0) throw DownloadPluginException("Failed to create plugin process");
  if (child == 0) {
    // The program gets none of the relay's sockets, databases or files.
    ::close_range(3, ~0U, 0);
    ::execv(pointers[0], pointers.data());
    ReportLaunchFailureAndExit(prepared, errno);
  }
  return child;
}

std::string PluginArgumentJSON(std::int64_t batchID, const FileLocation& inbox, const PluginDownloadMap& downloads) {
  CopiedUString<UTF8> text;
  UStringReceiver<CopiedUString<UTF8>> out(text);
  JSONWriter w(out);
  w.Begin();
  w.BeginObject();
  w.WriteKey(MakeRef("id"));
  w.WriteUnsigned(batchID);
  w.WriteKey(MakeRef("inbox"));
  w.WriteString(inbox.Text().Ref());
  w.WriteKey(MakeRef("downloads"));
  w.BeginArray();
  for (const auto& [id, download] : downloads) {
    const DownloadRequestTarget& target = download.target;
    w.BeginObject();
    w.WriteKey(MakeRef("id"));
    w.WriteUnsigned(id);
    w.WriteKey(MakeRef("file"));
    w.WriteString(download.destination.Text().Ref());
    w.WriteKey(MakeRef("url"));
    if (target.URL()) {
      w.WriteString(target.URL()->Ref());
    } else {
      w.WriteNull();
    }
    if (target.HasHash()) {
      std::string name = Narrow(target.FirstHash().AlgorithmName().Ref());
      std::transform(name.begin(), name.end(), name.begin(),
                     [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
      w.WriteKey(MakeRef(name));
      w.BeginObject();
      w.WriteKey(MakeRef("algorithm"));
      w.WriteString(MakeRef(name));
      w.WriteKey(MakeRef("value"));
      w.WriteString(target.FirstHash().ToHexString().Ref());
      w.EndObject();
    } else {
      w.WriteKey(MakeRef("sha1"));
      w.WriteNull();
    }
    w.WriteKey(MakeRef("size"));
    if (target.Size()) {
      if (*target.Size() > static_cast<std::uint64_t>(INT64_MAX)) throw NumeralTooLarge();
      w.WriteUnsigned(static_cast<std::int64_t>(*target.Size()));
    } else {
      w.WriteNull();
    }
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  w.End();
  return Narrow(text.Ref());
}

void DownloadPluginBatch::AddDownload(std::int64_t downloadID, const DownloadRequestTarget& target,
                                      const FileLocation& destination) {
  downloads_.emplace(downloadID, PluginDownload{target, destination});
}

void DownloadPluginBatch::SetIdentity(std::int64_t batchID, UStringRef<UTF8> protocol) {
  batchID_ = batchID;
  protocol_ = CopiedUString<UTF8>(protocol);
}

void DownloadPluginBatch::Start(DownloadPluginOutcomes& outcomes, const FileLocation& program,
                                const FileLocation& inbox) {
  try {
    CheckPluginProgram(program);
    DownloadPluginProcess started;
    started.SetArgumentFile(CreateUniqueFileInTemporaryDirectory(MakeRef("veltro")));
    const std::string json = PluginArgumentJSON(batchID_, inbox, downloads_);
    WriteWholeFile(ByteRange(std::string_view(json)), *started.ArgumentFile());
    const std::string arguments = "--downloads=\"" + Narrow(started.ArgumentFile()->Text().Ref()) + "\"";
    if (IsLogCategoryEnabled(MakeRef("debug"))) {
      LogMessage(MakeRef("debug")) << "DownloadPluginProcess: About to run plugin " << program.Text().Ref()
                                   << " with argument " << MakeRef(arguments);
    }
    PluginLaunchFailureReport failure{inbox, batchID_, {}};
    for (const auto& entry : downloads_) failure.downloadIDs.push_back(entry.first);
    started.SetProcessID(LaunchPluginProcess(program, arguments, failure));
    process_ = std::move(started);
  } catch (...) {
    const CopiedUString<UTF8> message = CurrentExceptionMessage();
    try {
      FailAll(outcomes, message.Ref());
    } catch (...) {
      // The downloads are gone from the batch either way.
    }
  }
}

void DownloadPluginBatch::ApplyStatus(DownloadPluginOutcomes& outcomes, const std::vector<PluginStatusReport>& reports) {
  for (const PluginStatusReport& report : reports) {
    const auto found = downloads_.find(report.downloadID);
    if (found == downloads_.end()) continue;
    const PluginDownload download = std::move(found->second);
    downloads_.erase(found);
    if (report.success) {
      outcomes.PluginDownloadSucceeded(download.target);
    } else {
      outcomes.PluginDownloadFailed(
          download.target,
          DownloadError(DownloadError::Generic, report.error ? report.error->Ref() : MakeRef("No error specified")));
    }
  }
}

void DownloadPluginBatch::FailAll(DownloadPluginOutcomes& outcomes, UStringRef<UTF8> text) {
  PluginDownloadMap downloads = std::exchange(downloads_, {});
  for (const auto& entry : downloads) {
    outcomes.PluginDownloadFailed(entry.second.target, DownloadError(DownloadError::Generic, text));
  }
}

void DownloadPluginBatch::Kill(DownloadPluginOutcomes& outcomes) {
  process_.Kill();
  PluginDownloadMap downloads = std::exchange(downloads_, {});
  for (const auto& entry : downloads) outcomes.PluginDownloadInterrupted(entry.second.target);
}
