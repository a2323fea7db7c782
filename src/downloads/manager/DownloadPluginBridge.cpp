#include "downloads/manager/DownloadPluginBridge.h"

bool DownloadPluginHandoffBridge::HasPluginForURL(UStringRef<UTF8> url) { return plugins_.HasPluginForURL(url); }

void DownloadPluginHandoffBridge::AddDownloadToBatch(const DownloadRequestTarget& target,
                                                     const FileLocation& progressFile) {
  plugins_.AddDownloadToBatch(target, progressFile);
}

void DownloadPluginHandoffBridge::StartPluginsForBatch() { plugins_.StartPluginsForBatch(); }

void DownloadPluginHandoffBridge::StopAllPlugins() { plugins_.StopAllPlugins(); }

void DownloadPluginOutcomeBridge::PluginDownloadSucceeded(const DownloadRequestTarget& target) {
  manager_.DownloadSucceeded(target, std::nullopt);
}

void DownloadPluginOutcomeBridge::PluginDownloadFailed(const DownloadRequestTarget& target,
                                                      const DownloadError& error) {
  manager_.DownloadFailed(target, error);
}

void DownloadPluginOutcomeBridge::PluginDownloadInterrupted(const DownloadRequestTarget& target) {
  manager_.DownloadSuspended(target);
}
