// Peer sharing on the real VLTRelay: clients registered from 127.0.0.2-.4
// (subnet 127.0.0.0/29) and 127.0.0.9-.10 (127.0.0.8/29) ask the tracker for
// one download file. One peer per subnet is elected and notified by datagram,
// the others are told the download is in progress; the relay serving the
// file to the elected client moves its tracker row, and its report of the
// file sends the waiting clients to it.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "HTTPExchange.h"
#include "RelayProcess.h"
#include "RelayTestSupport.h"
#include "StandInParent.h"
#include "crypto/CryptoTestSupport.h"
#include "crypto/digests/HashAlgorithms.h"
#include "crypto/digests/HashValue.h"
#include "downloads/cache/DownloadRequestTarget.h"
#include "downloads/upstream/DownloadRequestList.h"
#include "gather/GatherOptions.h"
#include "gather/GatherState.h"
#include "gather/URLToGatherIDMap.h"
#include "notifications/NotificationTestSupport.h"
#include "peershare/messages/ByteRangeReader.h"
#include "peershare/messages/SkeinMessage.h"

namespace peer_share_end_to_end_test {

namespace {

using namespace relaytest;
using notifytest::Bytes;
using notifytest::DatagramCommand;

struct Client {
  std::uint64_t id;
  const char* address;
  const char* subnet;
  std::uint32_t priority;
  bool elected;
};

// Highest priority wins; among equals the lowest ID; never priority 0.
const Client Clients[] = {
    {101, "127.0.0.2", "127.0.0.0/29", 5, false},
    {103, "127.0.0.4", "127.0.0.0/29", 9, false},
    {102, "127.0.0.3", "127.0.0.0/29", 9, true},
    {201, "127.0.0.9", "127.0.0.8/29", 0, false},
    {202, "127.0.0.10", "127.0.0.8/29", 3, true},
};

// The next peer-sharing datagram (the relay's other news, such as download
// pings, are passed over); empty when none comes.
Bytes NextSkein(notifytest::Receiver& receiver) {
  for (;;) {
    Bytes d = receiver.Next();
    if (d.empty() || DatagramCommand(d) == 30 || DatagramCommand(d) == 31) return d;
  }
}

// The peer-sharing datagrams that arrived before the test's marker.
std::size_t PendingSkein(notifytest::Receiver& receiver) {
  std::size_t n = 0;
  for (const Bytes& d : notifytest::DrainToMark(receiver)) n += DatagramCommand(d) == 30 || DatagramCommand(d) == 31;
  return n;
}

std::string Text(const CopiedUString<UTF8>& t) { return std::string(AsStringView(t.Ref())); }

class PeerSharing : public RelayProcessTest {
 protected:
  PeerSharing() {
    testsupport::EnsureCryptoSetUp();
    std::vector<std::string> addresses;
    for (const Client& c : Clients) addresses.push_back(c.address);
    receivers_ = notifytest::BindClients(addresses);
    WriteMasthead();
    WriteConfig(Setting("Keystone Server", "ClientRegister", "ParentRelayURL",
                        parent_.URL("/cgi-bin/zodudiveve/clientregister.exe")) +
                "[Software\\Veltro\\KeystoneClient\\Settings\\Client\\__Relay_Control_Server1]\nvalue = " +
                parent_.URL("/") + "\n" +
                "[Software\\Veltro\\KeystoneClient\\Settings\\Client\\_VLTRelay_Skein_EligibilityTimeoutSeconds]\n"
                "value = 3\n" +
                Setting("Keystone Server", "ClientRegister", "UDPMessagePort",
                        receivers_.empty() ? "0" : std::to_string(receivers_[0]->Port())) +
                Setting("Keystone Server", "ClientRegister", "BatchDelay", "0"));
  }

  notifytest::Receiver& ReceiverOf(std::uint64_t id) {
    for (std::size_t i = 0; i < std::size(Clients); ++i) {
      if (Clients[i].id == id) return *receivers_[i];
    }
    throw std::logic_error("no such client");
  }
  static const Client& ClientOf(std::uint64_t id) {
    for (const Client& c : Clients) {
      if (c.id == id) return c;
    }
    throw std::logic_error("no such client");
  }

  void Register(const Client& c) {
    const HTTPAnswer registered = Exchange(
        port_,
        GetRequest("/ClientRegister?RequestType=RegisterMe&Body=" + std::to_string(c.id) +
                       "&SequenceNumber=1&ClientVersion=11.0.1",
                   std::string("x-vlt-persistent-address: ") + c.address + "\r\nx-vlt-persistent-subnet: " + c.subnet +
                       "\r\n"),
        false, "", "", c.address);
    ASSERT_EQ(registered.status, 200) << registered.head;
    ASSERT_EQ(registered.Header("x-veltro-clientregister-status"), "Success") << registered.body;
  }

  HTTPAnswer Post(const std::string& path, const std::string& body, const char* source) {
    return Exchange(port_,
                    "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body,
                    false, "", "", source);
  }
  // One message as computer `id` from `source` (its own address unless
  // given); the answer read back (left in the default state when it does not
  // read).
  SkeinMessagePayload SendMessage(const SkeinMessagePayload& m, HTTPAnswer& raw, const char* source = nullptr) {
    const bool site = m.payloadType == SkeinPayloadType::GatherSite;
    std::string body;
    StringReceiver out(&body);
    SerializeSkeinMessage(out, m, site);
    raw = Post(site ? "/site-request-tracker" : "/file-request-tracker", body,
               source != nullptr ? source : ClientOf(m.computerID).address);
    SkeinMessagePayload read;
    ByteRangeReader reader(ByteRange(raw.body.data(), raw.body.data() + raw.body.size()));
    try {
      DeserializeSkeinMessage(reader, read, site);
    } catch (...) {
    }
    return read;
  }
  SkeinMessagePayload Send(SkeinMessageCode code, std::uint64_t id, const std::string& hash, HTTPAnswer* raw = nullptr,
                           const char* source = nullptr) {
    SkeinMessagePayload m(SkeinPayloadType::DownloadFile);
    m.type = code;
    m.computerID = id;
    m.hash = CopiedUString<UTF8>(MakeRef(hash));
    m.priority = ClientOf(id).priority;
    HTTPAnswer answer;
    SkeinMessagePayload read = SendMessage(m, answer, source);
    if (raw != nullptr) *raw = answer;
    return read;
  }
  SkeinMessagePayload SendSite(std::uint64_t id, const std::string& hash, std::int32_t version, HTTPAnswer& raw) {
    SkeinMessagePayload m(SkeinPayloadType::GatherSite);
    m.type = SkeinMessageCode::Ask;
    m.computerID = id;
    m.hash = CopiedUString<UTF8>(MakeRef(hash));
    m.priority = ClientOf(id).priority;
    m.siteVersion = version;
    return SendMessage(m, raw);
  }

  // The tracker row's status of the computer, read from the relay's file; -1 without a row.
  int RowStatus(std::uint64_t id, const std::string& hash) {
    sqlite3* db = nullptr;
    int status = -1;
    if (sqlite3_open_v2((Storage() + "/SkeinTracker/ClientsFileTracker.db").c_str(), &db, SQLITE_OPEN_READONLY,
                        nullptr) == SQLITE_OK) {
      sqlite3_busy_timeout(db, 10000);
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db, "select DownloadStatus from CLIENTS_FILE_TRACKER where ComputerID = ? and Hash = ?",
                             -1, &st, nullptr) == SQLITE_OK) {
        sqlite3_bind_int64(st, 1, static_cast<sqlite3_int64>(id));
        sqlite3_bind_text(st, 2, hash.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(st) == SQLITE_ROW) status = sqlite3_column_int(st, 0);
      }
      sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return status;
  }

  // A download the parent holds: the client asks the relay for it, the relay
  // fetches it, and the client's GET is served from the cache. The served
  // file is named by its SHA-256.
  std::string OfferDownload(const std::string& bytes, std::string& mirrorPath) {
    OpenSSLHashReceiver sha256(DigestNID::SHA256);
    sha256.ReceiveAll(bytes);
    const DownloadRequestTarget target(77, sha256.GetHashValue(), bytes.size(), MakeRef("http://nowhere.invalid/77"));
    const std::string line = Text(DownloadRequestTargetToString(target));
    parent_.Answer("/DownloadRequest",
                   {.body = "0\n" +
                            DownloadResponseLine(MakeDownloadResponse(ParseDownloadRequestTarget(MakeRef(line)),
                                                                      DownloadResponse::Available)) +
                            "\n"});
    mirrorPath = "/vxmirror/downloads/sha256/" + Text(target.FirstHash().ToHexString());
    parent_.Answer(mirrorPath, {.body = bytes});
    downloadLine_ = "0\n" + line + "\n";
    // The cache keeps the file under its SHA-1, the name the tracker hears of.
    return SHA1HexOfText(bytes);
  }
  void FetchThroughRelay(const std::string& mirrorPath, const std::string& bytes, const char* source) {
    (void)Post("/cgi-bin/DownloadRequest", downloadLine_, source);
    HTTPAnswer got;
    ASSERT_TRUE(EventuallyTrue([&] {
      got = Exchange(port_, GetRequest(mirrorPath), false, "", "", source);
      return got.status == 200;
    })) << Log();
    EXPECT_EQ(got.body, bytes);
  }

  // A site the relay holds gathered at `version`, written where the relay
  // reads its gather state at start.
  static void SeedGatheredSite(const std::string& url, std::uint32_t version) {
    GatherOptionsManager options;
    const FileLocation inbox = GetMirrorInboxFolder();
    URLToGatherIDMap map(inbox);
    GatherState state(inbox, options, map);
    const std::uint32_t id = map.GetOrCreateID(MakeRef(url));
    std::lock_guard<std::mutex> hold(state.Mutex());
    state.FindOrAddSiteStatus(id).committedVersion = version;
    ASSERT_TRUE(state.Save());
  }

  PrivateEnvironment environment_{root_};
  standin::StandInParent parent_;
  std::vector<std::unique_ptr<notifytest::Receiver>> receivers_;
  std::string downloadLine_;
};

TEST_F(PeerSharing, OnePeerPerSubnetFetchesFromTheRelayAndTheOthersFromIt) {
  ASSERT_EQ(receivers_.size(), std::size(Clients)) << "no common port for the loopback clients";
  const std::string bytes(200'000, 'p');
  std::string mirrorPath;
  const std::string hash = OfferDownload(bytes, mirrorPath);
  const std::string siteURL = "http://root.test:52311/cgi-bin/zodudiveve/site/shared";
  SeedGatheredSite(siteURL, 7);
  Start();
  for (const Client& c : Clients) Register(c);

  // Only POSTs; a message speaks only for the computer of its connection.
  const HTTPAnswer get = Exchange(port_, GetRequest("/file-request-tracker"), false, "", "", "127.0.0.2");
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.body, "Only POSTs are allowed");
  HTTPAnswer forged;
  Send(SkeinMessageCode::Ask, 102, hash, &forged, "127.0.0.2");
  EXPECT_EQ(forged.status, 403);
  EXPECT_NE(forged.head.find("403 Computer ID does not match the connection"), std::string::npos) << forged.head;
  EXPECT_EQ(RowStatus(102, hash), -1);

  // Every client asks within the phase: each is told to wait for it.
  for (const Client& c : Clients) {
    HTTPAnswer raw;
    const SkeinMessagePayload answer = Send(SkeinMessageCode::Ask, c.id, hash, &raw);
    EXPECT_EQ(raw.status, 200) << c.id << " " << raw.head;
    EXPECT_EQ(raw.Header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(answer.type, SkeinMessageCode::Response) << c.id;
    EXPECT_EQ(RowStatus(c.id, hash), 0) << c.id;
  }

  // At the phase's end the one elected client of each subnet hears of it.
  for (const Client& c : Clients) {
    if (!c.elected) continue;
    const Bytes d = NextSkein(ReceiverOf(c.id));
    ASSERT_EQ(DatagramCommand(d), 30u) << c.id << " " << Log();
    EXPECT_NE(std::string(d.begin(), d.end()).find(hash + "DONE"), std::string::npos);
  }
  for (const Client& c : Clients) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(PendingSkein(ReceiverOf(c.id)), 0u);
    const SkeinMessagePayload answer = Send(SkeinMessageCode::Ask, c.id, hash);
    EXPECT_EQ(answer.type, c.elected ? SkeinMessageCode::DownloadFromRelay : SkeinMessageCode::DownloadInProgress);
  }

  // The relay serves the file to the elected client of the first subnet.
  FetchThroughRelay(mirrorPath, bytes, "127.0.0.3");
  EXPECT_TRUE(EventuallyTrue([&] { return RowStatus(102, hash) == 2; })) << RowStatus(102, hash) << Log();
  EXPECT_EQ(RowStatus(101, hash), 0);

  // It reports the file: the waiting clients of its subnet are told, and
  // their next ask names it as the peer.
  HTTPAnswer reported;
  Send(SkeinMessageCode::FileAvailable, 102, hash, &reported);
  EXPECT_EQ(reported.status, 200);
  for (const std::uint64_t waiting : {101, 103}) {
    const Bytes d = NextSkein(ReceiverOf(waiting));
    EXPECT_EQ(DatagramCommand(d), 30u) << waiting;
    const SkeinMessagePayload answer = Send(SkeinMessageCode::Ask, waiting, hash);
    ASSERT_EQ(answer.type, SkeinMessageCode::FileAvailable) << waiting;
    ASSERT_EQ(answer.clients.size(), 1u);
    EXPECT_EQ(answer.clients[0].id, 102u);
    EXPECT_EQ(Text(answer.clients[0].address), "127.0.0.3");
  }
  // The other subnet still waits for its own peer.
  EXPECT_EQ(Send(SkeinMessageCode::Ask, 201, hash).type, SkeinMessageCode::DownloadInProgress);
  EXPECT_EQ(PendingSkein(ReceiverOf(201)), 0u);

  // Site asks: a version the relay has gathered (or an older one) is fetched
  // from the relay at once and nothing is stored; a newer one goes to a phase; a site the
  // relay has never gathered is refused with its status text.
  struct SiteCase {
    std::string hash;
    std::int32_t version;
    int status;
    const char* statusLine;
    SkeinMessageCode code;
    int row;
  };
  const std::string siteHash = SHA1HexOfText(siteURL);
  const SiteCase sites[] = {
      {siteHash, 7, 200, "200 Site already gathered", SkeinMessageCode::SiteVersionAtRelay, -1},
      {siteHash, 8, 200, "200 Site already gathered", SkeinMessageCode::SiteVersionAtRelay, -1},
      {siteHash, 6, 200, "200 OK", SkeinMessageCode::Response, 0},
      {std::string(40, '0'), 7, 400, "400 Error unable to find the site", SkeinMessageCode::Response, -1},
  };
  for (const SiteCase& c : sites) {
    SCOPED_TRACE(c.statusLine);
    HTTPAnswer raw;
    const SkeinMessagePayload answer = SendSite(101, c.hash, c.version, raw);
    EXPECT_EQ(raw.status, c.status);
    EXPECT_NE(raw.head.find(c.statusLine), std::string::npos) << raw.head;
    EXPECT_EQ(answer.type, c.code);
    EXPECT_EQ(answer.payloadType, SkeinPayloadType::GatherSite);
    EXPECT_EQ(RowStatus(101, c.hash), c.row);
  }

  EXPECT_EQ(Stop(), 0);
}

}  // namespace

}  // namespace peer_share_end_to_end_test
