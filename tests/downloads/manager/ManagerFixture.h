#pragma once
// The pieces the download manager tests share: download options over a
// scratch folder, a stand-in parent the relay's settings point at, and a
// manager link that records what downloads report.
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "StandInParent.h"
#include "crypto/CryptoTestSupport.h"
#include "crypto/digests/HashAlgorithms.h"
#include "downloads/cache/DownloadCache.h"
#include "downloads/cache/DownloadState.h"
#include "downloads/cache/DownloadStateSchema.h"
#include "downloads/cache/DownloadTestSupport.h"
#include "downloads/manager/DownloadOptions.h"
#include "downloads/manager/Downloader.h"
#include "platform/files/FileOperations.h"
#include "settings/ConfigRoot.h"
#include "support/TestSupport.h"

namespace managertest {

using downloadtest::Digest;
using downloadtest::Loc;

inline constexpr const char* ClientPrefix = "Software\\Veltro\\KeystoneClient\\Settings\\Client\\";

class TestOptions : public DownloadOptions {
 public:
  explicit TestOptions(const std::string& root) : root_(root) {}
  FileLocation GetDownloadStateDatabaseLocation() const override { return Loc(root_ + "/DownloadState.db"); }
  FileLocation GetDownloadsDirectory() const override { return Loc(root_ + "/downloads"); }
  FileLocation GetActiveDownloadsDirectory() const override {
    const FileLocation active = Loc(root_ + "/downloads/ActiveDownloads");
    ForceDirectoryExistenceUnchecked(active);
    return active;
  }
  FileLocation GetProgressFileLocation(const DownloadRequestTarget& target) const override {
    return ProgressFileIn(GetActiveDownloadsDirectory(), target);
  }
  std::uint32_t GetRetryLimit() const override { return 5; }
  std::int64_t GetRetryInterval() const override { return retryInterval; }
  bool GetCheckParentFlag() const override { return checkParent; }
  bool GetCheckInternetFlag() const override { return checkInternet; }
  std::uint32_t GetMaxDownloadJobs() const override { return maxJobs; }
  FileLocation GetCacheDirectory() const override { return Loc(root_ + "/downloads/sha1"); }
  FileLocation GetActionURLsDirectory() const override { return Loc(root_ + "/downloads/ActionURLs"); }
  FileLocation GetWhitelistLocation() const override { return Loc(root_ + "/DownloadWhitelist.txt"); }

  bool checkParent = true;
  bool checkInternet = true;
  std::uint32_t maxJobs = 4294967295u;
  std::int64_t retryInterval = 600'000'000;

 private:
  std::string root_;
};

// Records the outcomes a downloader reports; the ActiveDownloads bytes are
// kept as the manager keeps them.
class RecordingLink : public DownloadManagerLink {
 public:
  struct Outcome {
    std::string kind;  // "succeeded", "failed", "suspended", "expired"
    DownloadRequestTarget target;
    std::optional<OpenSSLHashValue> digest;
    std::optional<DownloadError> error;
  };

  void DownloadSucceeded(const DownloadRequestTarget& t, const std::optional<OpenSSLHashValue>& d) override {
    Add({"succeeded", t, d, std::nullopt});
  }
  void DownloadFailed(const DownloadRequestTarget& t, const DownloadError& e) override {
    Add({"failed", t, std::nullopt, e});
  }
  void DownloadSuspended(const DownloadRequestTarget& t) override { Add({"suspended", t, std::nullopt, std::nullopt}); }
  void SuspendForExpiration(const DownloadRequestTarget& t, const FileLocation&) override {
    Add({"expired", t, std::nullopt, std::nullopt});
  }
  std::uint64_t ActiveDownloadsLimit() override { return limit; }
  bool TryReserveActiveDownloads(std::uint64_t bytes, std::uint64_t& use) override {
    std::lock_guard<std::mutex> hold(mutex);
    use = inUse;
    if (limit != 0 && bytes + inUse > limit) return false;
    inUse += bytes;
    return true;
  }
  std::uint64_t AdjustActiveDownloads(std::int64_t delta) override {
    std::lock_guard<std::mutex> hold(mutex);
    inUse = static_cast<std::uint64_t>(static_cast<std::int64_t>(inUse) + delta);
    return inUse;
  }
  void QueueDownloadRequests(DownloadRequestTargetList& targets, std::uint32_t flag) override {
    std::lock_guard<std::mutex> hold(mutex);
    queued.insert(queued.end(), targets.begin(), targets.end());
    flags.push_back(flag);
    changed.notify_all();
  }
  void SetDownloadFailed(const DownloadRequestTarget& t, const DownloadError& e) override {
    Add({"set-failed", t, std::nullopt, e});
  }
  bool IsURLWhitelisted(UStringRef<UTF8> url) override {
    std::lock_guard<std::mutex> hold(mutex);
    for (const std::string& allowed : whitelist)
      if (AsStringView(url) == allowed) return true;
    return false;
  }

  // Waits for n outcomes (or queue calls); false after the deadline.
  bool WaitFor(std::size_t n) {
    std::unique_lock<std::mutex> hold(mutex);
    return changed.wait_for(hold, std::chrono::seconds(30), [&] { return outcomes.size() + flags.size() >= n; });
  }
  std::vector<Outcome> Outcomes() {
    std::lock_guard<std::mutex> hold(mutex);
    return outcomes;
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Outcome> outcomes;
  DownloadRequestTargetList queued;
  std::vector<std::uint32_t> flags;
  std::vector<std::string> whitelist;
  std::uint64_t limit = 0;
  std::uint64_t inUse = 0;

 private:
  void Add(Outcome o) {
    std::lock_guard<std::mutex> hold(mutex);
    outcomes.push_back(std::move(o));
    changed.notify_all();
  }
};

// A private root with the relay's settings pointing at a stand-in parent,
// and a download state database and cache over a scratch folder.
class ParentFixture : public ConfigRoot {
 protected:
  void SetUp() override {
    testsupport::EnsureCryptoSetUp();
    ConfigRoot::SetUp();
    Configure({});
    InitializeDownloadState(options);
    state = std::make_unique<DownloadState>(options);
    ForceDirectoryExistenceUnchecked(options.GetCacheDirectory());
    cache = std::make_unique<DownloadCache>(options.GetCacheDirectory(), Loc(scratch.Path() + "/DownloadCache.db"),
                                            1'073'741'824, 0);
  }
  void TearDown() override {
    cache.reset();
    state.reset();
    ConfigRoot::TearDown();
  }

  // The relay's client settings: the parent's URL and further entries.
  void Configure(std::initializer_list<std::pair<std::string, std::string>> more) {
    std::string text = OneEntry(std::string(ClientPrefix) + "__Relay_Control_Server1", "value", parent.URL("/"));
    for (const auto& [key, value] : more) text += OneEntry(std::string(ClientPrefix) + key, "value", value);
    Write(RelayConfig, text);
    ResetConfigFilesForTesting();
  }

  std::string ReadProgress(const DownloadRequestTarget& target) {
    return testsupport::ReadFileBytes(std::string(AsStringView(options.GetProgressFileLocation(target).Text().Ref())));
  }

  // The stand-in parent's server reads settings as it starts: under the
  // test's private root already.
  struct EarlyRoot {
    explicit EarlyRoot(const std::string& path) {
      ::setenv("VLT_ROOT", path.c_str(), 1);
      ResetConfigFilesForTesting();
    }
  } early{root_.Path()};
  standin::StandInParent parent;
  testsupport::ScratchDirectory scratch;
  TestOptions options{scratch.Path()};
  std::unique_ptr<DownloadState> state;
  std::unique_ptr<DownloadCache> cache;
};

// Bytes of a given length that differ along the way.
inline std::string Bytes(std::size_t n, char seed = 'a') {
  std::string s(n, ' ');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + (i * 7 + i / 251) % 26);
  return s;
}

}  // namespace managertest
