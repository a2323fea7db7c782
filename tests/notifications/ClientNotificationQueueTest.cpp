// The client queue: how messages merge per computer, what a computer's
// history remembers for its next command poll, the order in which computers
// are served, the pacing of the sender (pauses recorded, never slept), and
// real datagrams received by loopback sockets standing for the clients.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "foundation/errors/LogSeam.h"

#include "notifications/ClientNotificationQueue.h"
#include "notifications/NotificationTestSupport.h"
#include "platform/net/SocketSystem.h"
#include "relay/RelayTestSupport.h"

namespace {

using notifytest::Bytes;

ClientMessage M(std::uint32_t command, std::optional<std::uint32_t> arg1 = std::nullopt,
                std::optional<std::uint32_t> arg2 = std::nullopt) {
  ClientMessage m;
  m.command = command;
  m.arg1 = arg1;
  m.arg2 = arg2;
  return m;
}

ClientMessage Push(const std::string& type, const std::string& payload) {
  return ClientMessage::MakePushNotification(MakeRef(type), MakeRef(payload));
}

// command, arg1, arg2, push payload: what tells two sent messages apart here.
using Sent = std::tuple<std::uint32_t, std::optional<std::uint32_t>, std::optional<std::uint32_t>, std::string>;

Sent Describe(const ClientMessage& m) {
  return {m.command, m.arg1, m.arg2, m.pushNotifyPayload ? std::string(AsStringView(m.pushNotifyPayload->Ref())) : ""};
}

std::vector<Sent> Describe(const std::vector<ClientMessage>& messages) {
  std::vector<Sent> out;
  for (const ClientMessage& m : messages) out.push_back(Describe(m));
  return out;
}

TEST(ClientNotificationBatchTest, MessagesMergeByKindAndLeaveInSendingOrder) {
  struct Case {
    const char* name;
    std::vector<ClientMessage> added;
    std::vector<Sent> sent;
  };
  const std::vector<Case> cases = {
      {"a repeated refresh goes once", {M(4), M(4)}, {{4, {}, {}, ""}}},
      {"refresh before refresh-MV whatever the arrival", {M(14), M(4)}, {{4, {}, {}, ""}, {14, {}, {}, ""}}},
      {"a download replaces the CRC ping with its key", {M(21, 7), M(8, 7)}, {{8, 7, {}, ""}}},
      {"sites merge by URL checksum across both forms", {M(9, 1, 3), M(16, 2, 3), M(16, 5, 4)},
       {{16, 2, 3, ""}, {16, 5, 4, ""}}},
      {"the later resend request wins in the batch", {M(12, 10, 20), M(12, 5, 15)}, {{12, 5, 15, ""}}},
      {"singles, sites, downloads, then the rest in arrival order",
       {Push("t", "p1"), M(8, 9), M(16, 1, 2), M(7), Push("t", "p1"), M(2, 4), M(8, 3)},
       {{2, 4, {}, ""}, {16, 1, 2, ""}, {8, 3, {}, ""}, {8, 9, {}, ""}, {24, 1, 2, "p1"}, {7, {}, {}, ""},
        {24, 1, 2, "p1"}}},
      {"a download without its key is kept, not merged", {M(8), M(8)}, {{8, {}, {}, ""}, {8, {}, {}, ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientNotificationBatch batch(5);
    for (const ClientMessage& m : c.added) batch.Add(m);
    EXPECT_EQ(Describe(batch.GetMessages()), c.sent);
  }
}

TEST(ClientNotificationHistoryTest, RecordsWhatACommandPollReports) {
  ClientNotificationHistory h;
  for (const ClientMessage& m : {M(16, 1, 2), M(8, 3), M(23, 1, 1)}) h.Record(m);
  EXPECT_FALSE(h.ReRegister || h.ForceRefresh || h.ResendReport) << "site, download and query messages leave no command";
  EXPECT_TRUE(h.PushNotifications.empty());

  for (const ClientMessage& m : {M(12, 10, 20), M(12, 5, 15), M(14), M(7)}) h.Record(m);
  EXPECT_TRUE(h.ReRegister);
  EXPECT_TRUE(h.ForceRefresh);
  EXPECT_TRUE(h.ResendReport);
  EXPECT_EQ(h.ResendReportMinimum, 5u);
  EXPECT_EQ(h.ResendReportMaximum, 20u);

  ClientNotificationHistory pushes;
  pushes.Record(Push("a", "same"));
  pushes.Record(Push("b", "other"));
  pushes.Record(Push("c", "same"));
  ASSERT_EQ(pushes.PushNotifications.size(), 3u);
  EXPECT_EQ(AsStringView(pushes.PushNotifications[2].first.Ref()), "c");
  // SHA-256 of "same", lower-case hex
  const auto found = pushes.PushIndex.find("0967115f2813a3541eaef77de9d9d5773f1c0c04314b0bbfe4ff3b3b1c55b5d5");
  ASSERT_NE(found, pushes.PushIndex.end());
  EXPECT_EQ(found->second, 2u) << "the newest entry of a payload";
  EXPECT_EQ(pushes.PushIndex.size(), 2u);
}

class ClientNotificationQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SocketSystem::Initialize();
    list_ = notifytest::OpenRegistrationList(root_.Path(), OwnID);
    queue_ = std::make_unique<ClientNotificationQueue>(*list_, settings_, nullptr);
    queue_->SetPause([this](const Event&, std::int64_t microseconds) {
      events_.push_back("pause " + std::to_string(microseconds));
    });
  }

  void Register(std::uint64_t id, const char* peer) { notifytest::RegisterComputer(*list_, id, OwnID, peer); }

  void Settings(const std::vector<std::pair<std::string, std::string>>& values) {
    relaytest::PrivateRoot::Sections sections;
    for (const auto& [name, value] : values)
      sections[relaytest::RelaySettingSection("Keystone Server", "ClientRegister", name)] = {{"value", value}};
    root_.WriteRelayConfig(sections);
  }

  std::vector<std::uint64_t> TakeAll() {
    std::vector<std::uint64_t> order;
    while (auto batch = queue_->TakeNextBatch()) order.push_back(batch->ComputerID());
    return order;
  }

  static constexpr std::uint64_t OwnID = 1000;
  relaytest::PrivateRoot root_;
  ClientRegisterSettings settings_;
  std::unique_ptr<RelayRegistrationList> list_;
  std::unique_ptr<ClientNotificationQueue> queue_;
  std::vector<std::string> events_;
  Event stop_;
};

TEST_F(ClientNotificationQueueTest, ComputersAreServedInTurnFromWhereThePreviousTakeStopped) {
  for (const std::uint64_t id : {3, 5, 9, 12}) queue_->AddNotification(id, M(7));
  ASSERT_EQ(queue_->TakeNextBatch()->ComputerID(), 3u);
  ASSERT_EQ(queue_->TakeNextBatch()->ComputerID(), 5u);
  queue_->AddNotification(5, M(7));  // below the cursor: waits for the wrap
  EXPECT_EQ(queue_->TakeNextBatch()->ComputerID(), 9u);
  queue_->AddNotification(7, M(7));
  EXPECT_TRUE(queue_->WorkEvent().Wait(0));
  EXPECT_EQ(TakeAll(), (std::vector<std::uint64_t>{12, 5, 7}));
  EXPECT_FALSE(queue_->WorkEvent().Wait(0)) << "reset once nothing is pending";

  // a message for a computer whose batch was taken starts a new batch
  queue_->AddNotification(9, M(4));
  queue_->AddNotification(9, M(4));
  const auto batch = queue_->TakeNextBatch();
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->GetMessages().size(), 1u);
}

// A message queued for many computers at once is held once for all of
// them: a later message that replaces it for one computer leaves the
// others' untouched.
TEST_F(ClientNotificationQueueTest, AMessageQueuedForManyIsReplacedForOneComputerOnly) {
  queue_->AddNotificationForComputers({3, 4, 5}, M(16, 1, 2));
  queue_->AddNotification(4, M(16, 9, 2));
  queue_->AddNotificationForComputers({5, 3}, M(7));
  std::map<std::uint64_t, std::vector<Sent>> batches;
  while (auto batch = queue_->TakeNextBatch()) batches[batch->ComputerID()] = Describe(batch->GetMessages());
  const Sent first{16, 1, 2, ""}, replaced{16, 9, 2, ""}, other{7, {}, {}, ""};
  EXPECT_EQ(batches[3], (std::vector<Sent>{first, other}));
  EXPECT_EQ(batches[4], (std::vector<Sent>{replaced}));
  EXPECT_EQ(batches[5], (std::vector<Sent>{first, other}));
}

TEST_F(ClientNotificationQueueTest, HistoriesAreTakenOnceAndCleanedForComputersThatLeft) {
  Register(11, "127.0.0.2");
  queue_->AddNotificationForComputers({11, 99}, M(7));
  queue_->AddMailboxNotifications({{11, ManyVersion()}}, MakeRef("http://a.example/cgi-bin/gather.exe/actionsite"));

  queue_->CleanHistory();
  EXPECT_FALSE(queue_->TakeHistory(99).ReRegister) << "99 is not registered: its history went";
  const ClientNotificationHistory first = queue_->TakeHistory(11);
  EXPECT_TRUE(first.ReRegister);
  EXPECT_FALSE(queue_->TakeHistory(11).ReRegister) << "a second take finds a fresh history";
  // the mailbox message went into the batch only
  EXPECT_EQ(notifytest::TakeDelivered(*queue_)[11], (std::vector<std::uint32_t>{16, 7}));
}

// Pacing with a recording sender: the pauses fall where the counts say.
TEST_F(ClientNotificationQueueTest, SendingPausesAfterTheBatchCountAndAtTheEndOfARun) {
  struct Case {
    const char* name;
    const char* batchCount;
    const char* repetitions;
    int messages;
    std::vector<bool> outcomes;  // per message, cycled; false: did not go out
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      {"nothing queued: no pause", "3", "1", 0, {true}, {}},
      {"a pause after more than three, none at the end when the count just restarted", "3", "1", 4, {true},
       {"send", "send", "send", "send", "pause 250000"}},
      {"a run that sent anything ends with a pause", "3", "1", 5, {true},
       {"send", "send", "send", "send", "pause 250000", "send", "pause 250000"}},
      {"repetitions count per message", "3", "2", 3, {true},
       {"send", "send", "pause 250000", "send", "pause 250000"}},
      {"messages that did not go out count nothing", "3", "1", 5, {false, true},
       {"send", "send", "send", "send", "send", "pause 250000"}},
      {"none went out: no pause", "0", "1", 2, {false}, {"send", "send"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings({{"BatchCount", c.batchCount}, {"PingRepetitionCount", c.repetitions}, {"BatchDelay", "250"}});
    events_.clear();
    std::size_t call = 0;
    queue_->SetSender([&](const ClientMessage&, std::uint32_t, std::uint8_t, std::uint64_t, bool) {
      events_.push_back("send");
      return c.outcomes[call++ % c.outcomes.size()];
    });
    for (int i = 0; i < c.messages; ++i) queue_->AddNotification(5, M(7));
    queue_->RunClientNotifier(stop_);
    EXPECT_EQ(events_, c.events);
  }
}

TEST_F(ClientNotificationQueueTest, TheSettingsReachTheSenderAndAFailingSendCostsNoOtherMessage) {
  Settings({{"UDPMessagePort", "6001"}, {"PingRepetitionCount", "258"}, {"DisableChildUDPMessages", "1"}});
  std::vector<std::string> seen;
  queue_->SetSender([&](const ClientMessage& m, std::uint32_t port, std::uint8_t repetitions, std::uint64_t id,
                        bool localOnly) {
    seen.push_back(std::to_string(id) + ":" + std::to_string(m.command) + ":" + std::to_string(port) + ":" +
                   std::to_string(repetitions) + ":" + (localOnly ? "local" : "all"));
    if (id == 5) throw std::runtime_error("socket failed");
    return true;
  });
  queue_->AddNotification(5, M(7));
  queue_->AddNotification(6, M(7));
  queue_->RunClientNotifier(stop_);
  EXPECT_EQ(seen, (std::vector<std::string>{"5:7:6001:2:local", "6:7:6001:2:local"}));
  EXPECT_EQ(events_, (std::vector<std::string>{"pause 1000000"}));

  // a stop already signalled leaves the batches pending
  stop_.Signal();
  queue_->AddNotification(7, M(7));
  queue_->RunClientNotifier(stop_);
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_EQ(TakeAll(), (std::vector<std::uint64_t>{7}));
}

// The datagrams themselves, at the registered addresses of three clients on
// one port; a fourth address, and an unregistered computer, get nothing.
TEST_F(ClientNotificationQueueTest, DatagramsReachEachRegisteredClientInOrder) {
  auto clients = notifytest::BindClients({"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"});
  ASSERT_EQ(clients.size(), 4u) << "no common port for the loopback clients";
  Settings({{"UDPMessagePort", std::to_string(clients[0]->Port())}});
  Register(11, "127.0.0.2");
  Register(12, "127.0.0.3");
  Register(13, "127.0.0.4");

  queue_->AddNotificationForComputers({11, 12, 99}, M(16, 0x01020304, 0x0A0B0C0D));
  queue_->AddNotification(13, Push("t", "first"));
  queue_->AddNotification(13, Push("t", "second"));
  queue_->AddNotification(11, M(4));
  queue_->RunClientNotifier(stop_);
  EXPECT_EQ(events_, (std::vector<std::string>{"pause 1000000"}));

  // tag, sequence number, command, then the body by tag and "DONE"
  const auto command = notifytest::DatagramCommand;
  const std::vector<Bytes> at11 = notifytest::DrainToMark(*clients[0]);
  ASSERT_EQ(at11.size(), 2u);
  EXPECT_EQ(command(at11[0]), 4u) << "the refresh goes first";
  EXPECT_EQ(command(at11[1]), 16u);
  EXPECT_EQ(Bytes(at11[1].begin() + 13, at11[1].end()),
            Bytes({1, 2, 3, 4, 0x0A, 0x0B, 0x0C, 0x0D, 'D', 'O', 'N', 'E'}));
  const std::vector<Bytes> at12 = notifytest::DrainToMark(*clients[1]);
  ASSERT_EQ(at12.size(), 1u);
  EXPECT_EQ(Bytes(at12[0].begin() + 9, at12[0].end()), Bytes(at11[1].begin() + 9, at11[1].end()));
  const std::vector<Bytes> at13 = notifytest::DrainToMark(*clients[2]);
  ASSERT_EQ(at13.size(), 2u);
  const std::string first(at13[0].begin(), at13[0].end());
  const std::string second(at13[1].begin(), at13[1].end());
  EXPECT_EQ(first.substr(0, 5), "VLT13");
  EXPECT_NE(first.find("first"), std::string::npos);
  EXPECT_NE(second.find("second"), std::string::npos) << "pushes are kept, in arrival order";
  EXPECT_TRUE(notifytest::DrainToMark(*clients[3]).empty());

  // Every datagram of the run left through the one socket of the run.
  std::vector<std::uint16_t> sources;
  for (int i = 0; i < 3; ++i) sources.insert(sources.end(), clients[i]->sources.begin(), clients[i]->sources.end());
  ASSERT_EQ(sources.size(), 5u);
  EXPECT_EQ(std::count(sources.begin(), sources.end(), sources[0]), 5) << "one socket per run, not per datagram";
}


// Records every log line while it lives.
class LogRecorder : public LogSink {
 public:
  bool IsEnabled(UStringRef<UTF8>) override { return true; }
  void Dispatch(UStringRef<UTF8> category, UStringRef<UTF8> message, bool) override {
    std::lock_guard hold(mutex_);
    lines_.push_back(std::string(AsStringView(category)) + "|" + std::string(AsStringView(message)));
  }
  std::vector<std::string> Lines() {
    std::lock_guard hold(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

class ScopedLogRecorder {
 public:
  ScopedLogRecorder() : recorder_(std::make_shared<LogRecorder>()), previous_(InstallLogSink(recorder_)) {}
  ~ScopedLogRecorder() { InstallLogSink(previous_); }
  LogRecorder& operator*() { return *recorder_; }

 private:
  std::shared_ptr<LogRecorder> recorder_;
  std::shared_ptr<LogSink> previous_;
};

// Computers whose datagram the kernel refuses (a broadcast address without
// SO_BROADCAST: EACCES) among computers it reaches, in runs long enough that
// the datagrams of many computers go to the kernel together: every other
// datagram arrives exactly once, in order, each repetition with its
// message's sequence number; each refused message is logged once, costs its
// own later repetitions, and counts nothing towards the pacing; the pauses
// fall after the datagrams that the counts say and before the next one.
TEST_F(ClientNotificationQueueTest, ARefusedDatagramAmongManyCostsNoOtherAndMovesNoPause) {
  auto clients = notifytest::BindClients({"127.0.0.2", "127.0.0.3"});
  ASSERT_EQ(clients.size(), 2u) << "no common port for the loopback clients";
  const char* refused = "127.255.255.255";
  {
    const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(clients[0]->Port());
    ::inet_pton(AF_INET, refused, &to.sin_addr);
    const bool sent = ::sendto(probe, "x", 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 1;
    ::close(probe);
    if (sent) GTEST_SKIP() << refused << " is no broadcast address here: nothing to refuse";
  }

  struct Case {
    const char* name;
    // Per computer in sending order: 'a' or 'b' for the client it reaches,
    // 'x' for a refused one, '-' for one that is not registered.
    std::string computers;
    int repetitions;
    int batchCount;
  };
  std::string many;  // well past one system call's worth, refusals at its edges
  for (int i = 0; i < 150; ++i) many += (i == 0 || i == 63 || i == 64 || i == 65 || i == 127 || i == 149) ? 'x' : "ab"[i % 2];
  const std::vector<Case> cases = {
      {"a refusal in the middle", "axba", 1, 100},
      {"refusals first, last and twice in a row", "xabxxbax", 1, 100},
      {"an unregistered computer is no failure", "a-bxa", 1, 100},
      {"repetitions of a refused message are dropped, the others' kept", "axbxa", 3, 100},
      {"long run, unpaced", many, 1, 1000},
      {"long run, pauses among refusals", many, 1, 9},
      {"long run with repetitions, pauses", many, 2, 7},
  };
  std::uint64_t nextID = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings({{"UDPMessagePort", std::to_string(clients[0]->Port())},
              {"PingRepetitionCount", std::to_string(c.repetitions)},
              {"BatchCount", std::to_string(c.batchCount)},
              {"BatchDelay", "5"}});
    // Fresh computer IDs, ascending in sending order; each message names its computer.
    std::vector<std::uint64_t> ids;
    for (const char kind : c.computers) {
      const std::uint64_t id = nextID++;
      ids.push_back(id);
      if (kind != '-') Register(id, kind == 'a' ? "127.0.0.2" : kind == 'b' ? "127.0.0.3" : refused);
      queue_->AddNotification(id, M(8, static_cast<std::uint32_t>(id)));
    }

    // What arrived by the time of each pause, and the run as a whole.
    std::map<char, std::vector<Bytes>> received;
    std::vector<std::size_t> arrivedAtPause;
    const auto collect = [&](int waitMilliseconds) {
      for (int i = 0; i < 2; ++i) {
        for (Bytes next = clients[i]->Next(waitMilliseconds); !next.empty(); next = clients[i]->Next(0))
          received["ab"[i]].push_back(std::move(next));
      }
    };
    queue_->SetPause([&](const Event&, std::int64_t) {
      // Loopback delivers within the sending call: what was sent is waiting.
      collect(0);
      arrivedAtPause.push_back(received['a'].size() + received['b'].size());
    });
    ScopedLogRecorder log;
    queue_->RunClientNotifier(stop_);
    for (int i = 0; i < 2; ++i) {
      for (Bytes& d : notifytest::DrainToMark(*clients[i])) received["ab"[i]].push_back(std::move(d));
    }

    // The model: one message at a time, as each went out.
    std::map<char, std::vector<std::uint32_t>> expected;
    std::vector<std::size_t> expectedPauses;
    std::size_t arrived = 0, sent = 0, refusals = 0;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const char kind = c.computers[i];
      if (kind == 'x') ++refusals;
      if (kind != 'a' && kind != 'b') continue;
      for (int r = 0; r < c.repetitions; ++r) expected[kind].push_back(static_cast<std::uint32_t>(ids[i]));
      arrived += static_cast<std::size_t>(c.repetitions);
      sent += static_cast<std::size_t>(c.repetitions);
      if (sent > static_cast<std::size_t>(c.batchCount)) {
        expectedPauses.push_back(arrived);
        sent = 0;
      }
    }
    if (sent != 0) expectedPauses.push_back(arrived);
    EXPECT_EQ(arrivedAtPause, expectedPauses);

    for (const char kind : {'a', 'b'}) {
      std::vector<std::uint32_t> got;
      for (std::size_t i = 0; i < received[kind].size(); ++i) {
        const Bytes& d = received[kind][i];
        ASSERT_EQ(d.size(), 21u);
        ASSERT_EQ(notifytest::DatagramCommand(d), 8u);
        got.push_back(std::uint32_t{d[13]} << 24 | std::uint32_t{d[14]} << 16 | std::uint32_t{d[15]} << 8 | d[16]);
        if (i % static_cast<std::size_t>(c.repetitions) != 0) {
          EXPECT_EQ(d, received[kind][i - 1]) << "a repetition carries its message's sequence number";
        }
      }
      EXPECT_EQ(got, expected[kind]) << "client " << kind;
    }
    // A refusal closes the socket and the next datagram opens another: all
    // datagrams between two refusals leave by one socket.
    std::map<std::uint32_t, std::size_t> refusalsBefore;
    for (std::size_t i = 0, seen = 0; i < ids.size(); ++i) {
      if (c.computers[i] == 'x') ++seen;
      refusalsBefore[static_cast<std::uint32_t>(ids[i])] = seen;
    }
    std::map<std::size_t, std::uint16_t> sourceOfStretch;
    for (int i = 0; i < 2; ++i) {
      const std::vector<Bytes>& data = received["ab"[i]];
      ASSERT_EQ(clients[i]->sources.size(), data.size());
      for (std::size_t j = 0; j < data.size(); ++j) {
        const std::uint32_t id =
            std::uint32_t{data[j][13]} << 24 | std::uint32_t{data[j][14]} << 16 | std::uint32_t{data[j][15]} << 8 | data[j][16];
        const auto [at, fresh] = sourceOfStretch.emplace(refusalsBefore[id], clients[i]->sources[j]);
        EXPECT_EQ(at->second, clients[i]->sources[j]) << "computer " << id;
      }
    }
    // The log tells the run in sending order: a line per datagram sent, two
    // per refusal.
    std::vector<std::string> expectedLog, gotLog;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const char kind = c.computers[i];
      if (kind == 'x') {
        expectedLog.push_back("critical|ERROR: unable to send packet (Error #13).\n");
        expectedLog.push_back("critical|Client notification not sent: Error: socket operation failed.");
      } else if (kind != '-') {
        for (int r = 0; r < c.repetitions; ++r)
          expectedLog.push_back(std::string("debug|Sent UDP ping to ") + (kind == 'a' ? "127.0.0.2" : "127.0.0.3") +
                                " command id=8");
      }
    }
    for (const std::string& line : (*log).Lines()) {
      if (line.starts_with("debug|Sent UDP ping")) gotLog.push_back(line.substr(0, line.find(", seq#=")));
      if (line.starts_with("critical|")) gotLog.push_back(line);
    }
    EXPECT_EQ(gotLog, expectedLog);
    for (int i = 0; i < 2; ++i) clients[i]->sources.clear();
  }
}

}  // namespace
