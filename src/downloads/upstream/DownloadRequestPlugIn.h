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
#include <memory>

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

class DownloadRequestPlugIn : public HTTPPlugIn {
 public:
  DownloadRequestPlugIn(const DownloadSettingsProvider& settings, DownloadCache& cache,
                        DownloadRequestHandoff& manager);

  void HandleRequest(std::unique_ptr<legacy::HTTPPlugInInterface>& context) override;

 private:
  const DownloadSettingsProvider& settings_;
  DownloadCache& cache_;
  DownloadRequestHandoff& manager_;
};
