#pragma once
// RelayDownloader: the relay's Downloader. Each download runs on a thread of
// the manager's list: the thread walks the target's URLs (the parent's mirror,
// then the file's own URL), makes one attempt per URL into the progress file
// (resuming what is there with a range request), keeps the ActiveDownloads
// folder within its limit, and reports one outcome to the manager.
//
//   RelayDownloader downloader(options, manager, requester);
//   downloader.StartDownload(target, progressFile, threads, interruptor);
//
// The ActiveDownloads bytes are reserved and released through the manager's
// own lock (DownloadManagerLink), so one guard covers every change of them.
#include <cstdint>
#include <functional>
#include <optional>

#include "crypto/digests/HashValue.h"
#include "downloads/manager/Downloader.h"
#include "downloads/manager/RelayDownloadHttpHandler.h"
#include "foundation/text/UString.h"

class DownloadOptions;
class DownloadState;
class HTTPRequester;

class RelayDownloader : public Downloader {
 public:
  RelayDownloader(const DownloadOptions& options, DownloadManagerLink& manager, HTTPRequester& requester);
  ~RelayDownloader() override;

  void StartDownload(const DownloadRequestTarget& target, const FileLocation& progressFile, ThreadList& threads,
                     ThreadInterruptor& interruptor) override;
  void SuspendDownload(const DownloadRequestTarget& target) override;
  // POSTs "{parent}/vxmirror/downloads/{aid}/expired"; failures are logged.
  void NotifyExpiredActionToParent(const DownloadRequestTarget& target) override;

  // Files on this machine that a download is taken from before any
  // transfer; none by default.
  void SetLocalFileSource(LocalFileSource* source) { local_ = source; }
  // The CA file that servers other than the parent are verified against;
  // without one the transfer library's own bundle is used.
  void SetCaFileSource(std::function<FileLocation()> source) { caFile_ = std::move(source); }

  // Whether the URL points at the parent relay (or at 127.0.0.1).
  static bool IsParentURL(UStringRef<UTF8> url);
  // The same; without anyLoopback only the configured parent's authority counts.
  static bool IsParentURL(UStringRef<UTF8> url, bool anyLoopback);

  // One attempt from one source; the digest of the whole file when it was
  // written from its first byte. `reserved` learns the ActiveDownloads bytes
  // the attempt reserved after asking the source for the size.
  std::optional<OpenSSLHashValue> Download(DownloadRequestTarget& target, UStringRef<UTF8> sourceURL,
                                           const FileLocation& progressFile, DownloadState& state,
                                           std::optional<DownloadError>& error, Interruptor& interruptor,
                                           std::uint64_t& reserved);

  // Runs a download on the calling thread (the body of the download thread).
  void DownloadThread(DownloadRequestTarget target, const FileLocation& progressFile, Interruptor& interruptor);

 private:
  // Copies a local file with the target's content into the progress file;
  // false (and nothing held) when there is none or it cannot be copied.
  bool TakeLocalFile(const DownloadRequestTarget& target, const FileLocation& progressFile);

  const DownloadOptions& options_;
  DownloadManagerLink& manager_;
  HTTPRequester& requester_;
  DownloadSuspensionSet suspensions_;
  LocalFileSource* local_ = nullptr;
  std::function<FileLocation()> caFile_;
};

// The size of the file at the location, 0 when nothing is there.
std::uint64_t ProgressFileSize(const FileLocation& location);
