#include "downloads/manager/RelayDownloader.h"

#include <curl/curl.h>

#include <boost/bind/bind.hpp>
#include <string>

#include "downloads/cache/DownloadState.h"
#include "downloads/manager/DownloadOptions.h"
#include "downloads/manager/DownloadURLSequence.h"
#include "downloads/upstream/DownloadWhitelist.h"
#include "downloads/upstream/VerifyAndMoveToCache.h"
#include "formats/url/URLInfo.h"
#include "foundation/errors/LogSeam.h"
#include "foundation/numbers/Numerals.h"
#include "foundation/streams/PercentEncoding.h"
#include "foundation/text/TextOperations.h"
#include "http/client/CurlError.h"
#include "http/client/HTTPRequester.h"
#include "http/client/ParentRelayConfiguration.h"
#include "platform/files/FileOperations.h"
#include "platform/files/FileStats.h"
#include "platform/net/HTTPReasonPhrases.h"
#include "platform/threads/ThreadList.h"
#include "settings/TypedSettings.h"

namespace {

bool QuotaApplies(std::uint64_t limit, const DownloadRequestTarget& target) {
  return limit != 0 && (target.IsIndexed() || target.IsDynamic());
}

std::optional<CopiedUString<UTF8>> ParentServerURL() {
  ParentRelayConfiguration parent;
  // Without a parent there is no mirror to ask.
  if (parent.GetRelayControlServerURL().IsEmpty()) return std::nullopt;
  return CopiedUString<UTF8>(parent.GetRelayControlServerURL());
}

std::string NoSpaceMessage(const DownloadRequestTarget& target, std::uint64_t bytes, std::uint64_t inUse,
                           std::uint64_t limit) {
  const std::uint64_t free = limit > inUse ? limit - inUse : 0;
  return "Download {" + DownloadRequestTargetLogText(target) +
         "} not allowed, not enough space in ActiveDownloads folder ( downloading file size: " +
         std::to_string(bytes) + ", ActiveDownloads size: " + std::to_string(inUse) +
         ", free space: " + std::to_string(free) + " )";
}

std::string ParentNoSpaceMessage(const DownloadRequestTarget& target) {
  return "Download {" + DownloadRequestTargetLogText(target) + "} not allowed, not enough space in the ActiveDownloads folder of the parent.";
}

// Keeps the Content-Length of a HEAD answer.
class HttpHeadResponseReceiver : public HTTPResponseReceiver {
 public:
  void Header(UStringRef<UTF8> name, UStringRef<UTF8> value) override {
    const std::string_view n = AsStringView(name);
    if (n.size() != 14) return;
    for (std::size_t i = 0; i < 14; ++i) {
      const char c = (n[i] >= 'A' && n[i] <= 'Z') ? static_cast<char>(n[i] + 32) : n[i];
      if (c != "content-length"[i]) return;
    }
    std::uint64_t parsed = 0;
    if (ParseUnsignedNumeral64(value, parsed) == NumeralValid) size = parsed;
  }
  std::uint64_t size = 0;
};

// Keeps the status of an answer and drops its body.
class StatusReceiver : public HTTPResponseReceiver {
 public:
  void Status(std::uint32_t statusCode, UStringRef<UTF8>) override { code = statusCode; }
  std::uint32_t code = 0;
};

}  // namespace

std::uint64_t ProgressFileSize(const FileLocation& location) {
  FileStats stats;
  FileStats::Query(stats, location);
  if (!stats.IsRegularFile()) return 0;
  return static_cast<std::uint64_t>(stats.Target().st_size);
}

RelayDownloader::RelayDownloader(const DownloadOptions& options, DownloadManagerLink& manager,
                                 HTTPRequester& requester)
    : options_(options), manager_(manager), requester_(requester) {}

RelayDownloader::~RelayDownloader() { suspensions_.Clear(); }

void RelayDownloader::StartDownload(const DownloadRequestTarget& target, const FileLocation& progressFile,
                                    ThreadList& threads, ThreadInterruptor& interruptor) {
  // Everything, the look-up in the local file indexes with its wait for the
  // indexer included, runs on the download's own thread: the caller (the
  // manager's work pass) never waits for it.
  Interruptor* stop = &interruptor;
  threads.RunInNewThread([this, target, progressFile, stop] { DownloadThread(target, progressFile, *stop); });
}

void RelayDownloader::SuspendDownload(const DownloadRequestTarget& target) { suspensions_.Add(target); }

bool RelayDownloader::IsParentURL(UStringRef<UTF8> url) { return IsParentURL(url, true); }

bool RelayDownloader::IsParentURL(UStringRef<UTF8> url, bool anyLoopback) {
  try {
    const URLInfo given(url);
    if (!given.HasAuthority()) return false;
    if (anyLoopback && AsStringView(given.Host()) == "127.0.0.1") return true;
    ParentRelayConfiguration configuration;
    const CopiedUString<UTF8> parentText(configuration.GetRelayControlServerURL());
    const URLInfo parent(parentText.Ref());
    if (!parent.HasAuthority()) return false;
    return URLDecodeToUString(parent.Authority()).Ref() == URLDecodeToUString(given.Authority()).Ref();
  } catch (...) {
    return false;
  }
}

std::optional<OpenSSLHashValue> RelayDownloader::Download(DownloadRequestTarget& target, UStringRef<UTF8> sourceURL,
                                                          const FileLocation& progressFile, DownloadState& state,
                                                          std::optional<DownloadError>& error,
                                                          Interruptor& interruptor, std::uint64_t& reserved) {
  std::uint64_t resumeOffset = ProgressFileSize(progressFile);
  // A partial file longer than the file itself cannot be continued.
  const std::optional<std::uint64_t> knownSize = target.Size();
  if (knownSize && resumeOffset > *knownSize) {
    ForceNonexistence(progressFile);
    resumeOffset = 0;
  }
  RelayDownloadHttpHandler handler(target, progressFile, state, resumeOffset, suspensions_);

  HTTPRequestOptions options = DefaultRequestOptions();
  options.inactivityTimeout =
      static_cast<TimeInterval>(ConfigurationNumber(2, "VLTGather", "Download", "TimeoutSeconds", 30).Value()) *
      1'000'000;
  options.range = CopiedUString<UTF8>(MakeRef(std::to_string(resumeOffset) + "-"));
  {
    ConfigurationNumber useHttps(2, "VLTRelay", "Download", "UseHttps", 0);
    std::uint32_t mode = useHttps.Value();
    if (mode > 2) {
      mode = 2;
      try {
        useHttps.Set(mode);
      } catch (...) {
      }
    }
    options.httpsMode = static_cast<std::int32_t>(mode);
  }
  options.interruptor = &interruptor;

  if (!IsParentURL(sourceURL)) {
    if (ConfigurationNumber(2, "VLTRelay", "Download", "UntrustedSites", 0).Value() != 0) {
      LogLine("debug", "Download from untrusted sites enabled");
      options.verifyPeer = false;
      options.verifyHost = false;
    } else {
      // Internet sources are verified against the extended CA bundle when
      // there is one, else the transfer library's own bundle.
      options.verifyPeer = true;
      options.verifyHost = true;
      options.SetServerName(sourceURL);
      if (caFile_) {
        const FileLocation caFile = caFile_();
        LogLine("debug", "caCert path: " + std::string(AsStringView(caFile.Text().Ref())));
        options.caFile = caFile;
      }
    }
  }

  const std::uint64_t limit = manager_.ActiveDownloadsLimit();
  if (QuotaApplies(limit, target) && !target.Size() && options_.GetCheckInternetFlag()) {
    HttpHeadResponseReceiver head;
    // The whole file's size: the HEAD goes without the range of the GET.
    HTTPRequestOptions headOptions = options;
    headOptions.range = CopiedUString<UTF8>();
    try {
      requester_.Head(sourceURL, head, {}, &interruptor, false, headOptions);
      LogLine("debug", "Retrieved size of file " + std::string(AsStringView(sourceURL)) + " = " + std::to_string(head.size) +
            " bytes");
    } catch (const StopRequest&) {
      throw;
    } catch (...) {
      LogLine("debug", "Error in retrieving size of file {" + DownloadRequestTargetLogText(target) + "} due to " +
            std::string(AsStringView(CurrentExceptionMessage().Ref())));
    }
    if (head.size != 0) {
      target.SetRetrievedSize(head.size);
      std::uint64_t inUse = 0;
      if (!manager_.TryReserveActiveDownloads(head.size, inUse)) {
        const std::string message = NoSpaceMessage(target, head.size, inUse, limit);
        error = DownloadError(DownloadError::ActiveDownloadsNoSpace, MakeRef(message));
        throw ExceptionPL(MakeRef(message));
      }
      reserved = head.size;
      LogLine("debug", "Start downloading {" + DownloadRequestTargetLogText(target) + "} current ActiveDownloads size " +
            std::to_string(inUse + head.size));
    } else {
      LogLine("debug", "Impossible to retrieve the size of file {" + DownloadRequestTargetLogText(target) +
            "}, the check of the ActiveDownloads size will not be performed");
    }
  }

  try {
    requester_.GetText(sourceURL, handler, {}, &interruptor, false, options);
  } catch (const curl::Error& e) {
    if (e.Code() == 60 && IsLogCategoryEnabled("critical")) {
      LogMessage("critical") << "Error: " << curl_easy_strerror(static_cast<CURLcode>(e.Code()))
                             << ". Error code: " << e.Code() << ". " << MakeRef("Download {" + DownloadRequestTargetLogText(target) + "}");
    }
    throw;
  } catch (const UnexpectedHTTPResponse& e) {
    if (e.StatusCode() == 507) {
      const std::string message = ParentNoSpaceMessage(target);
      error = DownloadError(DownloadError::ActiveDownloadsNoSpace, MakeRef(message));
      throw ExceptionPL(MakeRef(message));
    }
    // The source has nothing past the partial file: it cannot be continued,
    // so the next attempt starts from the first byte.
    if (e.StatusCode() == 416 && resumeOffset != 0) {
      try {
        ForceNonexistence(progressFile);
      } catch (...) {
      }
    }
    throw;
  }
  return handler.TakeDigest();
}

void RelayDownloader::DownloadThread(DownloadRequestTarget target, const FileLocation& progressFile,
                                     Interruptor& interruptor) {
  std::optional<DownloadError> error;
  bool reported = false;
  try {
    DownloadState state(options_);
    if (TakeLocalFile(target, progressFile)) {
      reported = true;
      manager_.DownloadSucceeded(target, std::nullopt);
      return;
    }
    DownloadURLSequence urls(target, options_, ParentServerURL());
    while (!urls.exhausted) {
      interruptor.Check();
      std::uint64_t reserved = 0;
      const std::uint64_t before = ProgressFileSize(progressFile);
      try {
        const std::uint64_t limit = manager_.ActiveDownloadsLimit();
        bool skip = false;
        if (QuotaApplies(limit, target)) {
          if (target.Size()) {
            std::uint64_t have = before;
            if (have > *target.Size()) {
              // Longer than the file: not a part of it. The attempt starts again.
              ForceNonexistence(progressFile);
              have = 0;
            }
            const std::uint64_t needed = *target.Size() - have;
            std::uint64_t inUse = 0;
            if (!manager_.TryReserveActiveDownloads(needed, inUse)) {
              reported = true;
              manager_.DownloadFailed(target, DownloadError(DownloadError::ActiveDownloadsNoSpace,
                                                            MakeRef(NoSpaceMessage(target, needed, inUse, limit))));
              return;
            }
            reserved = needed;
            LogLine("debug", "Start downloading {" + DownloadRequestTargetLogText(target) + "} current ActiveDownloads size " +
                  std::to_string(inUse + needed));
          } else if (options_.GetCheckParentFlag() && !options_.GetCheckInternetFlag()) {
            reported = true;
            manager_.DownloadFailed(
                target, DownloadError(DownloadError::Generic,
                                      MakeRef("Download {" + DownloadRequestTargetLogText(target) +
                                              "} not started. Failure in retrieving the file size when the "
                                              "_VLTRelay_Download_ActiveDownloadsMaxSizeMB is set")));
            return;
          } else if (options_.GetCheckInternetFlag() && IsParentURL(urls.currentURL.Ref())) {
            // The size of an unsized file is learnt from an internet source only.
            skip = true;
          }
        }
        // Every source other than the parent is fetched only when the
        // deployment's download whitelist allows it, whoever named the URL:
        // a client's target, or a list entry. The check and the transfer use
        // one normalised form of the URL, so that what was judged is what is
        // fetched. The parent is its mirror path, or a URL on the configured
        // parent's own authority (not any loopback address: a client's URL
        // on 127.0.0.1 would otherwise reach this machine's own services).
        CopiedUString<UTF8> source = urls.currentURL;
        if (!skip && !(urls.step == 1 && urls.parentURL)) {
          const std::optional<std::string> normal = NormalizeDownloadURL(AsStringView(urls.currentURL.Ref()));
          if (normal) source = CopiedUString<UTF8>(MakeRef(*normal));
          if (!normal || (!IsParentURL(source.Ref(), false) && !manager_.IsURLWhitelisted(source.Ref()))) {
            skip = true;
            if (!error) {
              error = DownloadError(DownloadError::DownloadWhitelistFailure,
                                    MakeRef("Download {" + DownloadRequestTargetLogText(target) +
                                            "} refused: its URL matches no entry of the download whitelist"));
            }
            if (reserved != 0) {
              manager_.AdjustActiveDownloads(-static_cast<std::int64_t>(reserved));
              reserved = 0;
            }
          }
        }
        if (!skip) {
          const std::optional<OpenSSLHashValue> digest =
              Download(target, source.Ref(), progressFile, state, error, interruptor, reserved);
          reported = true;
          if (suspensions_.Remove(target)) {
            manager_.SuspendForExpiration(target, progressFile);
          } else {
            manager_.DownloadSucceeded(target, digest);
          }
          return;
        }
      } catch (...) {
        const bool suspended = suspensions_.Remove(target);
        bool stopped = false;
        try {
          throw;
        } catch (const StopRequest&) {
          stopped = true;
        } catch (...) {
        }
        if (!error && !stopped) error = DownloadError(DownloadError::Generic, CurrentExceptionMessage().Ref());
        if (reserved != 0) {
          // What the failed attempt wrote stays in the folder and stays counted.
          const std::uint64_t now = ProgressFileSize(progressFile);
          const std::int64_t written = static_cast<std::int64_t>(now) - static_cast<std::int64_t>(before);
          const std::uint64_t inUse = manager_.AdjustActiveDownloads(written - static_cast<std::int64_t>(reserved));
          LogLine("debug", "Stop downloading {" + DownloadRequestTargetLogText(target) + "} current ActiveDownloads size " + std::to_string(inUse));
        }
        if (suspended) {
          reported = true;
          manager_.SuspendForExpiration(target, progressFile);
          return;
        }
        // A stop is an interruption wherever it met the download, so the
        // download is taken up again at the next start instead of waiting
        // for a retry as a failure.
        if (stopped) {
          reported = true;
          manager_.DownloadSuspended(target);
          return;
        }
      }
      urls.Next();
    }
  } catch (const StopRequest&) {
    if (!reported) manager_.DownloadSuspended(target);
    return;
  } catch (...) {
    if (reported) return;
    error = DownloadError(DownloadError::Generic, CurrentExceptionMessage().Ref());
  }
  if (reported) return;
  manager_.DownloadFailed(target, error ? *error : DownloadError(DownloadError::Generic, MakeRef("Unknown failure")));
}

bool RelayDownloader::TakeLocalFile(const DownloadRequestTarget& target, const FileLocation& progressFile) {
  if (local_ == nullptr || target.IsURLRequest()) return false;
  std::optional<FileLocation> file;
  try {
    file = local_->FindLocalFile(target);
  } catch (...) {
    // An unreadable listed file: the download goes on as usual.
    return false;
  }
  if (!file) return false;
  // The copy takes its room in the ActiveDownloads folder like a transfer,
  // and the manager gives it back when it moves the file into the cache.
  std::uint64_t reserved = 0;
  if (QuotaApplies(manager_.ActiveDownloadsLimit(), target) && target.Size()) {
    std::uint64_t inUse = 0;
    if (!manager_.TryReserveActiveDownloads(*target.Size(), inUse)) return false;
    reserved = *target.Size();
  }
  try {
    ForceCopyFile(*file, progressFile);
  } catch (...) {
    if (reserved != 0) manager_.AdjustActiveDownloads(-static_cast<std::int64_t>(reserved));
    try {
      ForceNonexistence(progressFile);
    } catch (...) {
    }
    return false;
  }
  LogLine("debug", "Download {" + DownloadRequestTargetLogText(target) + "} taken from the local file " +
                       std::string(AsStringView(file->Text().Ref())));
  return true;
}

void RelayDownloader::NotifyExpiredActionToParent(const DownloadRequestTarget& target) {
  if (!target.ActionID()) {
    LogLine("debug", "NotifyExpiredActionToParent: passed NULL action.");
    return;
  }
  const std::string aid = std::to_string(*target.ActionID());
  std::string url;
  {
    ParentRelayConfiguration parent;
    url = std::string(AsStringView(parent.GetRelayControlServerURL()));
  }
  // One '/' between the parent URL and the path, whether the setting ends
  // in one or not.
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += "/vxmirror/downloads/" + aid + "/expired";
  try {
    HTTPRequestOptions options = DefaultRequestOptions();
    options.inactivityTimeout = 30'000'000;
    StatusReceiver status;
    requester_.Request(HTTPMethod::Post, MakeRef(url), status, EmptyDataReader::Instance(), 0, {}, nullptr, false,
                       false, options);
    LogLine("debug", "Notification sent for expired action <" + aid + ">. Status code: " + std::to_string(status.code) + "(" +
          std::string(AsStringView(GetHTTPReasonPhrase(status.code))) + ").");
  } catch (...) {
    LogLine("debug", "Error sending notification for expired action <" + aid +
          "> :" + std::string(AsStringView(CurrentExceptionMessage().Ref())));
  }
}
