#pragma once
// Shared pieces of the download cache tests: digests of known bytes, a
// settings provider over a scratch folder.
#include <string>

#include "crypto/digests/HashAlgorithms.h"
#include "crypto/digests/HashValue.h"
#include "downloads/cache/DownloadRequestTarget.h"
#include "downloads/cache/DownloadSettingsProvider.h"
#include "platform/locations/FileLocation.h"
#include "platform/files/FileOperations.h"
#include "support/TestSupport.h"

namespace downloadtest {

inline OpenSSLHashValue Digest(const std::string& bytes, std::int32_t nid) {
  OpenSSLHashReceiver r(nid);
  r.ReceiveAll(bytes);
  return r.GetHashValue();
}

inline FileLocation Loc(const std::string& path) { return FileLocation(MakeRef(path)); }

class TestSettings : public DownloadSettingsProvider {
 public:
  explicit TestSettings(const std::string& root) : root_(root) {}
  FileLocation GetDownloadStateDatabaseLocation() const override { return Loc(root_ + "/db/DownloadState.db"); }
  FileLocation GetDownloadsDirectory() const override { return Loc(root_ + "/downloads"); }
  FileLocation GetActiveDownloadsDirectory() const override {
    FileLocation active = Loc(root_ + "/downloads/ActiveDownloads");
    ForceDirectoryExistenceUnchecked(active);
    return active;
  }
  FileLocation GetProgressFileLocation(const DownloadRequestTarget&) const override { return FileLocation(); }
  std::uint32_t GetRetryLimit() const override { return retryLimit; }
  std::int64_t GetRetryInterval() const override { return retryInterval; }

  std::uint32_t retryLimit = 5;
  std::int64_t retryInterval = 600'000'000;

 private:
  std::string root_;
};

}  // namespace downloadtest
