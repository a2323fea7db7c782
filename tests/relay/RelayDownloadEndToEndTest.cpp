// The real VLTRelay fetching downloads from a stand-in parent: a client asks
// for files the relay lacks; the relay fetches them from the parent's
// mirror, verifies and caches them and serves them from its cache from then
// on. A transfer the parent cuts resumes with a range request; a file whose
// digest does not match is never served and is fetched again.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "HTTPExchange.h"
#include "ProcessSupport.h"
#include "RelayTestSupport.h"
#include "StandInParent.h"
#include "crypto/digests/HashValue.h"
#include "crypto/CryptoTestSupport.h"
#include "crypto/digests/HashAlgorithms.h"
#include "database/SQLite.h"
#include "deployment/DeploymentMaker.h"
#include "downloads/cache/DownloadRequestTarget.h"
#include "downloads/upstream/DownloadRequestList.h"
#include "support/TestPKI.h"
#include "support/TestSupport.h"

namespace relay_download_end_to_end_test {

namespace {

using namespace relaytest;

std::string Text(const CopiedUString<UTF8>& t) { return std::string(AsStringView(t.Ref())); }

std::string Bytes(std::size_t n, char seed) {
  std::string s(n, ' ');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + (i * 7 + i / 251) % 26);
  return s;
}

class RelayDownloading : public ::testing::Test {
 protected:
  RelayDownloading() : port_(testsupport::UnusedLoopbackPort()) {
    testsupport::EnsureCryptoSetUp();
    std::filesystem::create_directories(root_ / "var/log");
    std::filesystem::create_directories(root_ / "var/opt/VLTRelay");
    deployment::MastheadOptions options;
    options.pkiDirectory = VLT_TEST_PKI_DIR;
    deployment::WriteMasthead(options, root_ / "actionsite.afxm");
    WriteConfig();
  }
  ~RelayDownloading() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      (void)WaitForExit(pid_);
    }
  }
  std::string Log() const { return ReadIfThere(root_ / "var/log/VLTRelay.log"); }

  void WriteConfig() const {
    const auto setting = [](const std::string& application, const std::string& module, const std::string& variable,
                            const std::string& value) {
      return "[" + RelaySettingSection(application, module, variable) + "]\nvalue = " + value + "\n";
    };
    testsupport::WriteFileBytes(
        root_ / "var/opt/VLTRelay/vltrelay.config",
        "[Software\\Veltro\\Keystone Server\\GlobalOptions]\nStoragePath = " + (root_ / "var/opt/VLTRelay") + "\n" +
            setting("VLTRelay", "HTTPServer", "PortNumber", std::to_string(port_)) +
            setting("VLTRelay", "HTTPServer", "BindAddressList", "127.0.0.1") +
            // Failed downloads are retried at once rather than after ten minutes.
            (retryAtOnce_ ? setting("VLTGather", "Download", "RetryMinutes", "0") : std::string()) +
            (parentOnly_ ? setting("VLTGather", "Download", "CheckInternetFlag", "0") : std::string()) +
            "[Software\\Veltro\\KeystoneClient\\Settings\\Client\\__Relay_Control_Server1]\nvalue = " +
            parent_.URL("/") + "\n");
  }

  void Start() {
    ProcessOptions options;
    options.arguments = {"-noservice"};
    options.environment["VLT_ROOT"] = root_.Path();
    options.environment["VLT_LIBPATH"] = root_ / "modules";
    options.environment["VLTClientActionMastheadPath"] = root_ / "actionsite.afxm";
    options.outputFile = root_ / "output";
    // The port was free when picked but nothing held it: when another
    // process took it in between, the relay says so and starts again on
    // another one.
    for (int attempt = 1;; ++attempt) {
      const std::size_t logBefore = Log().size();
      const std::string clash = "socket may already be in use on port " + std::to_string(port_) + ",";
      pid_ = StartProcess(VLT_RELAY_BINARY, options);
      bool clashed = false;
      ASSERT_TRUE(EventuallyTrue([&] {
        clashed = Log().find(clash, logBefore) != std::string::npos;
        return clashed || ListensOn(pid_, port_);
      })) << Log();
      if (!clashed || attempt == 10) {
        ASSERT_FALSE(clashed) << Log();
        return;
      }
      ::kill(pid_, SIGKILL);
      (void)WaitForExit(pid_);
      port_ = testsupport::UnusedLoopbackPort();
      WriteConfig();
    }
  }

  // A dynamic download the parent holds, announced to the relay by a client.
  DownloadRequestTarget Offer(std::uint32_t actionID, const std::string& bytes) {
    OpenSSLHashReceiver sha256(DigestNID::SHA256);
    sha256.ReceiveAll(bytes);
    const DownloadRequestTarget target(actionID, sha256.GetHashValue(), bytes.size(),
                                       MakeRef("http://nowhere.invalid/" + std::to_string(actionID)));
    const std::string line = Text(DownloadRequestTargetToString(target));
    answers_ += DownloadResponseLine(MakeDownloadResponse(ParseDownloadRequestTarget(MakeRef(line)),
                                                          DownloadResponse::Available)) + "\n";
    return target;
  }
  HTTPAnswer AskRelay(const std::vector<DownloadRequestTarget>& targets) {
    std::string body = "0\n";
    for (const auto& t : targets) body += Text(DownloadRequestTargetToString(t)) + "\n";
    return Exchange(port_,
                    "POST /cgi-bin/DownloadRequest HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body,
                    false);
  }
  static std::string MirrorPath(const DownloadRequestTarget& t) {
    return "/vxmirror/downloads/sha256/" + Text(t.FirstHash().ToHexString());
  }

  // The test process's own settings reads (the stand-in parent's server) stay
  // under the same private root as the relay's.
  PrivateRoot root_;
  standin::StandInParent parent_;
  int port_;
  pid_t pid_ = -1;
  std::string answers_ = "0\n";
  bool retryAtOnce_ = true;
  // Downloads come from the parent alone: its transfer is a download's last
  // source, whose outcome is the download's.
  bool parentOnly_ = false;
};

// The first file of the given name under the folder, or empty.
std::string FindFile(const std::string& folder, const std::string& name) {
  std::error_code error;
  for (std::filesystem::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
    if (it->path().filename() == name) return it->path().string();
  return "";
}

// Bytes of the largest partial download the relay holds.
std::uintmax_t PartialBytes(const std::string& folder) {
  std::uintmax_t most = 0;
  std::error_code error;
  for (std::filesystem::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    std::error_code ignored;
    if (it->path().string().find("/ActiveDownloads/") != std::string::npos && it->is_regular_file(ignored))
      most = std::max(most, it->file_size(ignored));
  }
  return most;
}

// Each dynamic download's status name and error text, in the relay's
// download state database.
std::vector<std::string> DownloadRows(const std::string& database) {
  SQLite::DatabaseHandle db;
  SQLite::OpenDatabase(db, FileLocation(MakeRef(database)), 5'000'000, 0);
  SQLite::StatementHandle st;
  SQLite::Prepare(st, db.Get(),
                  "select s.String || ' ' || coalesce(d.ErrorString, '') from DYNAMIC_DOWNLOADS d "
                  "join DOWNLOAD_STRING s on s.Status = d.Status");
  SQLite::ScopedReset cursor(st);
  std::vector<std::string> rows;
  while (SQLite::Statement::Step(cursor) == SQLite::RowReady) {
    const char* text = SQLite::Statement::ColumnText(st.Get(), 0);
    rows.push_back(text == nullptr ? "NULL" : text);
  }
  return rows;
}

TEST_F(RelayDownloading, FetchesVerifiesCachesAndServesEachFileOnce) {
  const std::string resumed = Bytes(400'000, 'a'), checked = Bytes(300'000, 'k');
  const DownloadRequestTarget first = Offer(41, resumed);
  const DownloadRequestTarget second = Offer(42, checked);
  parent_.Answer("/DownloadRequest", {.body = answers_});
  // The parent cuts the first transfer of one file and sends a wrong copy of
  // the other before the right one.
  parent_.Answer(MirrorPath(first), {.body = resumed, .honourRange = true, .cutAfterBytes = 150'000, .times = 1});
  parent_.Answer(MirrorPath(first), {.body = resumed, .honourRange = true});
  std::string wrong = checked;
  wrong[1000] ^= 1;
  parent_.Answer(MirrorPath(second), {.body = wrong, .times = 1});
  parent_.Answer(MirrorPath(second), {.body = checked});
  Start();

  const HTTPAnswer asked = AskRelay({first, second});
  ASSERT_TRUE(asked.received) << Log();
  EXPECT_EQ(asked.status, 200);
  EXPECT_EQ(Occurrences(asked.body, "status=InProcess"), 2u) << asked.body;

  // Clients come back until the files are there; whatever is served is the
  // right file.
  for (const auto& [target, bytes] : {std::pair{first, resumed}, std::pair{second, checked}}) {
    HTTPAnswer got;
    ASSERT_TRUE(EventuallyTrue([&] {
      got = Exchange(port_, GetRequest(MirrorPath(target)), false);
      EXPECT_TRUE(got.status != 200 || got.body == bytes);
      return got.status == 200;
    })) << Log();
  }
  // Later clients are served from the cache.
  EXPECT_NE(AskRelay({first, second}).body.find("status=Available"), std::string::npos);
  EXPECT_EQ(Exchange(port_, GetRequest(MirrorPath(first)), false).status, 200);

  std::vector<std::string> firstRanges;
  std::size_t secondFetches = 0;
  for (const auto& r : parent_.Requests()) {
    if (r.path == MirrorPath(first)) firstRanges.push_back(r.Header("Range"));
    if (r.path == MirrorPath(second)) ++secondFetches;
  }
  EXPECT_EQ(firstRanges, (std::vector<std::string>{"bytes=0-", "bytes=150000-"}));
  EXPECT_EQ(secondFetches, 2u);  // the wrong copy was refused and fetched again
}

// A download in flight when the relay is stopped is suspended, not failed:
// at the next start it goes on at once from the bytes it had, instead of
// waiting out the retry interval (ten minutes by default) under an error.
TEST_F(RelayDownloading, AStopSuspendsTheDownloadInFlightAndTheNextStartResumesIt) {
  retryAtOnce_ = false;
  parentOnly_ = true;
  WriteConfig();
  const std::string bytes = Bytes(1'000'000, 's');
  const DownloadRequestTarget target = Offer(51, bytes);
  parent_.Answer("/DownloadRequest", {.body = answers_});
  // The first transfer would take 40 s: it is in the middle when the stop
  // comes, with bytes arriving while the relay stops.
  parent_.Answer(MirrorPath(target), {.body = bytes,
                                      .honourRange = true,
                                      .times = 1,
                                      .trickleBytes = 500,
                                      .trickleInterval = std::chrono::milliseconds(20)});
  parent_.Answer(MirrorPath(target), {.body = bytes, .honourRange = true});
  Start();
  ASSERT_TRUE(AskRelay({target}).received) << Log();
  const std::string storage = root_ / "var/opt/VLTRelay";
  ASSERT_TRUE(EventuallyTrue([&] { return PartialBytes(storage) > 0; })) << Log();

  EXPECT_EQ(SignalAndWaitForExit(pid_, SIGTERM), 0) << Log();
  pid_ = -1;
  const std::string database = FindFile(storage, "DownloadState.db");
  ASSERT_FALSE(database.empty());
  EXPECT_EQ(DownloadRows(database), (std::vector<std::string>{"SUSPENDED "})) << Log();
  const std::uintmax_t kept = PartialBytes(storage);
  EXPECT_GT(kept, 0u);

  Start();
  // No client asks again: the relay takes the download up by itself.
  ASSERT_TRUE(EventuallyTrue([&] {
    std::size_t fetches = 0;
    for (const auto& r : parent_.Requests()) fetches += r.path == MirrorPath(target) ? 1 : 0;
    return fetches == 2;
  })) << Log();
  HTTPAnswer got;
  ASSERT_TRUE(EventuallyTrue([&] {
    got = Exchange(port_, GetRequest(MirrorPath(target)), false);
    return got.status == 200;
  })) << Log();
  EXPECT_EQ(got.body, bytes);
  std::vector<std::string> ranges;
  for (const auto& r : parent_.Requests())
    if (r.path == MirrorPath(target)) ranges.push_back(r.Header("Range"));
  EXPECT_EQ(ranges, (std::vector<std::string>{"bytes=0-", "bytes=" + std::to_string(kept) + "-"}));
  EXPECT_EQ(Log().find("HTTP Error 23"), std::string::npos) << Log();
}

}  // namespace

}  // namespace relay_download_end_to_end_test
