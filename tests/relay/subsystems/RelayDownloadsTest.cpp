// The relay's download road from a client's request to the cache: a client
// asks the relay's DownloadRequest plug-in for a file it lacks, the relay
// asks its parent, fetches the file from the parent's mirror, verifies and
// caches it, and every later client gets it from the relay's cache.
#include "relay/subsystems/DownloadStartup.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "StandInParent.h"
#include "crypto/CryptoTestSupport.h"
#include "crypto/digests/HashAlgorithms.h"
#include "downloads/cache/DownloadCache.h"
#include "downloads/cache/DownloadRequestFile.h"
#include "downloads/cache/DownloadState.h"
#include "downloads/manager/DownloadOptions.h"
#include "downloads/cache/DownloadRequestTarget.h"
#include "downloads/manager/ServiceDownloadManager.h"
#include "downloads/upstream/DownloadRequestList.h"
#include "http/client/HTTPRequester.h"
#include "http/server/ServerTestSupport.h"
#include "relay/RelayTestSupport.h"

namespace relay_downloads_test {

namespace {

std::string Text(const CopiedUString<UTF8>& t) { return std::string(AsStringView(t.Ref())); }

OpenSSLHashValue Digest(const std::string& bytes, std::int32_t nid) {
  OpenSSLHashReceiver r(nid);
  r.ReceiveAll(bytes);
  return r.GetHashValue();
}

class RelayDownloadsTest : public servertest::ServerFixture {
 protected:
  void SetUp() override {
    testsupport::EnsureCryptoSetUp();
    root_.WriteRelayConfig(
        {{"Software\\Veltro\\KeystoneClient\\Settings\\Client\\__Relay_Control_Server1", {{"value", parent_.URL("/")}}}});
    RelayDownloadSettings settings;
    settings.downloadsFolder = FileLocation(MakeRef(root_ / "downloads"));
    settings.stateDatabase = FileLocation(MakeRef(root_ / "DownloadState.db"));
    settings.cacheDatabase = FileLocation(MakeRef(root_ / "DownloadCache.db"));
    settings.whitelist = FileLocation(MakeRef(root_ / "DownloadWhitelist.txt"));
    // The deployment allows one host of its own and the plug-in's store.
    std::ofstream(root_ / "DownloadWhitelist.txt") << "http://allowed\\.invalid.*\nvault://store/file\n";
    settings.cacheSizeLimit = 1'073'741'824;
    settings.pluginDatabase = FileLocation(MakeRef(root_ / "DownloadPlugins.db"));
    settings.pluginInbox = FileLocation(MakeRef(root_ / "inbox"));
    downloads_ = std::make_unique<RelayDownloads>(settings, requester_, stop_);
    downloads_->RegisterPlugIns(plugIns_, nullptr);
    downloads_->Start();
    Start();
  }
  void TearDown() override {
    Stop();
    downloads_.reset();
  }
  servertest::Response Post(const std::string& body) {
    servertest::Client client(port_);
    client.Send("POST /cgi-bin/DownloadRequest HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body);
    return client.Read();
  }

  relaytest::PrivateRoot root_;
  standin::StandInParent parent_;
  HTTPRequester requester_;
  std::unique_ptr<RelayDownloads> downloads_;
};

TEST_F(RelayDownloadsTest, AFileTheRelayLacksIsFetchedOnceAndThenServedFromItsCache) {
  std::string bytes(300'000, 'x');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + (i * 13 + i / 7) % 26);
  const OpenSSLHashValue sha256 = Digest(bytes, DigestNID::SHA256);
  const DownloadRequestTarget target(31, sha256, bytes.size(), MakeRef("http://nowhere.invalid/file"));
  const std::string line = Text(DownloadRequestTargetToString(target));
  const std::string mirror = "/vxmirror/downloads/sha256/" + Text(sha256.ToHexString());

  // The parent has the file and says so.
  std::string answer;
  StringReceiver sink(&answer);
  WriteDownloadResponseList({MakeDownloadResponse(ParseDownloadRequestTarget(MakeRef(line)), DownloadResponse::Available)},
                            sink);
  parent_.Answer("/DownloadRequest", {.body = answer});
  parent_.Answer(mirror, {.body = bytes, .honourRange = true});

  const servertest::Response first = Post("0\n" + line + "\n");
  EXPECT_EQ(first.status, 200);
  EXPECT_NE(first.body.find("status=InProcess"), std::string::npos);

  // The relay works on its own threads; the client comes back until the file is there.
  servertest::Response fetched;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  do {
    servertest::Client client(port_);
    fetched = client.Get(mirror);
    if (fetched.status == 200) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  ASSERT_EQ(fetched.status, 200);
  EXPECT_TRUE(fetched.body == bytes);
  EXPECT_TRUE(downloads_->Cache().HasFile(sha256));

  // Later clients: answered from the cache, nothing more asked of the parent.
  EXPECT_NE(Post("0\n" + line + "\n").body.find("status=Available"), std::string::npos);
  servertest::Client again(port_);
  EXPECT_EQ(again.Get(mirror).status, 200);
  std::size_t fetches = 0;
  for (const auto& r : parent_.Requests()) fetches += r.path == mirror;
  EXPECT_EQ(fetches, 1u);
}

// A download plug-in registered through the inbox is run by the relay's own
// passes, and what it fetched is verified into the cache.
TEST_F(RelayDownloadsTest, APluginRegisteredThroughTheInboxFetchesIntoTheCache) {
  const std::string bytes(70'000, 'p');
  const OpenSSLHashValue sha256 = Digest(bytes, DigestNID::SHA256);
  const std::string source = root_ / "source.bin";
  std::ofstream(source, std::ios::binary) << bytes;
  const std::string program = root_ / "plugin";
  std::ofstream(program) << "#!/bin/sh\n"
                         << "exec >/dev/null 2>&1\n"
                         << "arg=\"${1#--downloads=}\"\n"
                         << "batch=$(sed -e 's/^{\"id\":\\([0-9]*\\).*/\\1/' \"$arg\")\n"
                         << "id=$(grep -o '{\"id\":[0-9]*,\"file\"' \"$arg\" | sed 's/[^0-9]//g')\n"
                         << "file=$(sed 's|\\\\u002f|/|g' \"$arg\" | grep -o '\"file\":\"[^\"]*\"' | "
                         << "sed 's/^\"file\":\"//;s/\"$//')\n"
                         << "cp '" << source << "' \"$file\"\n"
                         << "printf '{\"message\":\"status\",\"id\":%s,\"status\":[{\"id\":%s,\"success\":true,"
                         << "\"error\":null}]}' \"$batch\" \"$id\" > '" << root_ / "inbox" << "/.t'\n"
                         << "mv '" << root_ / "inbox" << "/.t' '" << root_ / "inbox" << "/plugin_status'\n";
  ::chmod(program.c_str(), 0700);

  // The inbox exists once the road is built; the passes read and delete
  // the registration. A pass may read a file the moment its name appears,
  // so it is written beside the inbox and renamed in.
  const std::string add = root_ / "inbox/plugin_add";
  const std::string aside = root_ / "plugin_add";
  testsupport::WriteFileBytes(aside, "{\"message\":\"add\",\"protocol\":\"vault\",\"location\":\"" + program + "\"}");
  std::filesystem::rename(aside, add);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (::access(add.c_str(), F_OK) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_NE(::access(add.c_str(), F_OK), 0);

  const DownloadRequestTarget target(32, sha256, bytes.size(), MakeRef("vault://store/file"));
  std::string answer;
  StringReceiver sink(&answer);
  WriteDownloadResponseList({MakeDownloadResponse(target, DownloadResponse::Available)}, sink);
  parent_.Answer("/DownloadRequest", {.body = answer});
  DownloadRequestTargetList targets{target};
  downloads_->Manager().QueueDownloadRequests(targets, 0);
  while (!downloads_->Cache().HasFile(sha256) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(downloads_->Cache().HasFile(sha256));
  for (const auto& r : parent_.Requests()) EXPECT_EQ(r.path.find("/vxmirror/"), std::string::npos) << r.path;
}

// A loopback listener that no whitelist names: it counts every connection
// made to it and every byte sent on one. The kernel picks its port.
class Bystander {
 public:
  Bystander() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("no loopback listener");
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~Bystander() {
    done_ = true;
    thread_.join();
    ::close(fd_);
  }
  int Port() const { return port_; }
  std::size_t Connections() const { return connections_; }

 private:
  void Serve() {
    while (!done_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) continue;
      ++connections_;
      ::close(client);
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> done_{false};
  std::atomic<std::size_t> connections_{0};
  std::thread thread_;
};

// Whatever a client names in a download request (a list entry or a file by
// digest, a URL in any scheme the transfer library knows), and whatever the
// parent answers (the file, or nothing), the relay fetches from the parent
// or from what the whitelist allows: a listener the whitelist does not name
// never hears from it. A list entry's URL, hash and size come from the
// parent's list, not from the client, so the parent's copy is taken even
// when the client names another size.
TEST_F(RelayDownloadsTest, AClientsTargetReachesNothingTheWhitelistDoesNotName) {
  Bystander bystander;
  const std::string at = "127.0.0.1:" + std::to_string(bystander.Port());
  const std::vector<std::string> urls = {
      "http://" + at + "/x",
      "https://" + at + "/x",
      "HTTP://" + at + "/x",
      "gopher://" + at + "/_POST%20/x",
      "dict://" + at + "/stats",
      "ftp://" + at + "/x",
      "telnet://" + at,
      // Reads as the allowed host, goes to the listener.
      "http://allowed.invalid@" + at + "/x",
  };
  std::uint32_t action = 500;
  for (const bool indexed : {true, false}) {
    for (const bool parentHasIt : {true, false}) {
      for (const std::string& url : urls) {
        ++action;
        // A file of its own for each case: none is in the cache before.
        const std::string bytes(40'000 + action, static_cast<char>('a' + action % 26));
        const OpenSSLHashValue sha256 = Digest(bytes, DigestNID::SHA256);
        const std::string mirror = indexed ? "/vxmirror/downloads/" + std::to_string(action) + "/1"
                                           : "/vxmirror/downloads/sha256/" + Text(sha256.ToHexString());
        // The client names the file with its own URL and, for a list entry,
        // a size that is not the file's.
        const DownloadRequestTarget asked =
            indexed ? DownloadRequestTarget(action, 1, MakeRef(url), sha256, bytes.size() + 1)
                    : DownloadRequestTarget(action, sha256, bytes.size(), MakeRef(url));
        // The parent's list names the file at the parent itself.
        const DownloadRequestTarget listed(action, 1, MakeRef(parent_.URL("/data/" + std::to_string(action))), sha256,
                                           bytes.size());
        parent_.Answer("/vxmirror/downloads/" + std::to_string(action) + "/dl_" + std::to_string(action),
                       {.body = Text(MakeDownloadRequestFile(action, {listed}))});
        parent_.Answer(mirror, parentHasIt ? standin::ScriptedAnswer{.body = bytes}
                                           : standin::ScriptedAnswer{.status = 404});
        std::string answer;
        StringReceiver sink(&answer);
        WriteDownloadResponseList(
            {MakeDownloadResponse(DownloadRequestTarget(action), DownloadResponse::Available),
             MakeDownloadResponse(ParseDownloadRequestTarget(DownloadRequestTargetToString(asked).Ref()),
                                  DownloadResponse::Available)},
            sink);
        parent_.Answer("/DownloadRequest", {.body = answer, .times = 1});

        const std::string what = std::string(indexed ? "indexed " : "dynamic ") +
                                 (parentHasIt ? "held " : "missing ") + url;
        ASSERT_EQ(Post("0\n" + Text(DownloadRequestTargetToString(asked)) + "\n").status, 200) << what;
        // The download ends one way or the other; its record says which.
        DownloadState& state = downloads_->Manager().State();
        const DownloadRequestTarget ends =
            indexed ? DownloadRequestTarget(action, 1, MakeRef(url), std::nullopt, std::nullopt) : asked;
        std::optional<DownloadStateRecord> record;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        do {
          record = state.GetState(ends);
          if (record && (record->status == DownloadStatusValue::COMPLETED ||
                         record->status == DownloadStatusValue::FAILED) &&
              downloads_->Manager().DownloadsInProgress() == 0)
            break;
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        } while (std::chrono::steady_clock::now() < deadline);
        ASSERT_TRUE(record) << what;
        EXPECT_EQ(record->status, parentHasIt ? DownloadStatusValue::COMPLETED : DownloadStatusValue::FAILED) << what;
        EXPECT_EQ(bystander.Connections(), 0u) << what;
      }
    }
  }
}

// Download request files an earlier run left in the inbox are in the state
// database after the first work pass, and gone from the inbox; without an
// inbox named they stay where they are.
TEST(RelayDownloadsStart, TheFirstPassImportsTheInboxRequestFiles) {
  testsupport::EnsureCryptoSetUp();
  for (const bool withInbox : {true, false}) {
    SCOPED_TRACE(withInbox);
    relaytest::PrivateRoot root;
    root.WriteRelayConfig({});
    const std::string inbox = root / "inbox";
    std::filesystem::create_directories(inbox);
    testsupport::WriteFileBytes(inbox + "/dl_21", "+\r\n21\r\nhttp://allowed.invalid/a\r\nsize:5\r\nsha1:null\r\n");
    RelayDownloadSettings settings;
    settings.downloadsFolder = FileLocation(MakeRef(root / "downloads"));
    settings.stateDatabase = FileLocation(MakeRef(root / "DownloadState.db"));
    settings.cacheDatabase = FileLocation(MakeRef(root / "DownloadCache.db"));
    settings.whitelist = FileLocation(MakeRef(root / "DownloadWhitelist.txt"));
    settings.cacheSizeLimit = 1 << 20;
    if (withInbox) settings.requestInbox = FileLocation(MakeRef(inbox));
    HTTPRequester requester;
    Event stop;
    RelayDownloads downloads(settings, requester, stop);
    downloads.Prepare();
    downloads.RunPass();
    DownloadState state(downloads.Options());
    const DownloadRequestTargetList imported = state.GetIndexedDownloads(21);
    EXPECT_EQ(imported.size(), withInbox ? 1u : 0u);
    EXPECT_EQ(std::filesystem::exists(inbox + "/dl_21"), !withInbox);
    downloads.Stop();
  }
}

}  // namespace

}  // namespace relay_downloads_test
