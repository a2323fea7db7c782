#include "notifications/ExchangeWatch.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "http/client/HTTPRequester.h"
#include "notifications/RelayNotificationQueue.h"
#include "support/LoopbackHTTPServer.h"
#include "support/LoopbackPorts.h"

namespace exchange_watch_test {

namespace {

using std::chrono::milliseconds;
constexpr std::int64_t LetGoAtOnce = 100'000;

// A TCP listener on 127.0.0.1 standing for a child relay that takes each
// connection, reads what comes (the TLS client hello), sends nothing, and
// closes it `hold` after it took it.
class HoldingListener {
 public:
  explicit HoldingListener(milliseconds hold) : hold_(hold) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("the holding listener cannot listen");
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~HoldingListener() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int Port() const { return port_; }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      const auto until = std::chrono::steady_clock::now() + hold_;
      char bytes[4096];
      while (!stop_ && std::chrono::steady_clock::now() < until) {
        pollfd c{connection, POLLIN, 0};
        if (::poll(&c, 1, 10) > 0 && ::read(connection, bytes, sizeof bytes) <= 0) break;
      }
      ::close(connection);
    }
  }

  milliseconds hold_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Carries one exchange to its end on the watch, on a thread of the test's.
ExchangeEnd Carry(std::unique_ptr<StartedExchange> exchange, const ExchangeWatch::TakeBackFlag& takeBack = {},
                  const std::function<void(ExchangeWatch&)>& meanwhile = {}) {
  ExchangeWatch watch;
  std::optional<ExchangeEnd> ended;
  std::atomic<bool> done{false};
  watch.Watch(
      exchange,
      [&](const ExchangeEnd& end) {
        ended = end;
        done = true;
      },
      takeBack);
  Event stop;
  std::thread carrier([&] { watch.Run(stop); });
  if (meanwhile) meanwhile(watch);
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!done && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(milliseconds(5));
  stop.Signal();
  carrier.join();
  return ended.value_or(ExchangeEnd{});
}

std::unique_ptr<StartedExchange> PostTo(HTTPRequester& requester, const std::string& url) {
  HTTPRequestOptions options = DefaultRequestOptions();
  options.interruptor = &NeverInterrupt();
  return requester.StartRequest(HTTPMethod::Post, MakeRef(url), "{}", {}, options);
}

// How a POST to a child that did not answer ended, as its answers count it:
// nobody listening, or a connection let go at once before its handshake was
// through, is a child that was down (a restart) and held nothing; a
// handshake held and then let go held the place for nothing. The exchange
// tells how long its connection stood; the relay's judgement needs no more.
TEST(ExchangeWatchTest, AConnectionRefusedOrLetGoAtOnceIsTheChildDownAHeldHandshakeIsNot) {
  HTTPRequester requester;
  {
    SCOPED_TRACE("nobody listening");
    const testsupport::ReservedLoopbackPort closed;
    const ExchangeEnd end = Carry(PostTo(requester, "https://127.0.0.1:" + std::to_string(closed.Port()) + "/notify"));
    EXPECT_EQ(end.status, 0u);
    EXPECT_TRUE(end.unreachable);
    EXPECT_EQ(end.connectTook, -1);
    EXPECT_EQ(EndingOfPost(end, LetGoAtOnce), ChildPlacePolicy::Ending::FoundDown);
  }
  {
    // Counted from the client hello gone out: making it (slow on a busy
    // machine, or under a sanitizer) is this end's time, not the child's.
    SCOPED_TRACE("the handshake held 800 ms and let go");
    const HoldingListener holding(milliseconds(800));
    const ExchangeEnd end = Carry(PostTo(requester, "https://127.0.0.1:" + std::to_string(holding.Port()) + "/notify"));
    EXPECT_EQ(end.status, 0u);
    EXPECT_TRUE(end.unreachable) << "the request never went out";
    EXPECT_GE(end.connectTook, 0) << "the connection was made";
    EXPECT_GE(end.connectionStood, 400'000) << "the connection stood about as long as the child held it";
    EXPECT_EQ(EndingOfPost(end, LetGoAtOnce), ChildPlacePolicy::Ending::Held);
  }
  {
    // How long it stood is the watch thread's to see, which a busy machine
    // may delay: EachEndOfAPostCountsAsItsAnswersSay judges the times.
    SCOPED_TRACE("let go at once");
    const HoldingListener closing(milliseconds(0));
    const ExchangeEnd end = Carry(PostTo(requester, "https://127.0.0.1:" + std::to_string(closing.Port()) + "/notify"));
    EXPECT_EQ(end.status, 0u);
    EXPECT_TRUE(end.unreachable) << "the request never went out";
  }
}

// How each end of a POST counts, including the round trips of a long link:
// a connection let go within two of the round trips its making took is let
// go at once.
TEST(ExchangeWatchTest, EachEndOfAPostCountsAsItsAnswersSay) {
  using Ending = ChildPlacePolicy::Ending;
  const auto make = [](std::uint32_t status, bool takenBack, bool timedOut, bool unreachable, std::int64_t connectTook,
                       std::int64_t stood) {
    ExchangeEnd end;
    end.status = status;
    end.takenBack = takenBack;
    end.timedOut = timedOut;
    end.unreachable = unreachable;
    end.connectTook = connectTook;
    end.connectionStood = stood;
    return end;
  };
  struct Row {
    const char* name;
    ExchangeEnd end;
    Ending ending;
  };
  const Row rows[] = {
      {"answered 200", make(200, false, false, false, 100, 0), Ending::Answered},
      {"answered 503", make(503, false, false, false, 100, 0), Ending::Answered},
      {"taken back", make(0, true, false, false, 100, 3'000'000), Ending::TakenBack},
      {"held to the answer wait", make(0, false, true, false, 100, 30'000'000), Ending::TimedOut},
      {"refused", make(0, false, false, true, -1, -1), Ending::FoundDown},
      {"let go at once", make(0, false, false, true, 100, 2'000), Ending::FoundDown},
      {"handshake held 0.2 s", make(0, false, false, true, 100, 200'000), Ending::Held},
      {"handshake held 8 s", make(0, false, false, true, 100, 8'000'000), Ending::Held},
      {"let go at once over a link of 150 ms", make(0, false, false, true, 150'000, 290'000), Ending::FoundDown},
      {"the request taken and cut", make(0, false, false, false, 100, 5'000'000), Ending::Held},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(EndingOfPost(row.end, LetGoAtOnce), row.ending);
  }
}

// An exchange taken back ends at the watch's next pass, its connection
// closed, as taken back; unless its answer has come already and only waits
// to be read: then it ends with that answer, which the child gave.
TEST(ExchangeWatchTest, ATakenBackExchangeEndsAtOnceUnlessItsAnswerCameAlready) {
  std::atomic<bool> answer{false};
  std::atomic<int> requests{0};
  testsupport::LoopbackHTTPServer server([&](const testsupport::RecordedRequest& request) {
    ++requests;
    testsupport::ScriptedResponse response = testsupport::LoopbackHTTPServer::Answer(200, "OK", "");
    if (request.target == "/held") response.holdUntil = &answer;
    return response;
  });
  struct AnswerAtEnd {
    std::atomic<bool>& answer;
    ~AnswerAtEnd() { answer = true; }
  } answerAtEnd{answer};
  HTTPRequester requester;
  const std::string base = "http://127.0.0.1:" + std::to_string(server.Port());
  {
    SCOPED_TRACE("the child holds its answer");
    auto takeBack = std::make_shared<std::atomic<bool>>(false);
    const ExchangeEnd end = Carry(PostTo(requester, base + "/held"), takeBack, [&](ExchangeWatch& watch) {
      while (requests.load() == 0) std::this_thread::sleep_for(milliseconds(5));
      watch.TakeBack(takeBack);
    });
    EXPECT_EQ(end.status, 0u);
    EXPECT_TRUE(end.takenBack);
    EXPECT_EQ(EndingOfPost(end, LetGoAtOnce), ChildPlacePolicy::Ending::TakenBack);
  }
  {
    SCOPED_TRACE("the child's answer came before the take-back");
    std::unique_ptr<StartedExchange> exchange = PostTo(requester, base + "/answered");
    // The test carries it until its answer waits on its socket.
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    bool waiting = false;
    while (!waiting && std::chrono::steady_clock::now() < until) {
      std::vector<pollfd> sockets;
      exchange->WaitingFor(sockets);
      const int ready = ::poll(sockets.data(), sockets.size(), 10);
      if (requests.load() == 2 && ready > 0 &&
          std::any_of(sockets.begin(), sockets.end(), [](const pollfd& p) { return (p.revents & POLLIN) != 0; })) {
        waiting = true;
        break;
      }
      ASSERT_FALSE(exchange->Step(sockets)) << "the answer was taken before the take-back";
    }
    ASSERT_TRUE(waiting);
    auto takeBack = std::make_shared<std::atomic<bool>>(true);
    const ExchangeEnd end = Carry(std::move(exchange), takeBack);
    EXPECT_EQ(end.status, 200u);
    EXPECT_FALSE(end.takenBack);
  }
}

}  // namespace

}  // namespace exchange_watch_test
