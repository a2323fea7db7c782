#pragma once
// A peer that holds all it can of a relay's shared limits from one loopback
// address, as a stranger bent on it does: connections whose request head
// never ends, idle kept-alive connections, request bodies that keep coming
// just within the pace a body must keep, whole requests sent again every few
// seconds, and requests for large answers that it never reads. Each kind
// keeps its number of connections open: one the relay ends (a head's time ran
// out, a body refused, a connection closed to make room for another) is
// opened again after a pause, so the peer keeps pressing for more than its
// part. One thread carries all the peer's connections, non-blocking, on poll.
//
//   HoldingPeer stranger(relay.Address(), "127.0.0.9", {
//       {"unfinished head", 48, "GET /missing HTTP/1.1\r\nHost: relay\r\n", "", false, milliseconds(200)},
//       {"report body", 10, PostHead("/PostResults", 1 << 20), std::string(1000, 'r'), false, seconds(1)}});
//   EventuallyTrue([&] { return stranger.AllOpened(); });
//   ... the relay is full: see what it still answers ...
//   stranger.Describe();   // what it holds and how its connections ended
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "HTTPExchange.h"

namespace relaytest {

// One kind of connection a holding peer keeps open.
struct HeldKind {
  // Names the kind in Describe ("unfinished head", "mailbox-request body").
  std::string name;
  // How many the peer keeps open at once.
  std::size_t connections = 0;
  // Sent as the connection opens.
  std::string opening;
  // Sent once a second for as long as the connection is open, after the
  // opening: a body's bytes at the pace that keeps it alive. Empty: nothing.
  std::string trickle;
  // An idle connection reads its answer and waits for the relay to close it;
  // any other is over with the relay's first byte (its answer) or its close.
  bool idle = false;
  // Before a connection the relay ended is opened again: a peer that keeps
  // pressing, not one that spins.
  std::chrono::milliseconds pause{200};
  // Never reads a byte of its answer, with a receive window the size of
  // HeldKind::NeverReadWindow set before it connects: an answer larger than
  // that stays blocked in the relay's send for as long as the connection is
  // open. The peer only looks (without taking them) at the answer's first
  // bytes, to count it begun.
  bool neverRead = false;

  static constexpr int NeverReadWindow = 4096;
};

// "POST {path}" with a declared body of `declared` bytes, and the body's
// first bytes `start`.
inline std::string PostHead(const std::string& path, std::uint64_t declared, const std::string& start = "",
                            const std::string& headers = "") {
  return "POST " + path + " HTTP/1.1\r\nHost: relay\r\nContent-Length: " + std::to_string(declared) + "\r\n" +
         headers + "\r\n" + start;
}

class HoldingPeer {
 public:
  HoldingPeer(const Endpoint& to, std::string source, std::vector<HeldKind> kinds)
      : to_(to), source_(std::move(source)), kinds_(std::move(kinds)), stats_(kinds_.size()) {
    for (std::size_t k = 0; k < kinds_.size(); ++k)
      for (std::size_t i = 0; i < kinds_[k].connections; ++i) {
        slots_.emplace_back();
        slots_.back().kind = k;
      }
    thread_ = std::thread([this] { Run(); });
  }
  ~HoldingPeer() {
    stopping_ = true;
    thread_.join();
    for (Slot& slot : slots_)
      if (slot.fd >= 0) ::close(slot.fd);
  }
  HoldingPeer(const HoldingPeer&) = delete;
  HoldingPeer& operator=(const HoldingPeer&) = delete;

  // Whether every connection was opened and its opening handed to the
  // system at least once (or ended by the relay meanwhile).
  bool AllOpened() const {
    std::lock_guard<std::mutex> hold(lock_);
    std::size_t ready = 0;
    for (const Stats& s : stats_) ready += s.openedOnce;
    return ready == slots_.size();
  }

  // How many connections of the kind the relay answered with `status`.
  std::size_t Answered(const std::string& kind, int status) const {
    std::lock_guard<std::mutex> hold(lock_);
    for (std::size_t k = 0; k < kinds_.size(); ++k) {
      if (kinds_[k].name != kind) continue;
      const auto found = stats_[k].answers.find(status);
      return found == stats_[k].answers.end() ? 0 : found->second;
    }
    return 0;
  }
  // Of those, the refusals whose body begins with `text` (the relay says why
  // it turned a request away: "Server too busy" when it ended it to make
  // room for another address).
  std::size_t AnsweredSaying(const std::string& kind, int status, const std::string& text) const {
    std::lock_guard<std::mutex> hold(lock_);
    std::size_t count = 0;
    for (std::size_t k = 0; k < kinds_.size(); ++k) {
      if (kinds_[k].name != kind) continue;
      for (const auto& [answer, n] : stats_[k].said)
        if (answer.first == status && answer.second.rfind(text, 0) == 0) count += n;
    }
    return count;
  }
  // How many connections of the kind the relay closed before their answer
  // (an idle kind's: at all; a never-reading kind's: in the middle of one).
  std::size_t ClosedUnanswered(const std::string& kind) const {
    std::lock_guard<std::mutex> hold(lock_);
    for (std::size_t k = 0; k < kinds_.size(); ++k)
      if (kinds_[k].name == kind) return stats_[k].closed + stats_[k].cut;
    return 0;
  }

  // How many connections of the kind are open now.
  std::size_t Open(const std::string& kind) const {
    std::lock_guard<std::mutex> hold(lock_);
    for (std::size_t k = 0; k < kinds_.size(); ++k)
      if (kinds_[k].name == kind) return stats_[k].open;
    return 0;
  }
  // How many connections of the kind ended so far, however they ended (for
  // a kind that never reads, an answer counts as it begins).
  std::size_t Ended(const std::string& kind) const {
    std::lock_guard<std::mutex> hold(lock_);
    for (std::size_t k = 0; k < kinds_.size(); ++k) {
      if (kinds_[k].name != kind) continue;
      std::size_t ended = stats_[k].closed + stats_[k].cut + stats_[k].failed;
      for (const auto& [status, n] : stats_[k].answers) ended += n;
      return ended;
    }
    return 0;
  }

  // How many connections of the kind hold an answer the peer does not read.
  std::size_t Blocked(const std::string& kind) const {
    std::lock_guard<std::mutex> hold(lock_);
    for (std::size_t k = 0; k < kinds_.size(); ++k)
      if (kinds_[k].name == kind) return stats_[k].blocked;
    return 0;
  }

  // What the peer holds now and how its connections ended so far, for a
  // failure message: "127.0.0.9: unfinished head 48 open, 120 opened, 72
  // closed unanswered; ...".
  std::string Describe() const {
    std::lock_guard<std::mutex> hold(lock_);
    std::string text = source_ + ":";
    for (std::size_t k = 0; k < kinds_.size(); ++k) {
      const Stats& s = stats_[k];
      text += " " + kinds_[k].name + " " + std::to_string(s.open) + " open";
      if (kinds_[k].neverRead) text += " (" + std::to_string(s.blocked) + " of them with an answer blocked unread)";
      text += ", " + std::to_string(s.opened) + " opened";
      for (const auto& [answer, count] : s.said) {
        text += ", " + std::to_string(count) + " answered " + std::to_string(answer.first);
        if (!answer.second.empty()) text += " \"" + answer.second + "\"";
      }
      if (s.closed != 0) text += ", " + std::to_string(s.closed) + (kinds_[k].idle ? " closed" : " closed unanswered");
      if (s.cut != 0) text += ", " + std::to_string(s.cut) + " closed in the middle of their answers";
      if (s.failed != 0) text += ", " + std::to_string(s.failed) + " not connected";
      text += ";";
    }
    return text;
  }

 private:
  using Clock = std::chrono::steady_clock;

  struct Slot {
    std::size_t kind = 0;
    int fd = -1;
    bool connecting = false;
    bool counted = false;      // counted in its kind's openedOnce
    bool countedOpen = false;  // counted in its kind's open
    std::size_t openingSent = 0;
    bool answerBegun = false;  // never read: its answer's first bytes came
    std::string pending;       // trickled bytes not sent yet
    Clock::time_point due{};   // closed: when to open again; open: the next trickle
  };
  struct Stats {
    std::size_t open = 0;
    std::size_t opened = 0;
    std::size_t openedOnce = 0;
    std::map<int, std::size_t> answers;
    // By status and, for a refusal, the first words of its body (what the
    // relay says of it).
    std::map<std::pair<int, std::string>, std::size_t> said;
    std::size_t closed = 0;
    std::size_t failed = 0;
    // Never read: open with their answers begun, and ended after they began.
    std::size_t blocked = 0;
    std::size_t cut = 0;
  };

  void Run() {
    std::vector<pollfd> polled;
    std::vector<std::size_t> polledSlots;
    char buffer[65536];
    while (!stopping_) {
      const Clock::time_point now = Clock::now();
      Clock::time_point next = now + std::chrono::milliseconds(100);
      polled.clear();
      polledSlots.clear();
      for (std::size_t i = 0; i < slots_.size(); ++i) {
        Slot& slot = slots_[i];
        const HeldKind& kind = kinds_[slot.kind];
        if (slot.fd < 0 && now >= slot.due) Open(slot, now);
        if (slot.fd >= 0 && !slot.connecting && slot.openingSent == kind.opening.size() && !kind.trickle.empty() &&
            now >= slot.due) {
          slot.pending += kind.trickle;
          slot.due = now + std::chrono::seconds(1);
        }
        if (slot.fd < 0 || (!kind.trickle.empty() && slot.openingSent == kind.opening.size()))
          next = std::min(next, slot.due);
        if (slot.fd < 0) continue;
        const bool writing = slot.connecting || slot.openingSent < kind.opening.size() || !slot.pending.empty();
        // An answer never read, once begun, stays in the socket: only the
        // connection's end is awaited.
        const short reading = slot.answerBegun ? POLLRDHUP : (POLLIN | POLLRDHUP);
        polled.push_back(pollfd{slot.fd, static_cast<short>(reading | (writing ? POLLOUT : 0)), 0});
        polledSlots.push_back(i);
      }
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
      if (::poll(polled.data(), polled.size(), static_cast<int>(std::max<long long>(wait, 0))) <= 0) continue;
      for (std::size_t p = 0; p < polled.size(); ++p) {
        if (polled[p].revents == 0) continue;
        Slot& slot = slots_[polledSlots[p]];
        if (slot.connecting) {
          int error = 0;
          socklen_t length = sizeof error;
          ::getsockopt(slot.fd, SOL_SOCKET, SO_ERROR, &error, &length);
          if (error != 0) {
            End(slot, Ending::NotConnected, 0);
            continue;
          }
          slot.connecting = false;
        }
        if ((polled[p].revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR)) != 0 && !Read(slot, buffer, sizeof buffer))
          continue;
        if ((polled[p].revents & POLLOUT) != 0) Write(slot);
      }
    }
  }

  void Open(Slot& slot, Clock::time_point now) {
    slot.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source_.c_str(), &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(static_cast<std::uint16_t>(to_.port));
    ::inet_pton(AF_INET, to_.address.c_str(), &remote.sin_addr);
    const int on = 1;
    (void)::setsockopt(slot.fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
    if (kinds_[slot.kind].neverRead) {
      // Before the connect: the window offered in the handshake follows it.
      const int window = HeldKind::NeverReadWindow;
      (void)::setsockopt(slot.fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
    }
    if (slot.fd < 0 || ::bind(slot.fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
        (::connect(slot.fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0 && errno != EINPROGRESS)) {
      End(slot, Ending::NotConnected, 0);
      return;
    }
    slot.connecting = true;
    slot.openingSent = 0;
    slot.answerBegun = false;
    slot.pending.clear();
    slot.due = now;
    slot.countedOpen = true;
    std::lock_guard<std::mutex> hold(lock_);
    ++stats_[slot.kind].open;
    ++stats_[slot.kind].opened;
  }

  void Write(Slot& slot) {
    const HeldKind& kind = kinds_[slot.kind];
    while (slot.openingSent < kind.opening.size()) {
      const ssize_t n = ::send(slot.fd, kind.opening.data() + slot.openingSent, kind.opening.size() - slot.openingSent,
                               MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n <= 0) return;
      slot.openingSent += static_cast<std::size_t>(n);
    }
    if (!slot.counted) {
      slot.counted = true;
      std::lock_guard<std::mutex> hold(lock_);
      ++stats_[slot.kind].openedOnce;
    }
    while (!slot.pending.empty()) {
      const ssize_t n = ::send(slot.fd, slot.pending.data(), slot.pending.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n <= 0) return;
      slot.pending.erase(0, static_cast<std::size_t>(n));
    }
  }

  // False when the connection is over.
  bool Read(Slot& slot, char* buffer, std::size_t size) {
    if (kinds_[slot.kind].neverRead) return Peek(slot, buffer, size);
    const ssize_t n = ::recv(slot.fd, buffer, size, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n > 0 && kinds_[slot.kind].idle) return true;  // its answer; then it waits
    if (n > 0) {
      const std::string_view answer(buffer, static_cast<std::size_t>(n));
      End(slot, Ending::Answered, StatusOf(answer), Saying(answer));
    } else {
      End(slot, Ending::Closed, 0);
    }
    return false;
  }

  // A connection that never reads: its answer's first bytes are looked at
  // where they lie, and left there. False when the connection is over.
  bool Peek(Slot& slot, char* buffer, std::size_t size) {
    if (slot.answerBegun) {
      // Only the end of the connection is awaited: a reset, or the relay's
      // close once the rest of its answer got through.
      End(slot, Ending::Cut, 0);
      return false;
    }
    const ssize_t n = ::recv(slot.fd, buffer, size, MSG_DONTWAIT | MSG_PEEK);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n <= 0) {
      End(slot, Ending::Closed, 0);
      return false;
    }
    slot.answerBegun = true;
    std::lock_guard<std::mutex> hold(lock_);
    ++stats_[slot.kind].blocked;
    const std::string_view answer(buffer, static_cast<std::size_t>(n));
    ++stats_[slot.kind].answers[StatusOf(answer)];
    ++stats_[slot.kind].said[{StatusOf(answer), Saying(answer)}];
    return true;
  }

  // The status of an answer that begins with `head`, -1 when it is none.
  static int StatusOf(std::string_view head) {
    return head.rfind("HTTP/1.", 0) == 0 && head.size() >= 12 ? std::atoi(head.data() + 9) : -1;
  }
  // What a refusal that begins with `answer` says: the first line of its
  // body, cut at 60 characters ("" for an answer that is no refusal, or
  // whose body is not there).
  static std::string Saying(std::string_view answer) {
    const std::size_t head = answer.find("\r\n\r\n");
    if (StatusOf(answer) < 400 || head == std::string_view::npos) return std::string();
    const std::string_view body = answer.substr(head + 4);
    return std::string(body.substr(0, std::min<std::size_t>(body.find_first_of("\r\n"), 60)));
  }

  enum class Ending { Answered, Closed, Cut, NotConnected };

  void End(Slot& slot, Ending ending, int status, const std::string& said = std::string()) {
    if (slot.fd >= 0) ::close(slot.fd);
    slot.fd = -1;
    slot.connecting = false;
    slot.due = Clock::now() + kinds_[slot.kind].pause;
    std::lock_guard<std::mutex> hold(lock_);
    Stats& s = stats_[slot.kind];
    if (slot.countedOpen) {
      slot.countedOpen = false;
      --s.open;
    }
    if (slot.answerBegun) {
      slot.answerBegun = false;
      --s.blocked;
    }
    switch (ending) {
      case Ending::Answered:
        ++s.answers[status];
        ++s.said[{status, said}];
        break;
      case Ending::Closed: ++s.closed; break;
      case Ending::Cut: ++s.cut; break;
      case Ending::NotConnected: ++s.failed; return;
    }
    if (!slot.counted) {
      // Ended by the relay before its opening was out: it was opened.
      slot.counted = true;
      ++s.openedOnce;
    }
  }

  Endpoint to_;
  std::string source_;
  std::vector<HeldKind> kinds_;
  std::vector<Slot> slots_;  // the thread's own
  mutable std::mutex lock_;
  std::vector<Stats> stats_;  // lock_
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// What each peer holds and how its connections ended, a line each.
inline std::string DescribeHolders(const std::vector<std::unique_ptr<HoldingPeer>>& holders) {
  std::string text;
  for (const auto& holder : holders) text += "  " + holder->Describe() + "\n";
  return text;
}

}  // namespace relaytest
