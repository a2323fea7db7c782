// Answers whose clients stop taking them, and requests ended to make room
// while their bodies still arrive, on the real server over loopback. An
// answer nobody reads waits on its client: it counts in its address's part
// of the connections and makes way at a full room, whether the server
// writes it (a file) or a plug-in's thread does, while a client that reads,
// however slowly, is served to the end.
#include "http/server/HTTPServer.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "http/server/HTTPPlugInInterface.h"
#include "http/server/HTTPResponse.h"
#include "http/server/HTTPResponseWriter.h"
#include "http/server/ServerTestSupport.h"

namespace unread_answer_test {

using servertest::Client;
using servertest::Eventually;
using servertest::ScopedLogCapture;

// Longer than the server's socket takes (its send buffer grows to 4 MiB at
// most) beside the client's window: an answer this long that nobody reads
// stays blocked on its socket.
constexpr std::size_t Large = 8u << 20;
// The window of a client that reads nothing: a few KiB.
constexpr int SmallWindow = 4096;

const std::string LargeGet = "GET /large.bin HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

// A connection from `from` whose client sends `request`, sees the answer's
// first bytes arrive and then reads nothing; null when the server closed
// the connection before an answer began.
std::unique_ptr<Client> NotReading(unsigned short port, const char* from, const std::string& request) {
  auto client = std::make_unique<Client>(port, from, SmallWindow);
  client->Send(request);
  pollfd ready{client->Descriptor(), POLLIN, 0};
  if (::poll(&ready, 1, 20000) != 1) return nullptr;
  char first;
  if (::recv(client->Descriptor(), &first, 1, MSG_PEEK) != 1) return nullptr;
  return client;
}

// Reads what the server still sends until it ends the connection (or
// sends nothing for 20 s); how many bytes came.
std::size_t ReadToEnd(const Client& client) {
  std::size_t total = 0;
  std::vector<char> buffer(1u << 16);
  for (;;) {
    const ssize_t n = ::recv(client.Descriptor(), buffer.data(), buffer.size(), 0);
    if (n <= 0) return total;
    total += static_cast<std::size_t>(n);
  }
}

class UnreadAnswerTest : public servertest::ServerFixture {
 protected:
  void SetUp() override {
    WriteFile("a.txt", "hello world\n");
    WriteFile("large.bin", std::string(Large, 'L'));
  }
  // The connections of the address that wait on it.
  std::uint64_t Waiting(const char* address) const {
    return server_->ConnectionLimit().WaitingOf(IPAddress(MakeRef(address)));
  }
};

// An answer whose client has stopped taking its bytes waits on that client,
// as a head still arriving does: its connection counts in the address's
// part and may make way at a full room. An address at its part with unread
// answers gets no more connections; at a full room the address holding most
// of them gives way, one for each newcomer of another address; addresses
// holding one each keep theirs, and a newcomer is then refused.
TEST_F(UnreadAnswerTest, AnAddressesUnreadAnswersCountInItsPartAndMakeWayAtAFullRoom) {
  struct Holding {
    const char* address;
    std::uint64_t count;
  };
  struct Case {
    const char* why;
    std::vector<Holding> held;
    std::vector<const char*> newcomers;
    bool admitted;
    const char* loser;  // whose answers make way, one per newcomer
  };
  std::vector<Holding> ones;
  for (const char* address : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6", "127.0.0.7",
                              "127.0.0.8", "127.0.0.9", "127.0.0.10", "127.0.0.11", "127.0.0.12", "127.0.0.13"}) {
    ones.push_back({address, 1});
  }
  const std::vector<Case> cases = {
      {"an address at its part of unread answers is refused more", {{"127.0.0.2", 4}}, {"127.0.0.2"}, false,
       nullptr},
      {"at a full room the address holding most unread answers makes way",
       {{"127.0.0.2", 10}, {"127.0.0.3", 1}, {"127.0.0.4", 1}},
       {"127.0.0.5", "127.0.0.6", "127.0.0.7"},
       true,
       "127.0.0.2"},
      {"addresses holding one unread answer each keep it", ones, {"127.0.0.20"}, false, nullptr},
  };
  configuration_.MaxConnections = 16;  // strangers hold 12 at most
  configuration_.MaxConnectionsPerClient = 4;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    ScopedLogCapture capture;
    Start();
    std::vector<std::pair<const char*, std::unique_ptr<Client>>> held;
    for (const Holding& h : c.held) {
      for (std::uint64_t i = 0; i < h.count; ++i) {
        held.emplace_back(h.address, NotReading(port_, h.address, LargeGet));
        ASSERT_TRUE(held.back().second) << h.address << " was refused its connection " << i;
      }
    }
    const auto allWait = [&] {
      for (const Holding& h : c.held) {
        if (Waiting(h.address) != h.count) return false;
      }
      return true;
    };
    EXPECT_TRUE(Eventually(allWait)) << "the unread answers of " << c.held.front().address
                                     << " do not wait on it: " << Waiting(c.held.front().address) << " of "
                                     << c.held.front().count;
    // Each newcomer keeps its connection: the next finds the room as full.
    std::vector<std::unique_ptr<Client>> came;
    for (const char* newcomer : c.newcomers) {
      came.push_back(std::make_unique<Client>(port_, newcomer));
      if (c.admitted) {
        EXPECT_EQ(came.back()->Get("/a.txt").status, 200) << newcomer << " was refused";
      } else {
        EXPECT_TRUE(came.back()->ServerClosed()) << newcomer << " was admitted";
      }
    }
    // Which of the loser's answers go first depends on which its kernel
    // last took a few bytes of; how many is the rule's.
    std::map<std::string, std::size_t> cut;
    for (const auto& [address, client] : held) {
      if (ReadToEnd(*client) < Large) ++cut[address];
    }
    for (const Holding& h : c.held) {
      const bool loses = c.loser != nullptr && std::string(h.address) == c.loser;
      EXPECT_EQ(cut[h.address], loses ? c.newcomers.size() : 0u) << "answers of " << h.address << " cut";
    }
    if (c.loser != nullptr) {
      EXPECT_TRUE(capture.Log().Has("critical", std::string("Connections of ") + c.loser +
                                                    " that wait for a request head, a TLS handshake, their next "
                                                    "request or their answer to be read are closed to make room"));
    }
    Stop();
  }
}

// Answers "/large" with Large bytes written through its request's context,
// straight to the socket; "/large/small" with "small".
class LargeAnswerPlugIn : public HTTPPlugIn {
 public:
  LargeAnswerPlugIn() : HTTPPlugIn(MakeRef("large"), true) {}
  void HandleRequest(std::unique_ptr<legacy::HTTPPlugInInterface>& context) override {
    if (AsStringView(context->GetURL().Path()).ends_with("small")) {
      HTTPResponseWriter::WriteResponse(context->GetResponseReceiver(), MakeTextResponse(MakeRef("small")));
      return;
    }
    HTTPResponseReceiver& out = context->GetResponseReceiver();
    out.Status(200, MakeRef("OK"));
    out.Header(MakeRef("Content-Length"), MakeRef(std::to_string(Large)));
    DataReceiver& body = out.EndOfHeaders();
    const std::string chunk(1u << 16, 'p');
    const auto* begin = reinterpret_cast<const std::uint8_t*>(chunk.data());
    body.Begin();
    for (std::size_t at = 0; at < Large; at += chunk.size()) body.ReceiveRange(begin, begin + chunk.size());
    body.End();
    out.End();
  }
};

// A plug-in's thread that writes its answer straight to the socket waits on
// a client that stopped taking it as a file answer does: its connection's
// place and its thread wait on that client, and at a full room of either
// the address holding most of them makes way; the write ends and the
// connection closes.
TEST_F(UnreadAnswerTest, APlugInsUnreadAnswerMakesWayAtAFullRoomOfConnectionsOrThreads) {
  struct Case {
    const char* why;
    std::uint32_t maxConnections;
    std::int32_t threadLimit;
    std::uint64_t held;
  };
  const Case cases[] = {
      // Strangers hold 6 connections at most, and run 15 threads.
      {"the connections are all taken", 8, 20, 6},
      // Strangers run 3 threads at most, and hold 48 connections.
      {"the plug-in's threads are all taken", 64, 4, 3},
  };
  const std::string request = "GET /large HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    configuration_.MaxConnections = c.maxConnections;
    auto owned = std::make_unique<LargeAnswerPlugIn>();
    owned->SetThreadLimit(c.threadLimit);
    plugIns_.Register(std::move(owned));  // the later registration serves the path
    Start();
    std::vector<std::unique_ptr<Client>> held;
    for (std::uint64_t i = 0; i < c.held; ++i) {
      held.push_back(NotReading(port_, "127.0.0.2", request));
      ASSERT_TRUE(held.back()) << "refused its connection " << i;
    }
    EXPECT_TRUE(Eventually([&] { return Waiting("127.0.0.2") == c.held; }))
        << "the plug-in's unread answers do not wait on their client: " << Waiting("127.0.0.2") << " of "
        << c.held;
    Client newcomer(port_, "127.0.0.3");
    const servertest::Response r = newcomer.Get("/large/small");
    EXPECT_EQ(r.status, 200) << "the newcomer was refused";
    EXPECT_EQ(r.body, "small");
    std::size_t cut = 0;
    for (const auto& client : held) cut += ReadToEnd(*client) < Large ? 1 : 0;
    EXPECT_EQ(cut, 1u) << "answers cut";
    Stop();
  }
}

// A client that reads a large answer at a steady pace, however slowly (a
// download over a slow link), keeps it to the end while the room has space,
// though its socket may take nothing for a moment now and then.
TEST_F(UnreadAnswerTest, ASteadySlowReaderOfALargeAnswerIsServedToTheEnd) {
  constexpr std::size_t Size = 96u << 10;
  WriteFile("medium.bin", std::string(Size, 'M'));
  configuration_.MaxConnections = 16;
  Start();
  Client reader(port_, "127.0.0.2", SmallWindow);
  reader.Send("GET /medium.bin HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::size_t got = 0;
  char buffer[4096];
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    const ssize_t n = ::recv(reader.Descriptor(), buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
    // The client's own pace: 4 KiB every 250 ms, slow enough that the
    // server's socket takes nothing for more than a moment at times.
    next += std::chrono::milliseconds(250);
    std::this_thread::sleep_until(next);
  }
  EXPECT_GT(got, Size) << "the answer was cut";
}

}  // namespace unread_answer_test
