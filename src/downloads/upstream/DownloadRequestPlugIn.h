#pragma once
// Serves "cgi-bin/DownloadRequest": a child relay or client POSTs a list of
// download targets and gets one answer line per target (Available,
// InProcess, ActiveDownloadsNoSpace); targets not held here are handed to
// the download manager to be fetched from this relay's parent.
//
//   table.Register(std::make_unique<DownloadRequestPlugIn>(settings, cache, manager));
//
// A line that is not a target is refused alone: it gets no answer line and
// the other targets of the request are served.
//
// Every target becomes a database row and a line to the parent, so the
// targets are capped per request (VLTRelay/DownloadRequest/
// MaxTargetsPerRequest, 5,000) and per peer address and hour
// (MaxTargetsPerPeerPerHour, 50,000; 0 lifts either cap); a request over a
// cap is refused whole with 500 and its message, and nothing of it is handed
// on. A real client or child relay sends a few hundred at most.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "downloads/cache/DownloadRequestTarget.h"
#include "http/server/HTTPPlugIn.h"

class DownloadCache;
class DownloadSettingsProvider;

// What the plug-in hands to the service download manager.
class DownloadRequestHandoff {
 public:
  virtual ~DownloadRequestHandoff() = default;
  // Targets this relay must ask its parent for.
  virtual void AddRequestedTargets(DownloadRequestTargetList& targets) = 0;
  // Targets to queue; flag 1 retries a failed target at once.
  virtual void QueueDownloadRequests(DownloadRequestTargetList& targets, std::uint32_t flag) = 0;
};

// Targets taken per peer address in the current hour.
class DownloadRequestPeerBudget {
 public:
  // Takes `count` targets from the peer's budget of `limit` an hour (0: no
  // limit); false, and nothing taken, when they do not fit.
  bool Take(const std::string& peer, std::uint64_t count, std::uint64_t limit, std::int64_t now);

 private:
  struct Window {
    std::int64_t start = 0;
    std::uint64_t taken = 0;
  };
  std::mutex mutex_;
  std::map<std::string, Window> peers_;
};

class DownloadRequestPlugIn : public HTTPPlugIn {
 public:
  DownloadRequestPlugIn(const DownloadSettingsProvider& settings, DownloadCache& cache,
                        DownloadRequestHandoff& manager);

  void HandleRequest(std::unique_ptr<legacy::HTTPPlugInInterface>& context) override;

 private:
  const DownloadSettingsProvider& settings_;
  DownloadCache& cache_;
  DownloadRequestHandoff& manager_;
  DownloadRequestPeerBudget budget_;
};
