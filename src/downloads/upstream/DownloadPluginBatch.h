#pragma once
// Download plug-in batches: the downloads of one URL scheme handed to one run
// of an external download program, and that program's child process.
//
// The program receives one argument, --downloads="<argument file>", a JSON
// file listing the batch id, the inbox directory and every download (id,
// destination file, URL, digest, size). It reports through "plugin_*" message
// files in the inbox (DownloadPluginManager.h). The destination of every
// download is chosen by the relay; the program's reports name only download
// ids, so nothing it writes can make the relay touch another file.
//
//   DownloadPluginBatch batch;
//   batch.AddDownload(7, target, destination);
//   batch.SetIdentity(batchID, MakeRef("ftp"));
//   batch.Start(outcomes, program, inbox);      // failures fail the downloads
//   ... batch.ApplyStatus(outcomes, reports); batch.IsRunning(); batch.Kill(outcomes);
//
// Batches are used by the plug-in manager's one thread.
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "downloads/cache/DownloadRequestTarget.h"
#include "foundation/errors/Exceptions.h"
#include "foundation/text/UString.h"
#include "platform/locations/FileLocation.h"

VLT_DECLARE_EXCEPTION(DownloadPluginException, ExceptionPL);

// Where the outcome of every plug-in download goes: the service download
// manager queues a completion for each.
class DownloadPluginOutcomes {
 public:
  virtual ~DownloadPluginOutcomes() = default;
  // The file is at the destination given with the download.
  virtual void PluginDownloadSucceeded(const DownloadRequestTarget& target) = 0;
  virtual void PluginDownloadFailed(const DownloadRequestTarget& target, const DownloadError& error) = 0;
  // Stopped before it ended (the download is suspended).
  virtual void PluginDownloadInterrupted(const DownloadRequestTarget& target) = 0;
};

struct PluginDownload {
  DownloadRequestTarget target;
  FileLocation destination;
};
using PluginDownloadMap = std::map<std::int64_t, PluginDownload>;

struct PluginStatusReport {
  std::int64_t downloadID = 0;
  bool success = false;
  std::optional<CopiedUString<UTF8>> error;
};

// The argument vector of a command line: element 0 the program, then one
// element per token of `arguments`. Tokens are separated by runs of spaces
// and tabs outside double quotes; quotes are removed, \" stands for a quote,
// other backslashes stay.
std::vector<std::string> SplitPluginCommandLine(const std::string& program, const std::string& arguments);

// A plug-in's child process and its argument file, shared by copies of the
// record; the file is deleted when the last copy lets go.
class DownloadPluginProcess {
 public:
  // Sends SIGTERM and forgets the process (the manager reaps it).
  void Kill();
  // False without a process; otherwise whether a non-blocking wait still
  // finds it running (a child already reaped elsewhere counts as ended).
  bool IsRunning();

  pid_t ProcessID() const { return processID_; }
  void SetProcessID(pid_t id) { processID_ = id; }
  void SetArgumentFile(const FileLocation& file);
  const std::shared_ptr<FileLocation>& ArgumentFile() const { return argumentFile_; }

 private:
  pid_t processID_ = 0;
  std::shared_ptr<FileLocation> argumentFile_;
};

// What the child reports into the inbox when the program cannot be run: a
// status message failing every download of the batch, written with
// async-signal-safe calls only (the relay is multi-threaded).
struct PluginLaunchFailureReport {
  FileLocation inbox;
  std::int64_t batchID = 0;
  std::vector<std::int64_t> downloadIDs;
};

// Forks and executes `program` (an absolute path; no PATH search) with the
// argument text split as above; the child keeps the environment and the
// working directory, but no descriptor of the relay beyond 0 to 2. The
// parent's launch succeeds also when the program cannot be executed: the
// child then writes the failure report and ends with status 1.
pid_t LaunchPluginProcess(const FileLocation& program, const std::string& arguments,
                          const PluginLaunchFailureReport& failure);

// A program may be run only when it is an absolute path to a regular file
// owned by root or by the relay's user and writable by nobody else.
// DownloadPluginException otherwise.
void CheckPluginProgram(const FileLocation& program);

class DownloadPluginBatch {
 public:
  void AddDownload(std::int64_t downloadID, const DownloadRequestTarget& target, const FileLocation& destination);
  void SetIdentity(std::int64_t batchID, UStringRef<UTF8> protocol);
  // Writes the argument file and starts the program; any failure fails every
  // download with its message.
  void Start(DownloadPluginOutcomes& outcomes, const FileLocation& program, const FileLocation& inbox);
  void ApplyStatus(DownloadPluginOutcomes& outcomes, const std::vector<PluginStatusReport>& reports);
  void FailAll(DownloadPluginOutcomes& outcomes, UStringRef<UTF8> text);
  // SIGTERM to the process, every download reported interrupted.
  void Kill(DownloadPluginOutcomes& outcomes);
  bool IsRunning() { return process_.IsRunning(); }
  bool IsFinished() const { return downloads_.empty(); }

  bool exited = false;
  std::int64_t BatchID() const { return batchID_; }
  const CopiedUString<UTF8>& Protocol() const { return protocol_; }
  const PluginDownloadMap& Downloads() const { return downloads_; }
  DownloadPluginProcess& Process() { return process_; }

 private:
  std::int64_t batchID_ = 0;
  CopiedUString<UTF8> protocol_;
  PluginDownloadMap downloads_;
  DownloadPluginProcess process_;
};

// The argument file's JSON text.
std::string PluginArgumentJSON(std::int64_t batchID, const FileLocation& inbox, const PluginDownloadMap& downloads);
