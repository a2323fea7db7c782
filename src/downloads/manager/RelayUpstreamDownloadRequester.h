#pragma once
// RelayUpstreamDownloadRequester: asks the parent relay's DownloadRequest
// plug-in for the files this relay lacks, one POST per batch on a thread of
// the manager's list. What the parent holds (Available) is queued for
// download from it; what the parent cannot take for lack of room fails at
// once; what it is still fetching waits for its download ping.
//
//   RelayUpstreamDownloadRequester requester(manager, parentRequester);
//   requester.RequestDownloads(targets, threads, interruptor);   // returns at once
#include <cstdint>
#include <optional>

#include "crypto/digests/HashValue.h"
#include "downloads/manager/Downloader.h"

class HTTPRequester;

// A target within one batch as the parent's answer names it. Keys are made
// from the target as the parent reads it back from its text form, so the
// first hash is the one the parent will echo.
struct UpstreamRequestKey {
  std::optional<OpenSSLHashValue> hash;
  std::optional<std::uint32_t> actionID;
  std::optional<std::uint32_t> downloadIndex;

  static UpstreamRequestKey Of(const DownloadRequestTarget& target);
  friend bool operator<(const UpstreamRequestKey& a, const UpstreamRequestKey& b);
};

class RelayUpstreamDownloadRequester : public UpstreamDownloadRequester {
 public:
  RelayUpstreamDownloadRequester(DownloadManagerLink& manager, HTTPRequester& parentRequester);

  void RequestDownloads(const DownloadRequestTargetList& targets, ThreadList& threads,
                        ThreadInterruptor& interruptor) override;
  // One exchange with the parent, on the calling thread.
  void SendDownloadRequests(const DownloadRequestTargetList& targets, Interruptor& interruptor);

 private:
  DownloadManagerLink& manager_;
  HTTPRequester& requester_;
};
