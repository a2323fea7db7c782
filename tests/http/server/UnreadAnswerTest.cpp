// Answers whose clients stop taking them, and requests ended to make room
// while their bodies still arrive, on the real server over loopback. An
// answer nobody reads waits on its client: it makes way at a full room,
// whether the server writes it (a file) or a plug-in's thread does, but
// never costs its address a connection or a thread while the room has
// space, and a client that reads, however slowly, is served to the end. A
// request answered 503 to make room while its client still sends its body
// lets the client send the rest, at the pace the relay asks of bodies, and
// read the answer.
#include "http/server/HTTPServer.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "http/server/HTTPPlugInInterface.h"
#include "http/server/HTTPResponse.h"
#include "http/server/HTTPResponseWriter.h"
#include "http/server/ServerTestSupport.h"
#include "platform/net/NetworkTestSupport.h"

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
// as a head still arriving does: its connection may make way at a full
// room. It is the relay's work, though, not the address's: an address
// holding its part in unread answers still gets connections while the room
// has space; at a full room the address holding most of them gives way, one
// for each newcomer of another address; addresses holding one each keep
// theirs, and a newcomer is then refused.
TEST_F(UnreadAnswerTest, AnAddressesUnreadAnswersMakeWayOnlyAtAFullRoom) {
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
      {"an address holding its part in unread answers gets more while the room has space",
       {{"127.0.0.2", 4}},
       {"127.0.0.2"},
       true,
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
// straight to the socket; "/large/small" with "small"; "/large/post" with
// "posted" once it has read the body.
class LargeAnswerPlugIn : public HTTPPlugIn {
 public:
  LargeAnswerPlugIn() : HTTPPlugIn(MakeRef("large"), true) {}
  void HandleRequest(std::unique_ptr<legacy::HTTPPlugInInterface>& context) override {
    const std::string_view path = AsStringView(context->GetURL().Path());
    if (path.ends_with("small")) {
      HTTPResponseWriter::WriteResponse(context->GetResponseReceiver(), MakeTextResponse(MakeRef("small")));
      return;
    }
    if (path.ends_with("post")) {
      posts_.fetch_add(1);
      std::uint8_t buffer[256];
      while (!context->AtEnd()) {
        ByteCursor cursor(buffer, buffer + sizeof buffer);
        context->Read(cursor);
      }
      HTTPResponseWriter::WriteResponse(context->GetResponseReceiver(), MakeTextResponse(MakeRef("posted")));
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
  // How many posts reached the handler.
  int Posts() const { return posts_.load(); }

 private:
  std::atomic<int> posts_{0};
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

// A site behind one address (an office NAT on a slow shared link) downloads
// at once more answers than the address's part, each client reading a few
// KiB now and then, so that the server's socket takes nothing for seconds
// and every answer waits on its client. Those answers are the relay's work
// the clients are slow to take, not work the address owes: while the room
// has space the site's next computer is served, whether the server writes
// the answers (a file) or a plug-in's thread does, and whether it asks with
// a whole request or one whose body comes after its head (which takes its
// thread parted, in the address's part of the threads). None of the
// downloads is cut.
TEST_F(UnreadAnswerTest, ASiteDownloadingSlowlyBehindOneAddressIsServedWhileTheRoomHasSpace) {
  struct Case {
    const char* why;
    const char* download;
    std::uint32_t maxConnections;
    std::int32_t threadLimit;
    bool posts;  // the next computer sends its body after the head
  };
  // 6 downloads: past the address's part of 16 connections (4), and of 20
  // threads (5); within the strangers' rooms (12 connections, 15 threads).
  constexpr std::uint64_t Downloads = 6;
  const Case cases[] = {
      {"the server writes the answers: the connections' part", "/large.bin", 16, 64, false},
      {"a plug-in's threads write them: the connections' part", "/large", 16, 64, false},
      {"a plug-in's threads write them: the threads' part", "/large", 64, 20, true},
  };
  const char* const site = "127.0.0.2";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    configuration_.MaxConnections = c.maxConnections;
    auto owned = std::make_unique<LargeAnswerPlugIn>();
    owned->SetThreadLimit(c.threadLimit);
    LargeAnswerPlugIn* plugIn = owned.get();
    plugIns_.Register(std::move(owned));  // the later registration serves the path
    Start();
    const std::string request = std::string("GET ") + c.download + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    std::vector<std::unique_ptr<Client>> downloads;
    for (std::uint64_t i = 0; i < Downloads; ++i) {
      downloads.push_back(NotReading(port_, site, request));
      ASSERT_TRUE(downloads.back()) << "refused its download " << i;
    }
    // Each client reads a little once its answer waits on it, as it would
    // every second or two over the slow link.
    EXPECT_TRUE(Eventually([&] { return Waiting(site) == Downloads; }))
        << "the answers do not wait on their clients: " << Waiting(site) << " of " << Downloads;
    char some[2048];
    for (const auto& download : downloads) {
      EXPECT_GT(::recv(download->Descriptor(), some, sizeof some, 0), 0) << "the download ended";
    }
    EXPECT_EQ(Waiting(site), Downloads);
    Client next(port_, site);
    servertest::Response r;
    if (c.posts) {
      next.Send("POST /large/post HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nConnection: close\r\n\r\n");
      // Refused, its answer comes at once; taken, the handler waits for the
      // body.
      EXPECT_TRUE(Eventually([&] {
        pollfd ready{next.Descriptor(), POLLIN, 0};
        return plugIn->Posts() > 0 || ::poll(&ready, 1, 0) == 1;
      }));
      if (plugIn->Posts() > 0) next.Send("hello");
      r = next.Read();
      EXPECT_EQ(r.body, "posted");
    } else {
      r = next.Get(c.download == std::string("/large") ? "/large/small" : "/a.txt");
    }
    EXPECT_EQ(r.status, 200) << "the site's next computer was refused: " << r.head;
    std::size_t cut = 0;
    for (const auto& download : downloads) cut += ReadToEnd(*download) + sizeof some < Large ? 1 : 0;
    EXPECT_EQ(cut, 0u) << "downloads cut";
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

// Reads each request's whole body, then holds the request until opened.
class HoldingPlugIn : public HTTPPlugIn {
 public:
  HoldingPlugIn() : HTTPPlugIn(MakeRef("held"), true) {}
  void HandleRequest(std::unique_ptr<legacy::HTTPPlugInInterface>& context) override {
    Reached(entered_);
    std::uint8_t buffer[4096];
    while (!context->AtEnd()) {
      ByteCursor cursor(buffer, buffer + sizeof buffer);
      context->Read(cursor);
    }
    Reached(read_);
    {
      std::unique_lock<std::mutex> lock(mutex_);
      while (!open_) {
        changed_.wait_for(lock, std::chrono::milliseconds(10));
        lock.unlock();
        context->CheckAbort();
        lock.lock();
      }
    }
    HTTPResponseWriter::WriteResponse(context->GetResponseReceiver(), MakeTextResponse(MakeRef("done")));
  }
  bool WaitForEntered(int n) { return WaitFor(entered_, n); }
  bool WaitForRead(int n) { return WaitFor(read_, n); }
  void Open() {
    std::lock_guard<std::mutex> guard(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  void Reached(int& stage) {
    std::lock_guard<std::mutex> guard(mutex_);
    ++stage;
    changed_.notify_all();
  }
  bool WaitFor(const int& stage, int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, servertest::Deadline, [&] { return stage >= n; });
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  int entered_ = 0;
  int read_ = 0;
  bool open_ = false;
};

// A client whose request was answered 503 to make room while it still sent
// its body: plain, or over TLS (from this machine's address, which counts
// as a stranger's here).
class BodySender {
 public:
  BodySender(unsigned short port, bool tls) {
    if (tls) {
      tls_ = std::make_unique<nettest::LoopbackClient>(port);
      timeval timeout{20, 0};
      ::setsockopt(tls_->Descriptor(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      if (!tls_->Handshake({})) throw std::runtime_error("TLS handshake failed");
    } else {
      plain_ = std::make_unique<Client>(port, "127.0.0.2");
    }
  }
  int Descriptor() const { return tls_ ? tls_->Descriptor() : plain_->Descriptor(); }
  // False when the connection was reset (or ended) while the bytes went.
  bool Send(const std::string& bytes) {
    try {
      if (tls_) {
        tls_->SendTLS(bytes);
      } else {
        plain_->Send(bytes);
      }
      return true;
    } catch (...) {
      return false;
    }
  }
  // Whatever answer came, until the server ended the connection.
  std::string Answer() {
    if (tls_) return tls_->ReceiveTLS(1u << 16);
    const servertest::Response r = plain_->Read();
    return r.status == 0 ? std::string() : r.head + "\r\n" + r.body;
  }

 private:
  std::unique_ptr<nettest::LoopbackClient> tls_;
  std::unique_ptr<Client> plain_;
};

// How a client whose request made way goes on sending its body after the
// 503 reached it: in pieces of `piece` bytes, one each `every`, until the
// body is out, the connection fails, or `bound` has passed.
enum class SendEnd { Sent, Failed, StillOpen };
void PrintTo(SendEnd end, std::ostream* out) {
  *out << (end == SendEnd::Sent ? "sent" : end == SendEnd::Failed ? "failed" : "still open");
}
SendEnd SendPaced(BodySender& sender, std::size_t bytes, std::size_t piece, std::chrono::milliseconds every,
                  std::chrono::seconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  auto next = std::chrono::steady_clock::now();
  for (std::size_t at = 0; at < bytes; at += piece) {
    if (std::chrono::steady_clock::now() >= until) return SendEnd::StillOpen;
    if (!sender.Send(std::string(std::min(piece, bytes - at), 's'))) return SendEnd::Failed;
    // The client's own pace.
    next += every;
    std::this_thread::sleep_until(next);
  }
  return SendEnd::Sent;
}

// Most clients send their whole body before they read the answer. When a
// request makes way for another address's while its body still arrives, its
// 503 is out before the client is done sending; closing the connection on
// the bytes still coming would reset it, and the client would see the reset
// instead of the answer. So the relay ends only its sending side after the
// 503 (the TLS close first), drops what still comes, and the client, having
// sent all, reads "Server too busy": a client that sends at once, and one
// whose body takes longer than the drain time at a pace the relay accepts
// of bodies (the request that makes way is its address's slowest sender).
// One that sends far below that pace is closed before it is done.
TEST_F(UnreadAnswerTest, AClientWhoseRequestMadeWaySendsItsWholeBodyAndReadsThe503) {
  struct Case {
    const char* name;
    std::size_t body;  // declared
    std::size_t piece;
    std::chrono::milliseconds every;
    SendEnd end;
  };
  // At the default minimum rate of 500 bytes a second and drain time of 2 s.
  const Case cases[] = {
      {"more than the sockets between the two ends take, at once", 4u << 20, 4u << 20,
       std::chrono::milliseconds(0), SendEnd::Sent},
      {"20 KB at 2 KB/s, for 10 s", 20000, 200, std::chrono::milliseconds(100), SendEnd::Sent},
      {"20 KB at 50 bytes a second", 20000, 10, std::chrono::milliseconds(200), SendEnd::Failed},
  };
  const std::string wholeGet = "GET /held HTTP/1.1\r\nHost: x\r\n\r\n";
  configuration_.AllowSSLMixedMode = true;
  for (const Case& c : cases) {
    for (const bool tls : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (tls ? ", over TLS" : ", plain"));
      const std::string head =
          "POST /held HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(c.body) + "\r\n\r\n";
      auto owned = std::make_unique<HoldingPlugIn>();
      owned->SetThreadLimit(8);  // strangers run 6, one address 2 waiting for bodies
      HoldingPlugIn* held = owned.get();
      plugIns_.Register(std::move(owned));
      const nettest::Identity identity = nettest::MakeSelfSignedIdentity("Test Server");
      nettest::ContextPtr context = nettest::MakeServerContext(identity);
      Start(context.release());
      // Two requests of one address wait for their bodies (a take evens the
      // shares only from an address holding two more than the newcomer's).
      BodySender sender(port_, tls);
      ASSERT_TRUE(sender.Send(head + std::string(10, 's')));
      ASSERT_TRUE(held->WaitForEntered(1));
      BodySender second(port_, tls);
      ASSERT_TRUE(second.Send(head + std::string(10, 's')));
      ASSERT_TRUE(held->WaitForEntered(2));
      // Whole requests of another address fill the threads strangers run.
      std::vector<std::unique_ptr<Client>> others;
      for (int i = 0; i < 4; ++i) {
        others.push_back(std::make_unique<Client>(port_, "127.0.0.3"));
        others.back()->Send(wholeGet);
      }
      ASSERT_TRUE(held->WaitForRead(4));
      // A newcomer takes the thread of the request whose body waited longest.
      Client newcomer(port_, "127.0.0.4");
      newcomer.Send(wholeGet);
      ASSERT_TRUE(held->WaitForRead(5)) << "the newcomer was not served";
      // The 503 reaches the sender, which reads nothing until its body is out.
      pollfd ready{sender.Descriptor(), POLLIN, 0};
      ASSERT_EQ(::poll(&ready, 1, 20000), 1) << "no answer came";
      const auto began = std::chrono::steady_clock::now();
      const SendEnd end = SendPaced(sender, c.body - 10, c.piece, c.every, std::chrono::seconds(15));
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
      if (c.end == SendEnd::Sent) {
        EXPECT_EQ(end, SendEnd::Sent) << "the connection was reset while the body went, " << took.count()
                                      << " ms after the answer";
        // A client whose send fails reports that and reads nothing.
        const std::string answer = end == SendEnd::Sent ? sender.Answer() : std::string();
        EXPECT_EQ(answer.rfind("HTTP/1.1 503 ", 0), 0u) << answer.substr(0, 200);
        EXPECT_NE(answer.find("Server too busy"), std::string::npos) << answer.substr(0, 200);
      } else {
        EXPECT_EQ(end, SendEnd::Failed) << "the connection was still open " << took.count()
                                        << " ms after the answer";
      }
      held->Open();
      EXPECT_EQ(newcomer.Read().body, "done");
      for (const auto& other : others) EXPECT_EQ(other->Read().body, "done");
      Stop();
    }
  }
}

}  // namespace unread_answer_test
