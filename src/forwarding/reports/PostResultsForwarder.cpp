#include "forwarding/reports/PostResultsForwarder.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>

#include "crypto/setup/CurrentTime.h"
#include "forwarding/reports/PostResultsConfiguration.h"
#include "forwarding/reports/ReportArchives.h"
#include "forwarding/reports/ReportStorage.h"
#include "foundation/system/Interruptor.h"
#include "foundation/errors/LogSeam.h"
#include "http/client/CurlError.h"
#include "http/client/HTTPRequester.h"
#include "http/server/HTTPResponse.h"
#include "platform/files/FileErrors.h"
#include "platform/files/FileLoop.h"
#include "platform/files/FileOperations.h"
#include "platform/files/FileSinks.h"
#include "platform/files/FileStats.h"
#include "settings/TypedSettings.h"
#include "sites/archives/CompressedFiles.h"

namespace {

constexpr std::int64_t kMaximumMinimumDelay = 300 * 1000000LL;
constexpr std::int64_t kMaximumStaleLimit = 86400 * 1000000LL;
constexpr std::int64_t kOneHour = 3600 * 1000000LL;
constexpr char kRejectedMessage[] = "Forwarded results document rejected by parent.";

void ForwarderLogCritical(const std::string& line) {
  if (IsLogCategoryEnabled("critical")) LogMessage("critical") << line;
}

std::string Text(UStringRef<UTF8> text) { return std::string(AsStringView(text)); }

}  // namespace

std::string ReportCounterText() {
  static std::atomic<std::uint32_t> counter{0};
  const std::uint32_t value = counter.fetch_add(1) % 10 + 1;
  return value < 10 ? "0" + std::to_string(value) : std::to_string(value);
}

PostResultsForwarder::PostResultsForwarder(PostResultsConfiguration& configuration,
                                           PostResultsForwardingSettings& settings, Event& stopEvent,
                                           ParentPostFailedFlag& parentPostFailed, HTTPRequester& requester,
                                           Clock clock)
    : configuration_(configuration),
      settings_(settings),
      stopEvent_(stopEvent),
      interruptor_(stopEvent),
      parentPostFailed_(parentPostFailed),
      requester_(requester),
      clock_(clock ? std::move(clock) : Clock(CurrentLocalTimePoint)),
      minimumDelay_(std::min<std::int64_t>(2 * settings.GetResultTimeLimit(), kMaximumMinimumDelay)),
      staleLimit_(std::min<std::int64_t>(6 * settings.GetPostTimeout(), kMaximumStaleLimit)),
      timer_(minimumDelay_, std::max(5 * minimumDelay_, staleLimit_), settings.GetResultTimeLimit(), clock_(),
             clock_()),
      last500_(clock_()) {}

PostResultsForwarder::~PostResultsForwarder() = default;

void PostResultsForwarder::Run() {
  try {
    while (!stopEvent_.Wait(0)) {
      if (!RunPass()) return;
      const std::int64_t now = clock_();
      timer_.EnsureDelay(now);
      if (stopEvent_.Wait(std::max<std::int64_t>(timer_.NextTime() - now, 0))) return;
    }
  } catch (...) {
    // Nothing may leave the thread; the files stay for the next start.
    ForwarderLogCritical("PostResultsForwarder: " + Text(CurrentExceptionMessage().Ref()));
  }
}

bool PostResultsForwarder::RunPass() {
  stale_ = clock_() - timer_.LastSuccess() > staleLimit_;
  try {
    ForwardAll();
    timer_.Succeeded(clock_());
    *parentPostFailed_.Lock() = false;
    count500_ = 0;
  } catch (const StopRequest&) {
    return false;
  } catch (const UnexpectedHTTPResponse& error) {
    OnHTTPError(error.StatusCode(), CurrentExceptionMessage().Ref());
  } catch (const curl::Error& error) {
    ForwarderLogCritical("PostResultsForwarder ( CURL Error " + std::to_string(error.Code()) +
                " ): " + Text(CurrentExceptionMessage().Ref()));
    GeneralFailure();
  } catch (...) {
    ForwarderLogCritical("PostResultsForwarder: " + Text(CurrentExceptionMessage().Ref()));
    HandleFailure();
  }
  return true;
}

void PostResultsForwarder::ForwardAll() {
  PackageReports();
  PostBuffered();
}

void PostResultsForwarder::GeneralFailure() {
  timer_.Failed(clock_());
  *parentPostFailed_.Lock() = true;
}

void PostResultsForwarder::HandleFailure() {
  if (!stale_) {
    GeneralFailure();
    return;
  }
  // The batch has failed for longer than the stale limit. It is moved out of
  // the buffer so that it stops holding back the reports behind it, but it
  // is kept: an accepted report is never thrown away.
  ForwarderLogCritical("PostResultsForwarder: Setting aside cache in " +
              Text(FileLocation::Child(configuration_.GetDebugDirectory(), MakeRef("Stale")).ToText().Ref()));
  SetBatchAside("Stale");
}

void PostResultsForwarder::OnHTTPError(std::int32_t status, UStringRef<UTF8> message) {
  if (status == 503) {
    ForwarderLogCritical("PostResultsForwarder ( HTTP Error 503 ): Parent relay is busy, backing off.");
  } else if (status == 500) {
    ForwarderLogCritical("PostResultsForwarder ( HTTP Error 500 ): Server internal error.");
  } else {
    ForwarderLogCritical("PostResultsForwarder ( HTTP Error " + std::to_string(status) + " ): " + Text(message));
  }
  if (status == 500) {
    const std::int64_t t = clock_();
    if (t - last500_ > kOneHour) {
      count500_ = 1;
      last500_ = t;
      HandleFailure();
      return;
    }
    if (count500_ < 10) {
      ++count500_;
      last500_ = t;
      if (count500_ <= 4) {
        HandleFailure();
        return;
      }
    } else {
      last500_ = t;
    }
  }
  GeneralFailure();
}

void PostResultsForwarder::DeleteBatch() {
  std::vector<FileLocation> directories;
  for (const FileLocation& file : batch_) {
    // A file already gone (set aside, or deleted before a crash) is as good
    // as deleted.
    DeleteFileIfPresent(file);
    const FileLocation parent = file.Parent();
    if (std::find(directories.begin(), directories.end(), parent) == directories.end()) directories.push_back(parent);
  }
  for (const FileLocation& directory : directories) SyncDirectory(directory);
  batch_.clear();
}

void PostResultsForwarder::SetBatchAside(const char* folder) {
  const FileLocation aside = FileLocation::Child(configuration_.GetDebugDirectory(), MakeRef(folder));
  try {
    MakeDirectories(aside, PostResultsConfiguration::DirectoryMode);
    for (const FileLocation& file : batch_) {
      if (!Exists(file)) continue;
      // The buffer's numbers are unique, so names never collide here; the
      // parent directory's name keeps reports and archives apart.
      const std::string name = Text(file.Parent().GetName().Text().Ref()) + "-" + Text(file.GetName().Text().Ref());
      MoveFile(file, FileLocation::Child(aside, MakeRef(name)));
    }
    SyncDirectory(aside);
  } catch (...) {
    ForwarderLogCritical("PostResultsForwarder: " + Text(CurrentExceptionMessage().Ref()));
  }
  batch_.clear();
  GeneralFailure();
}

void PostResultsForwarder::CollectFiles(const FileLocation& directory, ResultArchiveReceiver& receiver,
                                        bool* complete) {
  receiver.Begin();
  batch_.clear();
  const std::uint64_t budget = settings_.GetResultSizeLimit();
  std::uint64_t taken = 0;
  bool reachedEnd = true;
  for (UnixPlatform::FileLoop loop(directory); loop.HasEntry(); loop.Next()) {
    interruptor_.Check();
    if (taken >= budget) {
      reachedEnd = false;
      break;
    }
    const FileStats& entry = loop.GetCurrent();
    // The entry's own status: links, directories and the rest stay where
    // they are.
    if (!S_ISREG(entry.Link().st_mode)) continue;
    const FileLocation location = entry.Location();
    try {
      receiver.AddFile(location);
    } catch (...) {
      // A report that cannot be read would stop the buffer for ever: it is
      // moved aside (kept for an administrator) and the pass fails.
      std::vector<FileLocation> kept;
      kept.swap(batch_);
      batch_.push_back(location);
      const FileLocation aside = FileLocation::Child(configuration_.GetDebugDirectory(), MakeRef("Unreadable"));
      try {
        MakeDirectories(aside, PostResultsConfiguration::DirectoryMode);
        if (Exists(location)) MoveFile(location, FileLocation::Child(aside, location.GetName().Text().Ref()));
      } catch (...) {
      }
      batch_.swap(kept);
      throw;
    }
    batch_.push_back(location);
    taken += static_cast<std::uint64_t>(entry.Target().st_size);
  }
  if (complete != nullptr) *complete = reachedEnd;
  receiver.End();
}

void PostResultsForwarder::PackageReports() {
  bool complete = false;
  while (!complete) {
    TemporaryFile file(configuration_.NextTemporaryDirectory());
    CompressedFileWriter compressed;
    compressed.SetOutputFile(file.Path());
    ResultArchiveWriter archive;
    archive.SetInner(compressed);
    CollectFiles(configuration_.GetDataDirectory(), archive, &complete);
    if (batch_.empty()) return;  // the temporary file goes with its owner
    const FileLocation target = configuration_.NextForwardingBufferFile();
    file.CommitByMove(target);
    SyncDirectory(target.Parent());
    DeleteBatch();
  }
}

void PostResultsForwarder::PostBuffered() {
  TemporaryFile file(configuration_.NextTemporaryDirectory());
  X509Ptr certificate = settings_.GetEncryptionCertificate();
  FileDataSink sink;
  EncryptedFileWriter encrypted;
  UncompressedFileWriter plain;
  ResultArchiveWriter archive;
  if (certificate) {
    sink.SetPath(file.Path(), 0);
    encrypted.Open(sink, certificate.get(), settings_.GetReportCipher());
    archive.SetInner(encrypted);
  } else {
    plain.Open(file.Path());
    archive.SetInner(plain);
  }
  CollectFiles(configuration_.GetForwardingBufferDirectory(), archive, nullptr);
  if (batch_.empty()) return;
  const bool accepted = PostDocument(file.Location());
  if (!accepted) throw NonDumpableExceptionPL(kRejectedMessage);
  DeleteBatch();
}

bool PostResultsForwarder::PostDocument(const FileLocation& file) {
  HTTPRequestOptions options = DefaultRequestOptions();
  options.interruptor = &interruptor_;
  const CopiedUString<UTF8> url = settings_.GetParentRelayURL();
  HTTPResponse answer;
  try {
    answer = requester_.PostFile(url.Ref(), file, HTTPRequestHeaders(), options);
  } catch (const UnexpectedHTTPResponse& error) {
    if (stale_) KeepFailedPost(file, "http" + std::to_string(error.StatusCode()) + "-" + ReportCounterText());
    throw;
  } catch (const curl::Error& error) {
    if (stale_) KeepFailedPost(file, "curl" + std::to_string(error.Code()) + "-" + ReportCounterText());
    throw;
  }
  const std::optional<UStringRef<UTF8>> status = answer.headers.FirstValue(MakeRef("x-veltro-zorezazo-status"));
  return status && AsStringView(*status) == "1";
}

void PostResultsForwarder::KeepFailedPost(const FileLocation& file, const std::string& name) {
  try {
    const FileLocation destination = FileLocation::Child(configuration_.GetDebugDirectory(), MakeRef(name));
    MakeDirectories(destination.Parent(), PostResultsConfiguration::DirectoryMode);
    ForceCopyFile(file, destination);
  } catch (...) {
    ForwarderLogCritical("Failed to copy file to debug directory (" + name + "): " + Text(CurrentExceptionMessage().Ref()));
  }
}
