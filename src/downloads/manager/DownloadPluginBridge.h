#pragma once
// The two links between the service download manager and the download
// plug-in manager. The plug-in manager lives below the service manager in the
// library order, so neither can implement the other's interface itself:
//
//   ServiceDownloadManager manager(...);
//   DownloadPluginOutcomeBridge outcomes(manager);
//   DownloadPluginManager plugins(database, inbox, outcomes);
//   DownloadPluginHandoffBridge handoff(plugins);
//   manager.SetPluginHandoff(&handoff);
//
// Both only forward; the plug-in manager keeps its rule of one thread at a
// time, so the handoff is called from the work pass (and from the stop after
// the passes ended) only.
#include "downloads/manager/Downloader.h"
#include "downloads/manager/ServiceDownloadManager.h"
#include "downloads/upstream/DownloadPluginManager.h"

// Service manager -> plug-in manager.
class DownloadPluginHandoffBridge : public DownloadPluginHandoff {
 public:
  explicit DownloadPluginHandoffBridge(DownloadPluginManager& plugins) : plugins_(plugins) {}
  bool HasPluginForURL(UStringRef<UTF8> url) override;
  void AddDownloadToBatch(const DownloadRequestTarget& target, const FileLocation& progressFile) override;
  void StartPluginsForBatch() override;
  void StopAllPlugins() override;

 private:
  DownloadPluginManager& plugins_;
};

// Plug-in outcomes -> the service manager's outcomes. A plug-in reports no
// digest: its success is posted without one, so the file is hashed and
// checked against every requested digest and size before it may enter the
// cache, exactly as a download of our own.
class DownloadPluginOutcomeBridge : public DownloadPluginOutcomes {
 public:
  explicit DownloadPluginOutcomeBridge(DownloadManagerLink& manager) : manager_(manager) {}
  void PluginDownloadSucceeded(const DownloadRequestTarget& target) override;
  void PluginDownloadFailed(const DownloadRequestTarget& target, const DownloadError& error) override;
  void PluginDownloadInterrupted(const DownloadRequestTarget& target) override;

 private:
  DownloadManagerLink& manager_;
};
