#pragma once
// A download state database and a download cache over one scratch folder.
#include <memory>
#include <string>
#include <vector>

#include "crypto/digests/MappedHashes.h"
#include "downloads/cache/DownloadCache.h"
#include "downloads/cache/DownloadState.h"
#include "downloads/cache/DownloadStateSchema.h"
#include "downloads/cache/DownloadTestSupport.h"
#include "downloads/upstream/DownloadPings.h"
#include "support/TestSupport.h"

namespace upstreamtest {

class StateAndCache {
 public:
  StateAndCache() : settings(scratch.Path()) {
    InitializeDownloadState(settings);
    state = std::make_unique<DownloadState>(settings);
    ForceDirectoryExistenceUnchecked(downloadtest::Loc(scratch / "sha1"));
    cache = std::make_unique<DownloadCache>(downloadtest::Loc(scratch / "sha1"),
                                            downloadtest::Loc(scratch / "DownloadCache.db"), 1'073'741'824, 0);
  }

  // A file with the given bytes in the incoming folder.
  FileLocation Incoming(const std::string& name, const std::string& bytes) {
    ForceDirectoryExistenceUnchecked(downloadtest::Loc(scratch / "incoming"));
    testsupport::WriteFileBytes(scratch / ("incoming/" + name), bytes);
    return downloadtest::Loc(scratch / ("incoming/" + name));
  }
  // Puts bytes into the cache as a verified file would arrive.
  void Cache(const std::string& bytes) {
    const FileLocation file = Incoming("cached", bytes);
    MappedHashes hashes;
    hashes.Compute(file, nullptr);
    cache->AddFile(file, hashes);
  }

  testsupport::ScratchDirectory scratch;
  downloadtest::TestSettings settings;
  std::unique_ptr<DownloadState> state;
  std::unique_ptr<DownloadCache> cache;
};

// The download manager as the ping handlers and the retry command see it:
// records what it is handed.
class RecordingPingHandoff : public DownloadPingHandoff {
 public:
  void QueueDownloadRequests(DownloadRequestTargetList& targets, std::uint32_t flag) override {
    queued.insert(queued.end(), targets.begin(), targets.end());
    flags.push_back(flag);
  }
  void RetryDownloads(DownloadRequestTargetList& targets, std::uint32_t flag) override {
    retried.insert(retried.end(), targets.begin(), targets.end());
    flags.push_back(flag);
  }
  std::uint64_t ActiveDownloadsSizeLimit() const override { return 0; }

  DownloadRequestTargetList queued, retried;
  std::vector<std::uint32_t> flags;
};

}  // namespace upstreamtest
