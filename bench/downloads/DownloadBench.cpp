// The download state database and the download cache at scale.
//
//   bench_downloads state DIR ROWS     fills DownloadState.db with ROWS rows and
//                                      times a work pass of queries and changes
//   bench_downloads cache DIR FILES    fills DIR/sha1 with FILES files and times
//                                      the cache's synchronization and commit
//
// Prints one line per figure: "<name> <seconds>".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "crypto/setup/CryptoSetup.h"
#include "crypto/digests/HashAlgorithms.h"
#include "database/SQLite.h"
#include "downloads/cache/DownloadCache.h"
#include "downloads/cache/DownloadSettingsProvider.h"
#include "downloads/cache/DownloadState.h"
#include "platform/threads/Event.h"
#include "platform/files/FileOperations.h"

namespace {

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

template <class Work>
void Time(const char* name, Work&& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  std::printf("%s %.6f\n", name, Seconds(start));
  std::fflush(stdout);
}

FileLocation Loc(const std::string& path) { return FileLocation(MakeRef(path)); }

class Settings : public DownloadSettingsProvider {
 public:
  explicit Settings(std::string root) : root_(std::move(root)) {}
  FileLocation GetDownloadStateDatabaseLocation() const override { return Loc(root_ + "/DownloadState.db"); }
  FileLocation GetDownloadsDirectory() const override { return Loc(root_ + "/downloads"); }
  FileLocation GetActiveDownloadsDirectory() const override {
    ForceDirectoryExistenceUnchecked(Loc(root_ + "/downloads/ActiveDownloads"));
    return Loc(root_ + "/downloads/ActiveDownloads");
  }
  FileLocation GetProgressFileLocation(const DownloadRequestTarget&) const override { return FileLocation(); }
  std::uint32_t GetRetryLimit() const override { return 5; }
  std::int64_t GetRetryInterval() const override { return 600'000'000; }

 private:
  std::string root_;
};

OpenSSLHashValue DigestOf(const std::string& bytes, std::int32_t nid) {
  OpenSSLHashReceiver r(nid);
  r.ReceiveAll(bytes);
  return r.GetHashValue();
}

// Rows by kind: 10% URL requests, 40% indexed, 50% dynamic; statuses spread
// so that about 1% are suspended and 1% due for a retry, the rest finished.
void Fill(const Settings& settings, int rows) {
  DownloadState state(settings);
  state.Initialize();
  sqlite3* db = state.Connection();
  SQLite::Transaction transaction(db, SQLite::TransactionMode::Immediate);
  SQLite::StatementHandle url, indexed, dynamic;
  SQLite::Prepare(url, db, "insert into URL_REQUESTS values (?, ?, 1700000000, 0, NULL, NULL)");
  SQLite::Prepare(indexed, db,
                  "insert into INDEXED_DOWNLOADS values (?, ?, ?, 'sha256', ?, 1000, NULL, ?, 1700000000, 0, NULL, NULL)");
  SQLite::Prepare(dynamic, db, "insert into DYNAMIC_DOWNLOADS values (?, 'sha1', ?, ?, 1000, ?, ?, 1700000000, 0, NULL, NULL)");
  auto status = [](int i) -> std::int64_t {
    if (i % 100 == 0) return DownloadStatusValue::SUSPENDED;
    if (i % 100 == 1) return DownloadStatusValue::FAILED;
    return DownloadStatusValue::COMPLETED;
  };
  for (int i = 0; i < rows; ++i) {
    const int kind = i % 10;
    const std::int64_t action = i / 10;
    if (kind == 0) {
      SQLite::Statement::BindInt64(url.Get(), 1, action);
      SQLite::Statement::BindInt64(url.Get(), 2, status(i));
      SQLite::ScopedReset c(url);
      SQLite::Statement::Step(c);
    } else if (kind <= 4) {
      const std::string u = "http://server/files/" + std::to_string(i);
      const std::string hex = DigestOf(u, DigestNID::SHA256).ToNarrowHexString();
      SQLite::Statement::BindInt64(indexed.Get(), 1, action);
      SQLite::Statement::BindInt64(indexed.Get(), 2, kind);
      SQLite::Statement::BindText(indexed.Get(), 3, MakeRef(u));
      SQLite::Statement::BindBlob(indexed.Get(), 4, hex.data(), hex.data() + hex.size());
      SQLite::Statement::BindInt64(indexed.Get(), 5, status(i));
      SQLite::ScopedReset c(indexed);
      SQLite::Statement::Step(c);
    } else {
      const std::string u = "http://server/dynamic/" + std::to_string(i);
      const OpenSSLHashValue h = DigestOf(u, DigestNID::SHA1);
      const std::string hex = h.ToNarrowHexString();
      SQLite::Statement::BindInt64(dynamic.Get(), 1, action);
      SQLite::Statement::BindBlob(dynamic.Get(), 2, hex.data(), hex.data() + hex.size());
      SQLite::Statement::BindText(dynamic.Get(), 3, MakeRef(u));
      SQLite::Statement::BindInt64(dynamic.Get(), 4, DownloadHashCRC(h));
      SQLite::Statement::BindInt64(dynamic.Get(), 5, status(i));
      SQLite::ScopedReset c(dynamic);
      SQLite::Statement::Step(c);
    }
  }
  url.Reset();
  indexed.Reset();
  dynamic.Reset();
  transaction.Commit();
}

// What one pass of the download manager asks of the database: the retry and
// suspended lists, then for 100 downloads the look-ups and status changes of
// queueing and starting them, and the per-hash, per-CRC and per-action reads
// of pings and mirror requests.
void WorkPass(const Settings& settings, int rows) {
  DownloadState state(settings);
  std::size_t found = state.GetDownloadsDueForRetry().size() + state.GetSuspendedDownloads().size();
  for (int n = 0; n < 100; ++n) {
    const int i = (n * 997 + 5) % rows / 10 * 10 + 5;  // a dynamic row
    const std::string u = "http://server/dynamic/" + std::to_string(i);
    const OpenSSLHashValue h = DigestOf(u, DigestNID::SHA1);
    const DownloadRequestTarget target(static_cast<std::uint32_t>(i / 10), h, 1000, MakeRef(u));
    found += state.GetState(target) ? 1 : 0;
    found += state.IsBeingDownloaded(target) ? 1 : 0;
    found += state.GetDynamicDownloadsForHash(h).size();
    found += state.GetDynamicDownloadsForCRC(DownloadHashCRC(h)).size();
    found += state.GetUnfinishedDownloadsForAction(static_cast<std::uint32_t>(i / 10)).size();
    const DownloadRequestTarget fresh(static_cast<std::uint32_t>(rows + n), 1, MakeRef(u), std::nullopt, 1000);
    state.SetQueued(fresh);
    state.SetDownloading(fresh);
    state.SetCompleted(fresh);
  }
  if (found == 0) std::fprintf(stderr, "bench: the work pass found nothing\n");
}

int StateBench(const std::string& dir, int rows) {
  const Settings settings(dir);
  Time("state_fill", [&] { Fill(settings, rows); });
  Time("due_and_suspended", [&] {
    DownloadState state(settings);
    if (state.GetDownloadsDueForRetry().size() + state.GetSuspendedDownloads().size() == 0) std::abort();
  });
  Time("work_pass_indexed", [&] { WorkPass(settings, rows); });
  {
    DownloadState state(settings);
    const std::string sql =
                    "drop index URL_REQUESTS_BY_STATUS; drop index INDEXED_DOWNLOADS_BY_STATUS; drop index "
                    "INDEXED_DOWNLOADS_BY_URL; drop index DYNAMIC_DOWNLOADS_BY_STATUS; drop index "
                    "DYNAMIC_DOWNLOADS_BY_HASH; drop index DYNAMIC_DOWNLOADS_BY_CRC; delete from INDEXED_DOWNLOADS "
                    "where ActionID >= " + std::to_string(rows);
    SQLite::Execute(state.Connection(), sql.c_str());
  }
  Time("work_pass_primary_keys_only", [&] { WorkPass(settings, rows); });
  return 0;
}

int CacheBench(const std::string& dir, int files) {
  const FileLocation folder = Loc(dir + "/sha1");
  const FileLocation database = Loc(dir + "/DownloadCache.db");
  ForceDirectoryExistenceUnchecked(folder);
  Time("cache_fill", [&] {
    for (int i = 0; i < files; ++i) {
      const std::string content = "cached file " + std::to_string(i);
      const std::string name = DigestOf(content, DigestNID::SHA1).ToNarrowHexString();
      // Plain writes: the bench measures the cache, not how files arrive.
      std::FILE* f = std::fopen((dir + "/sha1/" + name).c_str(), "wb");
      if (f == nullptr || std::fwrite(content.data(), 1, content.size(), f) != content.size()) std::abort();
      std::fclose(f);
    }
  });
  Event stop;
  {
    std::unique_ptr<DownloadCache> cache;
    Time("cache_open_empty", [&] { cache = std::make_unique<DownloadCache>(folder, database, 1ULL << 40, 0); });
    Time("sync_hash_all", [&] { cache->SynchronizeTask(stop); });
    Time("commit", [&] { cache->WriteIndex(stop); });
    if (cache->GetEntries().size() != static_cast<std::size_t>(files)) std::fprintf(stderr, "bench: index incomplete\n");
  }
  std::unique_ptr<DownloadCache> cache;
  Time("cache_open_load", [&] { cache = std::make_unique<DownloadCache>(folder, database, 1ULL << 40, 0); });
  Time("sync_unchanged", [&] { cache->SynchronizeTask(stop); });
  std::vector<OpenSSLHashValue> digests;
  for (int i = 0; i < 100000; ++i) digests.push_back(DigestOf("cached file " + std::to_string(i % files), DigestNID::SHA256));
  Time("lookups_100000", [&] {
    std::size_t hits = 0;
    for (const auto& d : digests) hits += cache->HasFile(d) ? 1 : 0;
    if (hits != digests.size()) std::fprintf(stderr, "bench: look-ups missed\n");
  });
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s state|cache DIR COUNT\n", argv[0]);
    return 2;
  }
  ::setenv("VLT_LIBPATH", "/nonexistent/bench-module-directory", 1);
  SetFIPSMode(FIPSMode::Off, false);
  const std::string mode = argv[1];
  const int count = std::atoi(argv[3]);
  if (mode == "state") return StateBench(argv[2], count);
  if (mode == "cache") return CacheBench(argv[2], count);
  return 2;
}
