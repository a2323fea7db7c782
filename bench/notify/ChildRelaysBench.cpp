// bench_child_relays: a running relay's child relays, played here, and its
// parent's news for them, for notify/children.sh.
//
//   bench_child_relays RELAY_PORT CHILD_PORT FIRST_ADDRESS COUNT CERTIFICATE KEY [option...]
//       COUNT child relays, the k-th a TLS server at FIRST_ADDRESS + k (IPv4
//       or IPv6; every address named is one of this machine's: IPv6 ones
//       register at the relay's ::1, IPv4 ones at 127.0.0.1), all at
//       CHILD_PORT (where the relay posts its children's news), with the
//       certificate and key the deployment issued its relays. Each takes the
//       relay's POSTs to "/notify" on as many connections as the relay opens,
//       keeps each body and answers 200, on the connection kept alive. The
//       relay must have them registered already. Meanwhile the parent (from
//       --parent) posts the relay one news for every child, every --every
//       seconds for --seconds seconds: a forwarded command 7 whose arg1 is
//       the news' number (1, 2, ...), which the relay passes to every child
//       relay registered below it. The children go on --drain seconds more,
//       then the figures are printed.
//     --delay SECONDS       a child answers a POST that long after its body
//                           came (default 0: at once)
//     --stop-after SECONDS  the children answer at once until that long after
//                           the first news, and from then on take the
//                           handshake and the request and never answer
//     --live                one more child, at FIRST_ADDRESS + COUNT, that
//                           answers at once throughout (not counted with the
//                           others: its figures are the live_ ones)
//     --claims K            K computers at each claiming address that say
//                           they are relays and never answer: each registers
//                           at the relay as a relay (IsRelay=1) before the
//                           first news and again every --claim-every seconds
//                           (2) until the drain ends, one client registers
//                           below each (ParentID), and the parent's news
//                           names each such client too (a forwarded command
//                           for it), so news waits for every claimed
//                           computer. Their listeners, one per address at
//                           CHILD_PORT, treat the relay's connections as
//                           --claim-behaviour says.
//     --claim-behaviour B   never (the default): complete TLS, take the
//                           request and never answer; holdS: take the TCP
//                           connection, read the ClientHello, send nothing
//                           and close it S seconds after its accept (hold8,
//                           hold9.5); closeinhs: close it as soon as the
//                           ClientHello came; refuse: nobody listens at the
//                           claiming addresses (each connection refused);
//                           quickholdS: answer every POST at once until
//                           --quick-for seconds after the first news, then
//                           close the connections kept from then and treat
//                           each new one as holdS (quickhold0.5); quickcutS:
//                           answer at once until --quick-for, then complete
//                           TLS, take each request and close its connection
//                           unanswered S seconds after its body came
//                           (quickcut5)
//     --quick-for S         (default 15)
//     --claim-once          the claimed computers register once, before the
//                           first news, and never again
//     --claim-addresses A   the claiming addresses (default 1), the a-th at
//                           --claims-from + a; the j-th claimed computer is
//                           --claim-id + j (default 900000), its client
//                           that + 10000. An IPv6 --claims-from: A /64s,
//                           the a-th that many /64s after its own, and each
//                           of the K claimed computers of one has an
//                           address of its own there (--claims-from's
//                           interface part + i), and a listener
//     --claim-paced         each claimed computer registers again every
//                           --claim-every seconds on a timer of its own,
//                           those of one address (/64) at phases spread
//                           evenly over it, not in passes; a registration
//                           the relay holds up past the next one's time
//                           moves that thread's later times on, not made
//                           up for in a burst
//     --claim-in-flight P   paced: the registrations of one address (/64)
//                           at once, at most (default 8; the first ones,
//                           before the news, too)
//     --shared K            K more child relays answering as the COUNT do,
//     --shared-from ADDRESS sharing one part of the relay's places: an IPv4
//     --shared-id ID        ADDRESS, where one listener answers for the K,
//                           or for IPv6 one each at ADDRESS + j, in its
//                           /64. Shared child j is computer ID + j (default
//                           800000) and registers as a relay before the
//                           news, and its client (ID + 10000 + j) below it;
//                           the parent's news names each such client, and
//                           a shared child's news are the commands naming
//                           its client (a body to the one listener is the
//                           child's whose client it names)
//     --restarts K          K of the COUNT children (spread evenly: the
//                           j-th is child j x COUNT / K) restart as a relay
//                           does: all K at once, every --restart-every
//                           seconds (15) after the first news while the
//                           news lasts, they go down for --down-for seconds
//                           (4). Going down closes every connection the
//                           child has, as a killed process's are: a POST it
//                           holds is cut without an answer, and its body is
//                           forgotten (the relay sending that news again is
//                           no repeat). While down, each new connection is
//                           accepted and closed before the TLS handshake.
//                           Back up, the child answers as before and
//                           registers at the relay again as the relay it is
//                           (IsRelay=1, from its own address, as child k
//                           was registered before the start: computer
//                           --first-id + k)
//     --new-live-after S    the live child is not registered before the
//                           news (the relay drops news for a child it does
//                           not know): it registers as a relay for the
//                           first time S seconds after the first news
//                           (computer --first-id + COUNT), and its figures
//                           count only the news posted after the relay
//                           answered that registration
//     --restart-live-at S   the live child, registered before the news,
//                           goes down S seconds after the first news for
//                           --down-for seconds, as a restarting child does
//                           (its POSTs cut, connections closed before TLS),
//                           then registers again as computer --first-id +
//                           COUNT
//     --new-child-after S   one more child relay, after the live one (at
//                           FIRST_ADDRESS + COUNT, + 1 with --live), that
//                           answers at once, beside the children registered
//                           before the news: it registers as a relay for the
//                           first time S seconds after the first news
//                           (computer --first-id + its index), and its
//                           figures (the new_child_ ones) count only the
//                           news posted after the relay answered that
//                           registration
//     --warm-up             before the timed news the parent posts one
//                           warm-up news for every child the relay knows
//                           then (the COUNT, the live child registered
//                           before the news, the shared children naming
//                           their clients; not the claimed computers, which
//                           register after it), and the timed news begins
//                           (two seconds, so that the relay's log holds the
//                           warm-up's lines) once each of them has answered
//                           a POST holding it: the relay has heard every
//                           child, as one that has run a while has. No
//                           figure counts it: its news is taken off the
//                           bodies (those holding nothing else left out),
//                           its POSTs and connections are not counted, and
//                           the relay's log lines are counted from the
//                           timed news on. Exit status 4 when the relay
//                           refused it or some child had not answered it
//                           within --warm-up-within seconds (300; the
//                           silent ones named on standard error)
//     --warm-up-done FILE   written ("warm_up_ms MS") when the warm-up is
//                           over, just before the claimed computers
//                           register and the timed news begins
//     --first-id ID         the children's computer IDs (child k: ID + k);
//                           needed with --restarts, --new-live-after,
//                           --restart-live-at and --new-child-after
//     --seconds S           (default 60)   --every S (default 1)
//     --drain S             (default 30)   --parent ADDRESS (default 127.0.0.1)
//     --log FILE            the relay's log, whose lines "not delivered" are
//                           counted at the end of the drain, before the
//                           children go (their going fails what is in flight)
//     --trace FILE          one line per POST a listener took: "post ADDRESS
//                           ACCEPTED CAME ANSWERED ENDED NEWS..." in ms from
//                           the start (the connection's accept, the body's
//                           arrival, the answer written, the connection's
//                           end; -1: not by the end; "cut" in place of
//                           "post" for one its child's going down cut), one
//                           per news: "news N POSTED STATUS", and with
//                           --restarts or --restart-live-at one per child
//                           and going down: "restart ADDRESS DOWN UP
//                           REGISTERED SUCCESS" (the registration's answer
//                           and whether it said "Success"), with
//                           --new-live-after or --new-child-after "register
//                           ADDRESS AT AT REGISTERED SUCCESS"; with --claims
//                           one per connection a claiming listener took:
//                           "connection ADDRESS ACCEPTED HELLO HANDSHAKEN
//                           ENDED BY" (its first bytes, its TLS handshake
//                           done, its end, and who ended it: child, relay,
//                           or open at the end)
//
// Output: "key value" lines: news (sent and answered 200 by the relay),
// news_refused (answered otherwise), bodies_min, bodies_max, bodies (the
// POST bodies a child got, but those cut: fewest, most, in all), repeats
// (copies of news a child had got before), repeats_min, repeats_max (per
// child), out_of_order (news that came after a later one had come), missing
// (news a child never got), missing_max (per child), latency_median_ms,
// latency_max_ms (from the parent's post to a child's first copy, over
// every child and news), live_latency_median_ms, live_latency_max_ms,
// live_missing, live_repeats (the live child's), live_known_latency_median_ms,
// live_known_latency_max_ms (over the news posted after the live child's
// first body came: once the relay has heard it answer), not_delivered (with
// --log; the claimed computers' apart), open_max (the children's POSTs
// open at once, most: the places the relay gave them), connections (TLS
// connections the relay opened), unreadable (requests that were not a POST
// with a body of a known length), and one "child ADDRESS bodies repeats
// missing" line per child. With --claims: claim_posts (POSTs the claiming
// listeners took), claim_posts_min, claim_posts_max (per claimed computer,
// by the client its body names), claim_held_median_ms, claim_held_max_ms
// (from a POST's body to the relay ending its connection, or to the end of
// the drain for one still open), claim_open_max (their POSTs open at once,
// most), claim_registrations, claim_registrations_failed (answered other
// than "Success", the initial ones too), claim_pass_max_ms (the longest
// pass of one address over its claimed computers, paced the longest from
// one computer's registration to its next: past --claim-every, the relay
// held their registrations up and they registered less often),
// claim_not_delivered (with --log), claim_behaviour (as given),
// claim_connections (the connections the claiming listeners took),
// claim_answered (their POSTs answered, at once, while quick),
// claim_closed_unanswered (POSTs whose connection the claimed computer
// closed without an answer: quickcutS, and quickholdS on a connection kept
// from while it was quick), claim_handshakes_held (connections held in the
// handshake: holdS, closeinhs, quickholdS once no more quick),
// claim_handshake_median_ms, claim_handshake_max_ms (from such a
// connection's accept to its end), claim_handshakes_ended_by_relay (of
// them, those the relay closed before the claimed computer did),
// claim_places_max (the most places the relay gave the claimed computers at
// once: their connections from the accept to the first answer or end, and
// each later POST on one from its body to its answer or end; idle kept
// connections hold none), claim_places_addresses (the claiming addresses
// holding one at the first moment of that most) and
// claim_places_per_address_max (the most one address held at once). With
// --restarts: the restarting
// children's restart_repeats, restart_repeating (of them, those with any),
// restart_repeats_min, restart_repeats_max (per child), restart_out_of_order,
// restart_missing, and the others' other_repeats, other_out_of_order (the
// live child apart); restart_cut (POSTs their going down cut),
// restart_refused (connections closed before TLS while down),
// restart_registrations, restart_registrations_failed, restart_rounds (times
// they went down); with --log, restart_not_delivered and restart_taken_back
// (the relay's lines "not delivered", and those saying a "place was taken
// back", naming a restarting child) and taken_back (those naming any child).
// With --new-live-after: live_registered_ms (the relay's answer to its
// registration, from the first news), live_registration_success,
// live_early_bodies (POSTs that came before that answer),
// live_first_news_ms (from that answer to its first body; -1: none),
// live_first_posted (the first news posted after that answer) and
// live_first_posted_ms (from that news' post to the first body that held
// it or a later one). With --restart-live-at: live_down_ms, live_up_ms,
// live_back_registered_ms (the answer to its registration again),
// live_back_registration_success, live_back_first_news_ms (from that
// answer to the first body after it came back that held a news it had not
// got; negative: the relay sent it before answering the registration; -1:
// none), live_back_first_news (that news), live_cut, live_refused. With
// either, and --log, live_not_delivered and live_taken_back (the relay's
// lines "not delivered" and "place was taken back" naming the live child);
// with --new-live-after the other live_ figures count only the news posted
// after the answer to its registration. With --restarts also
// restart_back_median_ms and restart_back_max_ms (over every registration
// again: from the answer to it to the child's first body after it came
// back up that held a news it had not got; negative: the relay sent it
// before answering) and restart_back_none (registrations again after which
// no such body came). With --new-child-after: new_child_registered_ms,
// new_child_registration_success, new_child_early_bodies,
// new_child_first_news_ms, new_child_first_posted,
// new_child_first_posted_ms (as the live_ ones with --new-live-after),
// new_child_latency_median_ms, new_child_latency_max_ms,
// new_child_missing, new_child_repeats (over the news posted after the
// answer to its registration), and with --log new_child_not_delivered and
// new_child_taken_back. With --shared: shared_latency_median_ms,
// shared_latency_max_ms, shared_repeats, shared_repeats_max (per child),
// shared_out_of_order, shared_missing (over the news naming their clients),
// shared_bodies, shared_unnamed (bodies their listeners took that named
// none of them), shared_registrations_failed, with --log
// shared_not_delivered and shared_taken_back (the relay's lines naming
// their addresses; not_delivered counts neither theirs nor the claimed
// computers'), and one "shared ADDRESS ID bodies repeats missing" line per
// shared child. With --claims and an IPv6 --claims-from, the places'
// addresses are their /64s. With --warm-up: warm_up_ms (from the warm-up's
// post to the last answer to it), warm_up_children (those it waited for)
// and warm_up_bodies (bodies that held only its news), and the trace's line
// "warm POSTED STATUS ANSWERED".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

Clock::duration Seconds(double seconds) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

double Milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// An address of this machine's loopback: IPv4, or IPv6 (those the bench
// adds to the loopback of a network namespace of its own).
struct Address {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4: the last four

  static Address Parse(const std::string& text) {
    Address a;
    a.v6 = text.find(':') != std::string::npos;
    if (::inet_pton(a.v6 ? AF_INET6 : AF_INET, text.c_str(), a.v6 ? a.bytes.data() : a.bytes.data() + 12) != 1) {
      std::fprintf(stderr, "bench_child_relays: %s is no IPv4 or IPv6 address\n", text.c_str());
      std::exit(2);
    }
    return a;
  }
  bool Given() const {
    return std::any_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b != 0; });
  }
  // The address `k` after this one: IPv6 within its /64.
  Address Plus(std::uint64_t k) const { return Added(v6 ? 8 : 12, k); }
  // This address in the /64 `k` after its own (IPv6 only).
  Address Subnet(std::uint64_t k) const {
    Address a = Added(0, k);
    std::copy(bytes.begin() + 8, bytes.end(), a.bytes.begin() + 8);
    return a;
  }
  std::string Text() const {
    char text[INET6_ADDRSTRLEN];
    ::inet_ntop(v6 ? AF_INET6 : AF_INET, v6 ? bytes.data() : bytes.data() + 12, text, sizeof text);
    return text;
  }
  // As a URL names it: an IPv6 one in brackets. "//HOST:" is how the
  // relay's log lines name a child's URL.
  std::string Host() const { return v6 ? "[" + Text() + "]" : Text(); }
  std::string InURL() const { return "//" + Host() + ":"; }
  // The socket address at `port`, and its length.
  socklen_t At(int port, sockaddr_storage& out) const {
    out = {};
    if (v6) {
      auto& in = reinterpret_cast<sockaddr_in6&>(out);
      in.sin6_family = AF_INET6;
      in.sin6_port = htons(static_cast<std::uint16_t>(port));
      std::memcpy(&in.sin6_addr, bytes.data(), 16);
      return sizeof in;
    }
    auto& in = reinterpret_cast<sockaddr_in&>(out);
    in.sin_family = AF_INET;
    in.sin_port = htons(static_cast<std::uint16_t>(port));
    std::memcpy(&in.sin_addr, bytes.data() + 12, 4);
    return sizeof in;
  }
  // The loopback address of its family: where the relay listens.
  static Address Loopback(bool v6) { return Parse(v6 ? "::1" : "127.0.0.1"); }

 private:
  // `k` added to the big-endian number of the bytes from `from` to the
  // ninth (from 0) or the end (from 8 or 12).
  Address Added(std::size_t from, std::uint64_t k) const {
    Address a = *this;
    const std::size_t end = from == 0 ? 8 : 16;
    for (std::size_t i = end; i-- > from && k != 0;) {
      const std::uint64_t sum = a.bytes[i] + (k & 0xff);
      a.bytes[i] = static_cast<std::uint8_t>(sum);
      k = (k >> 8) + (sum >> 8);
    }
    return a;
  }
};

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// The value of a header in a lower-case head; empty when absent.
std::string Header(const std::string& head, const std::string& name) {
  const std::size_t at = head.find("\r\n" + name + ":");
  if (at == std::string::npos) return {};
  std::size_t begin = at + 3 + name.size();
  const std::size_t end = head.find("\r\n", begin);
  while (begin < end && head[begin] == ' ') ++begin;
  return head.substr(begin, end - begin);
}

// The zlib stream inflated; the bytes as they are when they are none.
std::string Inflated(const std::string& bytes) {
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) return bytes;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  std::string out;
  int result = Z_OK;
  while (result == Z_OK) {
    char chunk[65536];
    stream.next_out = reinterpret_cast<Bytef*>(chunk);
    stream.avail_out = sizeof chunk;
    result = inflate(&stream, Z_NO_FLUSH);
    out.append(chunk, sizeof chunk - stream.avail_out);
    if (result == Z_BUF_ERROR && stream.avail_in == 0) break;
  }
  inflateEnd(&stream);
  return result == Z_STREAM_END ? out : bytes;
}

// The numbers a notification body gives the member `name` of its
// forwarded commands, in order.
std::vector<std::uint64_t> MemberNumbers(const std::string& json, const char* name) {
  std::vector<std::uint64_t> numbers;
  const std::string key = std::string("\"") + name + "\"";
  for (std::size_t at = json.find(key); at != std::string::npos; at = json.find(key, at + 1)) {
    std::size_t digits = at + key.size();
    while (digits < json.size() && (json[digits] == ':' || json[digits] == ' ')) ++digits;
    numbers.push_back(std::strtoull(json.c_str() + digits, nullptr, 10));
  }
  return numbers;
}

// The news' numbers in a notification body: the arg1 of each forwarded
// command (only the bench's news carry one).
std::vector<std::uint32_t> NewsNumbers(const std::string& json) {
  std::vector<std::uint32_t> numbers;
  for (const std::uint64_t n : MemberNumbers(json, "arg1")) numbers.push_back(static_cast<std::uint32_t>(n));
  return numbers;
}

// The destinations ("dest") of the forwarded commands in a body: the
// claimed computers' clients.
std::vector<std::uint64_t> Dests(const std::string& json) { return MemberNumbers(json, "dest"); }

// The news of each forwarded command that names a client ("dest"), with
// that client. The relay writes each command as an object whose only inner
// value that is not a number is its path, an array of numbers.
std::vector<std::pair<std::uint32_t, std::uint64_t>> NamedNews(const std::string& json) {
  std::vector<std::pair<std::uint32_t, std::uint64_t>> named;
  for (std::size_t open = json.find('{', 1); open != std::string::npos; open = json.find('{', open + 1)) {
    const std::size_t close = json.find('}', open);
    if (close == std::string::npos) break;
    const std::string command = json.substr(open, close - open + 1);
    const std::vector<std::uint64_t> news = MemberNumbers(command, "arg1"), dest = MemberNumbers(command, "dest");
    if (news.size() == 1 && dest.size() == 1) named.emplace_back(static_cast<std::uint32_t>(news[0]), dest[0]);
    open = close;
  }
  return named;
}

// The most of `spans` (each from its first time to its second) open at once.
int MostOpenAtOnce(const std::vector<std::pair<Clock::time_point, Clock::time_point>>& spans) {
  std::vector<std::pair<Clock::time_point, int>> steps;
  for (const auto& [from, to] : spans) {
    steps.emplace_back(from, 1);
    steps.emplace_back(to, -1);
  }
  std::sort(steps.begin(), steps.end());
  int open = 0, most = 0;
  for (const auto& [when, step] : steps) most = std::max(most, open += step);
  return most;
}

// How the claimed computers' listeners treat the relay's connections
// (--claim-behaviour).
enum class ClaimBehaviour { Never, Hold, CloseInHandshake, Refuse, QuickHold, QuickCut };

struct Body {
  Clock::time_point came;
  std::vector<std::uint32_t> news;
  bool cut = false;  // its child went down before answering it: forgotten
  // The news of the commands that name a client (their "dest"): whose
  // they are, where one listener answers for many computers.
  std::vector<std::pair<std::uint32_t, std::uint64_t>> named;
};

struct Options {
  int relayPort = 0;
  int childPort = 0;
  Address first;
  std::size_t count = 0;
  std::string certificate, key;
  double delay = 0;
  double stopAfter = -1;  // < 0: never
  bool live = false;
  double seconds = 60;
  double every = 1;
  double drain = 30;
  Address parent = Address::Loopback(false);
  std::string log;
  std::size_t claims = 0;  // per claiming address (IPv6: per /64)
  std::size_t claimAddresses = 1;
  Address claimsFrom;
  std::uint64_t claimID = 900000;
  double claimEvery = 2;
  bool claimOnce = false;
  bool claimPaced = false;
  std::size_t claimInFlight = 8;  // paced: per claiming address (IPv6: per /64)
  std::size_t shared = 0;
  Address sharedFrom;
  std::uint64_t sharedID = 800000;
  ClaimBehaviour claimBehaviour = ClaimBehaviour::Never;
  std::string claimBehaviourText = "never";
  double claimSeconds = 0;  // the handshake held, or the request held before it is closed
  double quickFor = 15;
  std::string trace;
  std::size_t restarts = 0;
  double restartEvery = 15;
  double downFor = 4;
  std::uint64_t firstID = 0;
  double newLiveAfter = -1;   // < 0: the live child is registered before the news
  double restartLiveAt = -1;  // < 0: the live child never goes down
  double newChildAfter = -1;  // < 0: no new child
  bool warmUp = false;
  double warmUpWithin = 300;
  std::string warmUpDone;
  // The warm-up's news number: none of the timed news', and stripped from
  // the bodies before any figure is taken.
  static constexpr std::uint32_t WarmUpNews = 0xffffffffu;

  // The children, the live one and the new one.
  std::size_t Honest() const { return count + (live ? 1 : 0) + (newChildAfter >= 0 ? 1 : 0); }
  // The new child's index, after the live one.
  std::size_t NewChild() const { return count + (live ? 1 : 0); }
  bool IsNewChild(std::size_t child) const { return newChildAfter >= 0 && child == NewChild(); }
  // The claimed computers answer at once for a while before they turn.
  bool QuickFirst() const {
    return claimBehaviour == ClaimBehaviour::QuickHold || claimBehaviour == ClaimBehaviour::QuickCut;
  }
  std::size_t Claimed() const { return claims * claimAddresses; }
  // The claimed computer j's client, which the news names.
  std::uint64_t ClaimClient(std::size_t j) const { return claimID + ClientOffset + j; }
  static constexpr std::uint64_t ClientOffset = 10000;
  // Where the claimed computer j registers from and is reached: IPv4, its
  // claiming address; IPv6, an address of its own in its /64.
  Address ClaimAddress(std::size_t j) const {
    return claimsFrom.v6 ? claimsFrom.Subnet(j / claims).Plus(j % claims) : claimsFrom.Plus(j / claims);
  }
  // The shared children's computers and their clients, which the news names
  // too: one IPv4 address (one listener) answers for them all, or each has
  // an IPv6 address (a listener) of its own in one /64.
  std::uint64_t SharedClient(std::size_t j) const { return sharedID + ClientOffset + j; }
  Address SharedAddress(std::size_t j) const { return sharedFrom.v6 ? sharedFrom.Plus(j) : sharedFrom; }
  // The listeners: the honest children's, then the shared children's, then
  // the claimed computers' (one per claiming IPv4 address, one per IPv6
  // address).
  std::size_t SharedListeners() const { return shared == 0 ? 0 : sharedFrom.v6 ? shared : 1; }
  std::size_t ClaimListeners() const { return claims == 0 ? 0 : claimsFrom.v6 ? Claimed() : claimAddresses; }
  std::size_t Listeners() const { return Honest() + SharedListeners() + ClaimListeners(); }
  Address ListenerAddress(std::size_t k) const {
    if (k < Honest()) return first.Plus(k);
    if (k < Honest() + SharedListeners()) return SharedAddress(k - Honest());
    const std::size_t c = k - Honest() - SharedListeners();
    return claimsFrom.v6 ? ClaimAddress(c) : claimsFrom.Plus(c);
  }
  bool IsShared(std::size_t listener) const {
    return listener >= Honest() && listener < Honest() + SharedListeners();
  }
  bool IsClaiming(std::size_t listener) const { return listener >= Honest() + SharedListeners(); }
  // The claiming address (IPv6: the /64) of a claiming listener: what the
  // relay parts its places by.
  std::size_t ClaimPart(std::size_t listener) const {
    const std::size_t c = listener - Honest() - SharedListeners();
    return claimsFrom.v6 ? c / claims : c;
  }
  // The children the warm-up waits for: those the relay knows before the
  // news (the COUNT and a live child registered then; the shared ones are
  // counted after them, from Honest()).
  bool WarmUpTarget(std::size_t child) const { return child < count || (IsLive(child) && newLiveAfter < 0); }
  std::size_t WarmUpTargets() const {
    std::size_t targets = shared;
    for (std::size_t k = 0; k < Honest(); ++k) targets += WarmUpTarget(k) ? 1 : 0;
    return targets;
  }
  // The j-th restarting child, spread over the children.
  std::size_t Restarting(std::size_t j) const { return j * count / restarts; }
  // The times the restarting children go down, from the first news: every
  // restartEvery while the news lasts.
  std::size_t Rounds() const {
    std::size_t rounds = 0;
    while (restarts != 0 && restartEvery * static_cast<double>(rounds + 1) < seconds) ++rounds;
    return rounds;
  }
  bool IsLive(std::size_t child) const { return live && child == count; }
  // When `child` goes down and comes back, in seconds from the first news.
  std::vector<std::pair<double, double>> DownTimes(std::size_t child) const {
    std::vector<std::pair<double, double>> times;
    if (IsLive(child) && restartLiveAt >= 0) times.emplace_back(restartLiveAt, restartLiveAt + downFor);
    for (std::size_t j = 0; j < restarts; ++j) {
      if (Restarting(j) != child) continue;
      for (std::size_t round = 1; round <= Rounds(); ++round)
        times.emplace_back(restartEvery * static_cast<double>(round),
                           restartEvery * static_cast<double>(round) + downFor);
    }
    return times;
  }
};

// One POST a listener took, for the trace and the claimed computers'
// figures.
struct Post {
  std::size_t listener = 0;
  Clock::time_point accepted, came, answered, ended;  // epoch: not yet
  // Where the relay's place for it began: its connection's accept for the
  // first request on it, its body for a later one (the connection idle
  // between held none).
  Clock::time_point from;
  std::vector<std::uint32_t> news;
  std::vector<std::uint64_t> dests;
  std::size_t body = 0;  // in its listener's bodies
  bool cut = false;
};

// A POST that carried the warm-up's news and nothing else.
bool WarmUpOnly(const Post& post) {
  return !post.news.empty() &&
         std::all_of(post.news.begin(), post.news.end(), [](std::uint32_t n) { return n == Options::WarmUpNews; });
}

// One connection a claiming listener took, for the trace and the places
// the claimed computers held.
struct ClaimConnection {
  std::size_t listener = 0;
  Clock::time_point accepted, hello, handshaken, ended;  // epoch: not yet
  bool held = false;     // held in the handshake, never read as TLS
  bool byChild = false;  // the claimed computer ended it, not the relay
  bool posted = false;   // a request came on it
};

// The children: one thread carries every listener and connection,
// non-blocking. A connection reads a request (head, then the body its
// Content-Length declares), keeps the body, and answers at its time.
class Children {
 public:
  explicit Children(const Options& o) : o_(o), context_(SSL_CTX_new(TLS_server_method()), SSL_CTX_free) {
    if (SSL_CTX_use_certificate_chain_file(context_.get(), o.certificate.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context_.get(), o.key.c_str(), SSL_FILETYPE_PEM) != 1) {
      std::fprintf(stderr, "bench_child_relays: cannot use %s and %s\n", o.certificate.c_str(), o.key.c_str());
      std::exit(1);
    }
    const std::size_t all = o.Listeners();
    bodies_.resize(all);
    cut_.resize(all);
    refusedWhileDown_.resize(all);
    warmed_.resize(o.Honest() + o.shared);
    for (std::size_t k = 0; k < o.Honest(); ++k) {
      downTimes_.push_back(o.DownTimes(k));
      for (const auto& [down, up] : downTimes_.back()) {
        steps_.push_back(down);
        steps_.push_back(up);
      }
    }
    downTimes_.resize(all);
    std::sort(steps_.begin(), steps_.end());
    for (std::size_t k = 0; k < all; ++k) {
      // Claimed computers that refuse have nobody listening: poll passes
      // over a negative descriptor.
      if (Claiming(k) && o.claimBehaviour == ClaimBehaviour::Refuse) {
        listeners_.push_back(-1);
        continue;
      }
      const Address address = o.ListenerAddress(k);
      const int fd = ::socket(address.v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      const int on = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      sockaddr_storage at{};
      const socklen_t length = address.At(o.childPort, at);
      if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&at), length) != 0 || ::listen(fd, 128) != 0) {
        const int error = errno;
        std::fprintf(stderr, "bench_child_relays: cannot listen at %s:%d: %s\n", address.Host().c_str(), o.childPort,
                     std::strerror(error));
        // The port taken by another program (3: the caller tries others),
        // or an address this machine lacks.
        std::exit(error == EADDRNOTAVAIL ? 1 : 3);
      }
      listeners_.push_back(fd);
    }
  }
  ~Children() {
    Stop();
    for (Connection& c : connections_) {
      SSL_free(c.ssl);
      ::close(c.fd);
    }
    for (const int fd : listeners_)
      if (fd >= 0) ::close(fd);
  }
  Children(const Children&) = delete;
  Children& operator=(const Children&) = delete;

  void Start(Clock::time_point firstNews) {
    Begin(firstNews);
    thread_ = std::thread([this] { Run(); });
  }
  // Serving before the first news is known (the warm-up): until Begin, no
  // child goes down, stops answering or turns from quick.
  void StartEarly() { Start(Clock::now() + std::chrono::hours(24 * 365)); }
  void Begin(Clock::time_point firstNews) { firstNews_ = firstNews.time_since_epoch().count(); }
  // The warm-up's targets that answered a POST holding its news, so far.
  std::size_t Warmed() const { return warmedCount_; }
  void Stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }
  bool Claiming(std::size_t listener) const { return o_.IsClaiming(listener); }
  // After Stop.
  const std::vector<std::vector<Body>>& Bodies() const { return bodies_; }
  const std::vector<Post>& Posts() const { return posts_; }
  const std::vector<ClaimConnection>& ClaimConnections() const { return claimConnections_; }
  std::size_t Connections() const { return accepted_; }
  std::size_t Unreadable() const { return unreadable_; }
  // Whether warm-up target k (a child, or Honest() + j for shared child j)
  // answered it.
  bool WarmedOne(std::size_t k) const { return warmed_[k] != 0; }
  // POSTs a child's going down cut, and connections it closed before TLS
  // while down.
  std::size_t Cut(std::size_t child) const { return cut_[child]; }
  std::size_t RefusedWhileDown(std::size_t child) const { return refusedWhileDown_[child]; }

 private:
  struct Connection {
    int fd = -1;
    SSL* ssl = nullptr;
    std::size_t child = 0;
    bool handshaken = false;
    std::string in;
    // A request read and not answered yet: answered at `due`, or never.
    bool waiting = false;
    bool never = false;
    bool closeAfter = false;
    Clock::time_point due;
    std::string out;
    short events = POLLIN;
    Clock::time_point accepted;
    std::size_t post = SIZE_MAX;  // the last request's, in posts_
    std::size_t requests = 0;
    // A claimed computer holding the handshake: no TLS, its bytes read and
    // dropped.
    bool held = false;
    // When the child closes it of its own accord (epoch: never), and
    // whether it did.
    Clock::time_point closeAt;
    bool byChild = false;
    std::size_t claimConnection = SIZE_MAX;  // in claimConnections_
  };

  Clock::time_point FirstNews() const { return Clock::time_point(Clock::duration(firstNews_.load())); }
  // The children the answered POST `c` carries the warm-up news for: the
  // child whose listener took it, or at a shared listener those whose
  // clients its commands name.
  void Warm(const Connection& c) {
    if (Claiming(c.child)) return;
    const Body& body = bodies_[c.child][posts_[c.post].body];
    const auto mark = [&](std::size_t k) {
      if (warmed_[k] != 0) return;
      warmed_[k] = 1;
      ++warmedCount_;
    };
    if (o_.IsShared(c.child)) {
      for (const auto& [n, dest] : body.named)
        if (n == Options::WarmUpNews && dest >= o_.SharedClient(0) && dest < o_.SharedClient(o_.shared))
          mark(o_.Honest() + (dest - o_.SharedClient(0)));
    } else if (o_.WarmUpTarget(c.child) &&
               std::find(body.news.begin(), body.news.end(), Options::WarmUpNews) != body.news.end()) {
      mark(c.child);
    }
  }

  // The children that answer at once, whatever --delay says.
  bool AtOnce(std::size_t child) const { return o_.IsLive(child) || o_.IsNewChild(child); }
  // The claimed computers still answer at once at `now`.
  bool Quick(Clock::time_point now) const { return o_.QuickFirst() && now < FirstNews() + Seconds(o_.quickFor); }
  // A connection a claiming listener takes at `now` is held in the
  // handshake.
  bool HoldsHandshake(Clock::time_point now) const {
    return o_.claimBehaviour == ClaimBehaviour::Hold || o_.claimBehaviour == ClaimBehaviour::CloseInHandshake ||
           (o_.claimBehaviour == ClaimBehaviour::QuickHold && !Quick(now));
  }

  // Whether a child is down at `now`: within one of its times down.
  bool Down(std::size_t child, Clock::time_point now) const {
    const Clock::time_point firstNews = FirstNews();
    if (downTimes_[child].empty() || now < firstNews) return false;
    const double since = std::chrono::duration<double>(now - firstNews).count();
    return std::any_of(downTimes_[child].begin(), downTimes_[child].end(),
                       [&](const auto& times) { return since >= times.first && since < times.second; });
  }
  // The next time a child goes down or comes back after `now`; `otherwise`
  // when none is before it.
  Clock::time_point NextRestartStep(Clock::time_point now, Clock::time_point otherwise) const {
    for (const double step : steps_)
      if (FirstNews() + Seconds(step) > now) return std::min(FirstNews() + Seconds(step), otherwise);
    return otherwise;
  }

  void Run() {
    std::vector<pollfd> polled;
    while (!stopping_) {
      polled.clear();
      for (const int fd : listeners_) polled.push_back(pollfd{fd, POLLIN, 0});
      Clock::time_point next = Clock::now() + std::chrono::milliseconds(100);
      for (const Connection& c : connections_) {
        polled.push_back(pollfd{c.fd, static_cast<short>(c.out.empty() ? c.events : POLLOUT), 0});
        if (c.waiting && !c.never) next = std::min(next, c.due);
        if (c.closeAt != Clock::time_point()) next = std::min(next, c.closeAt);
      }
      if (Quick(Clock::now())) next = std::min(next, FirstNews() + Seconds(o_.quickFor));
      next = NextRestartStep(Clock::now(), next);
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
      ::poll(polled.data(), polled.size(), static_cast<int>(std::max<long long>(wait, 0)));
      for (std::size_t i = 0; i < listeners_.size(); ++i) {
        if (polled[i].revents == 0) continue;
        for (int fd; (fd = ::accept4(listeners_[i], nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;) {
          // A child that is down takes the connection and ends it before
          // the handshake.
          if (Down(i, Clock::now())) {
            ++refusedWhileDown_[i];
            ::close(fd);
            continue;
          }
          Connection c;
          c.fd = fd;
          c.child = i;
          c.accepted = Clock::now();
          if (Claiming(i)) {
            c.claimConnection = claimConnections_.size();
            claimConnections_.push_back(ClaimConnection{i, c.accepted, {}, {}, {}, false, false, false});
            c.held = HoldsHandshake(c.accepted);
            claimConnections_.back().held = c.held;
            // Held S seconds from its accept; closed in the handshake once
            // its ClientHello came.
            if (c.held && o_.claimBehaviour != ClaimBehaviour::CloseInHandshake)
              c.closeAt = c.accepted + Seconds(o_.claimSeconds);
          }
          if (!c.held) {
            c.ssl = SSL_new(context_.get());
            SSL_set_fd(c.ssl, fd);
            SSL_set_accept_state(c.ssl);
          }
          connections_.push_back(std::move(c));
          ++accepted_;
        }
      }
      // Connections accepted in this pass have no entry in this poll.
      const std::size_t polledConnections = polled.size() - listeners_.size();
      const Clock::time_point now = Clock::now();
      for (std::size_t i = connections_.size(); i-- > 0;) {
        Connection& c = connections_[i];
        const bool ready = i < polledConnections && polled[listeners_.size() + i].revents != 0;
        // A child going down ends all its connections as a killed process's
        // end: no answer and no TLS close; the POST it held unanswered is
        // cut, and what it kept of that body is lost with it.
        const bool down = Down(c.child, now);
        if (down && c.post != SIZE_MAX && posts_[c.post].answered == Clock::time_point() &&
            (c.waiting || !c.out.empty())) {
          Post& post = posts_[c.post];
          post.cut = true;
          bodies_[c.child][post.body].cut = true;
          ++cut_[c.child];
        }
        if (down || !Serve(c, ready, now)) {
          const Clock::time_point ended = Clock::now();
          if (c.post != SIZE_MAX) posts_[c.post].ended = ended;
          if (c.claimConnection != SIZE_MAX) {
            claimConnections_[c.claimConnection].ended = ended;
            claimConnections_[c.claimConnection].byChild = c.byChild;
          }
          SSL_free(c.ssl);
          ::close(c.fd);
          connections_.erase(connections_.begin() + static_cast<std::ptrdiff_t>(i));
        }
      }
    }
  }

  // False once the connection is over.
  bool Serve(Connection& c, bool ready, Clock::time_point now) {
    if (c.held) return Hold(c, ready, now);
    // A claimed computer closing a connection it took, unanswered.
    if (c.closeAt != Clock::time_point() && now >= c.closeAt) {
      c.byChild = true;
      return false;
    }
    // Once no more quick, a claimed computer that holds handshakes keeps no
    // connection from before: the relay's next POST needs a new one.
    if (Claiming(c.child) && o_.claimBehaviour == ClaimBehaviour::QuickHold && !Quick(now) && c.handshaken &&
        !c.waiting && c.out.empty() && c.in.empty()) {
      c.byChild = true;
      return false;
    }
    if (!c.handshaken) {
      if (!ready) return true;
      // A new connection is readable once the ClientHello came.
      if (c.claimConnection != SIZE_MAX && claimConnections_[c.claimConnection].hello == Clock::time_point())
        claimConnections_[c.claimConnection].hello = now;
      const int done = SSL_do_handshake(c.ssl);
      if (done != 1) return Waits(c, done);
      c.handshaken = true;
      if (c.claimConnection != SIZE_MAX) claimConnections_[c.claimConnection].handshaken = now;
    }
    if (c.waiting && !c.never && now >= c.due) {
      c.waiting = false;
      c.out = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n";
      c.out += c.closeAfter ? "Connection: close\r\n\r\n" : "\r\n";
    }
    if (!c.out.empty()) {
      const int n = SSL_write(c.ssl, c.out.data(), static_cast<int>(c.out.size()));
      if (n <= 0) return Waits(c, n);
      c.out.erase(0, static_cast<std::size_t>(n));
      if (c.out.empty() && c.post != SIZE_MAX) {
        posts_[c.post].answered = Clock::now();
        Warm(c);
      }
      if (c.out.empty() && c.closeAfter) return false;
      // A request that came whole while this one waited for its answer.
      if (c.out.empty() && !Request(c, now)) return false;
    }
    if (!ready) return true;
    char buffer[16384];
    for (;;) {
      const int n = SSL_read(c.ssl, buffer, sizeof buffer);
      if (n <= 0) return Waits(c, n);
      c.in.append(buffer, static_cast<std::size_t>(n));
      if (!c.waiting && !Request(c, now)) return false;
    }
  }

  // A connection held in the handshake: what the relay sends (its
  // ClientHello) is read and dropped, nothing is sent, and the connection
  // is closed at its time (closeinhs: as soon as the ClientHello came).
  bool Hold(Connection& c, bool ready, Clock::time_point now) {
    ClaimConnection& held = claimConnections_[c.claimConnection];
    char buffer[16384];
    while (ready) {
      const ssize_t n = ::recv(c.fd, buffer, sizeof buffer, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return false;
      if (n < 0) break;
      if (held.hello == Clock::time_point()) held.hello = now;
      if (o_.claimBehaviour == ClaimBehaviour::CloseInHandshake) c.closeAt = now;
    }
    if (c.closeAt != Clock::time_point() && now >= c.closeAt) {
      c.byChild = true;
      return false;
    }
    return true;
  }

  // Takes a whole request off the connection's bytes when one is there:
  // keeps its body and sets its answer. False for one it cannot read.
  bool Request(Connection& c, Clock::time_point now) {
    const std::size_t headEnd = c.in.find("\r\n\r\n");
    if (headEnd == std::string::npos) return true;
    const std::string head = Lower(c.in.substr(0, headEnd + 2));
    const std::string length = Header(head, "content-length");
    if (head.compare(0, 5, "post ") != 0 || length.empty()) {
      ++unreadable_;
      return false;
    }
    const std::size_t size = std::strtoull(length.c_str(), nullptr, 10);
    if (c.in.size() < headEnd + 4 + size) return true;
    const std::string body = c.in.substr(headEnd + 4, size);
    c.in.erase(0, headEnd + 4 + size);
    const std::string json = Inflated(body);
    bodies_[c.child].push_back(Body{now, NewsNumbers(json), false, NamedNews(json)});
    Post post;
    post.listener = c.child;
    post.body = bodies_[c.child].size() - 1;
    post.accepted = c.accepted;
    post.from = c.requests++ == 0 ? c.accepted : now;
    post.came = now;
    post.news = bodies_[c.child].back().news;
    post.dests = Dests(json);
    c.post = posts_.size();
    posts_.push_back(std::move(post));
    c.waiting = true;
    c.closeAfter = Header(head, "connection") == "close";
    if (Claiming(c.child)) {
      if (c.claimConnection != SIZE_MAX) claimConnections_[c.claimConnection].posted = true;
      // Quick, a claimed computer answers at once; then it never answers:
      // quickcutS closes the connection S seconds after the body, and
      // quickholdS, which would have held this connection's handshake,
      // closes it at once.
      const bool quick = Quick(now);
      c.never = !quick;
      c.due = now;
      if (!quick && o_.claimBehaviour == ClaimBehaviour::QuickCut) c.closeAt = now + Seconds(o_.claimSeconds);
      if (!quick && o_.claimBehaviour == ClaimBehaviour::QuickHold) c.closeAt = now;
      return true;
    }
    c.never = !AtOnce(c.child) && o_.stopAfter >= 0 && now >= FirstNews() + Seconds(o_.stopAfter);
    c.due = now + (AtOnce(c.child) ? Clock::duration::zero() : Seconds(o_.delay));
    return true;
  }

  bool Waits(Connection& c, int result) {
    const int error = SSL_get_error(c.ssl, result);
    ERR_clear_error();
    if (error == SSL_ERROR_WANT_READ) c.events = POLLIN;
    if (error == SSL_ERROR_WANT_WRITE) c.events = POLLOUT;
    return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
  }

  const Options& o_;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context_;
  std::vector<int> listeners_;
  std::vector<Connection> connections_;  // the thread's own
  std::vector<std::vector<Body>> bodies_;  // the thread's own until Stop
  std::vector<Post> posts_;                // the thread's own until Stop
  std::vector<ClaimConnection> claimConnections_;  // the thread's own until Stop
  std::vector<std::vector<std::pair<double, double>>> downTimes_;  // per listener
  std::vector<double> steps_;  // every child's times down and up, in order
  std::vector<std::size_t> cut_, refusedWhileDown_;  // per listener
  std::vector<char> warmed_;  // the thread's own until Stop
  std::atomic<std::size_t> warmedCount_{0}, accepted_{0};
  std::size_t unreadable_ = 0;
  std::atomic<Clock::rep> firstNews_{0};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// One request to the relay from the loopback address `from`, on a
// connection of its own ("Connection: close"), to the relay's loopback
// address of the same family: the answer's head, as much of it as came
// within 30 s; empty when none.
std::string Exchange(const Options& o, const Address& from, const std::string& request) {
  const int fd = ::socket(from.v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval timeout{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_storage local{}, to{};
  const socklen_t localLength = from.At(0, local);
  const socklen_t toLength = Address::Loopback(from.v6).At(o.relayPort, to);
  std::string head;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), localLength) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), toLength) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char chunk[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      head.append(chunk, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return head;
}

// The parent's POST of news number `n` to the relay's "/notify": one
// command for every child, and one for each shared child's and (but for the
// warm-up) claimed computer's client. The status of the answer, 0 for none.
int PostNews(const Options& o, std::uint32_t n) {
  std::string json = R"({"forwarded":[{"command":7,"arg1":)" + std::to_string(n) + "}";
  const auto name = [&](std::uint64_t client) {
    json += R"(,{"command":7,"arg1":)" + std::to_string(n) + R"(,"dest":)" + std::to_string(client) + "}";
  };
  for (std::size_t j = 0; j < o.shared; ++j) name(o.SharedClient(j));
  for (std::size_t j = 0; n != Options::WarmUpNews && j < o.Claimed(); ++j) name(o.ClaimClient(j));
  json += "]}";
  uLongf size = compressBound(static_cast<uLong>(json.size()));
  std::string deflated(size, '\0');
  compress(reinterpret_cast<Bytef*>(deflated.data()), &size, reinterpret_cast<const Bytef*>(json.data()),
           static_cast<uLong>(json.size()));
  deflated.resize(size);
  const std::string head = Exchange(o, o.parent,
                                    "POST /notify HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                    "Content-Type: application/json\r\nContent-Encoding: deflate\r\nContent-Length: " +
                                        std::to_string(deflated.size()) + "\r\n\r\n" + deflated);
  return head.size() > 12 && head.compare(0, 7, "HTTP/1.") == 0 ? std::atoi(head.c_str() + 9) : 0;
}

// A registration at the relay's ClientRegister, from `from`: whether it was
// answered "Success". `parent` 0: a relay registering itself (IsRelay=1);
// else a client registering below that relay.
bool Register(const Options& o, const Address& from, std::uint64_t id, std::uint64_t parent) {
  const std::string query = "RequestType=RegisterMe&Body=" + std::to_string(id) +
                            "&SequenceNumber=1&ClientVersion=11.0.1" +
                            (parent == 0 ? "&IsRelay=1&RelayVersion=11.0.1" : "&ParentID=" + std::to_string(parent));
  const std::string head =
      Lower(Exchange(o, from, "GET /ClientRegister?" + query + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
  return head.find("\r\nx-veltro-clientregister-status: success") != std::string::npos;
}

// The claimed computers, each registering as a relay again every
// claimEvery until stopped, from its claiming address (IPv6: its own
// address in its /64): the computers of each such part in a pass, one
// after another, every claimEvery, on a thread of the part's; or paced,
// each computer on a timer of its own at its own phase, claimInFlight
// threads of the part's registering at once.
class Claims {
 public:
  explicit Claims(const Options& o) : o_(o) {}
  ~Claims() { Stop(); }
  Claims(const Claims&) = delete;
  Claims& operator=(const Claims&) = delete;

  // Each claimed computer, then a client below each, the parts at once;
  // then again and again.
  void Start() {
    if (o_.Claimed() == 0) return;
    const std::size_t each = o_.claimPaced ? o_.claimInFlight : 1;
    std::vector<std::thread> first;
    for (std::size_t a = 0; a < o_.claimAddresses; ++a) {
      for (std::size_t t = 0; t < each; ++t) {
        first.emplace_back([this, a, t, each] {
          for (std::size_t i = t; i < o_.claims; i += each) Count(RegisterComputer(a, i));
          for (std::size_t i = t; i < o_.claims; i += each)
            Count(Register(o_, o_.ClaimAddress(a * o_.claims + i), o_.ClaimClient(a * o_.claims + i), Computer(a, i)));
        });
      }
    }
    for (std::thread& t : first) t.join();
    if (o_.claimOnce) return;
    const Clock::time_point begin = Clock::now();
    for (std::size_t a = 0; a < o_.claimAddresses; ++a) {
      if (!o_.claimPaced) {
        threads_.emplace_back([this, a, begin] {
          // A pass the relay held up past the next one's time is not made
          // up for in a burst: the next starts as it ends, as a computer's
          // timer that fired meanwhile would.
          for (Clock::time_point next = begin + Seconds(o_.claimEvery); !stopping_;
               next = std::max(next + Seconds(o_.claimEvery), Clock::now())) {
            if (SleepUntil(next)) Pass(a);
          }
        });
        continue;
      }
      for (std::size_t t = 0; t < o_.claimInFlight; ++t)
        threads_.emplace_back([this, a, t, begin] { Paced(a, t, begin); });
    }
  }
  void Stop() {
    stopping_ = true;
    for (std::thread& t : threads_)
      if (t.joinable()) t.join();
  }
  std::size_t Registrations() const { return registrations_; }
  std::size_t Failed() const { return failed_; }
  // The longest pass over a part's claimed computers (paced: the longest
  // from one computer's registration to its next): past claimEvery, they
  // registered less often than asked.
  double PassMaxMs() const { return passMaxMs_; }

 private:
  std::uint64_t Computer(std::size_t a, std::size_t i) const { return o_.claimID + a * o_.claims + i; }
  // Registers the computer i of part a as a relay, from its address.
  bool RegisterComputer(std::size_t a, std::size_t i) {
    return Register(o_, o_.ClaimAddress(a * o_.claims + i), Computer(a, i), 0);
  }
  // False when stopped first.
  bool SleepUntil(Clock::time_point at) {
    while (!stopping_ && Clock::now() < at) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return !stopping_;
  }
  void Pass(std::size_t a) {
    const Clock::time_point began = Clock::now();
    for (std::size_t i = 0; i < o_.claims && !stopping_; ++i) Count(RegisterComputer(a, i));
    Longest(Milliseconds(Clock::now() - began));
  }
  // The thread t of part a, paced: its computers (every claimInFlight-th
  // from t) each register again every claimEvery at its own phase (the
  // part's computers spread evenly over claimEvery). Where the relay holds
  // a registration up past the next one's time, this thread's times move
  // on as far: what was missed is not made up for in a burst.
  void Paced(std::size_t a, std::size_t t, Clock::time_point begin) {
    const double step = o_.claimEvery / static_cast<double>(o_.claims);
    std::vector<Clock::time_point> last(o_.claims);
    Clock::duration slip{};
    for (std::size_t round = 0; !stopping_; ++round) {
      for (std::size_t i = t; i < o_.claims && !stopping_; i += o_.claimInFlight) {
        const Clock::time_point due =
            begin + slip + Seconds(o_.claimEvery * static_cast<double>(round) + step * static_cast<double>(i + 1));
        if (!SleepUntil(due)) break;
        const Clock::time_point now = Clock::now();
        slip += std::max(now - due - Seconds(step), Clock::duration::zero());
        if (last[i] != Clock::time_point()) Longest(Milliseconds(now - last[i]));
        last[i] = now;
        Count(RegisterComputer(a, i));
      }
    }
  }
  void Longest(double ms) {
    for (double seen = passMaxMs_; ms > seen && !passMaxMs_.compare_exchange_weak(seen, ms);) {
    }
  }
  void Count(bool success) {
    ++registrations_;
    if (!success) ++failed_;
  }

  const Options& o_;
  std::atomic<std::size_t> registrations_{0}, failed_{0};
  std::atomic<double> passMaxMs_{0};
  std::atomic<bool> stopping_{false};
  std::vector<std::thread> threads_;
};

// The children that register while the news goes: each restarting child
// (and the live one with --restart-live-at) again as it comes back up from
// each time it went down, and the live child with --new-live-after and the
// new child for the first time. A thread per child, as each is a machine of
// its own and they come back at once.
class Restarts {
 public:
  struct Registration {
    std::size_t child = 0;
    bool first = false;  // the child's first registration, not a coming back
    Clock::time_point down, up, answered;
    bool success = false;
  };

  explicit Restarts(const Options& o) : o_(o) {}
  ~Restarts() { Stop(); }
  Restarts(const Restarts&) = delete;
  Restarts& operator=(const Restarts&) = delete;

  void Start(Clock::time_point firstNews) {
    for (std::size_t k = 0; k < o_.Honest(); ++k) {
      std::vector<Registration> plan;
      if (o_.IsLive(k) && o_.newLiveAfter >= 0)
        plan.push_back(Registration{k, true, firstNews + Seconds(o_.newLiveAfter),
                                    firstNews + Seconds(o_.newLiveAfter), {}, false});
      if (o_.IsNewChild(k))
        plan.push_back(Registration{k, true, firstNews + Seconds(o_.newChildAfter),
                                    firstNews + Seconds(o_.newChildAfter), {}, false});
      for (const auto& [down, up] : o_.DownTimes(k))
        plan.push_back(Registration{k, false, firstNews + Seconds(down), firstNews + Seconds(up), {}, false});
      if (!plan.empty()) plans_.push_back(std::move(plan));
    }
    for (std::vector<Registration>& plan : plans_) {
      threads_.emplace_back([this, &plan] {
        for (Registration& r : plan) {
          while (!stopping_ && Clock::now() < r.up) std::this_thread::sleep_for(std::chrono::milliseconds(20));
          if (stopping_) break;
          r.success = Register(o_, o_.first.Plus(r.child), o_.firstID + r.child, 0);
          r.answered = Clock::now();
        }
      });
    }
  }
  void Stop() {
    stopping_ = true;
    for (std::thread& t : threads_)
      if (t.joinable()) t.join();
  }
  // After Stop: those made (answered at all or not).
  std::vector<Registration> Made() const {
    std::vector<Registration> made;
    for (const std::vector<Registration>& plan : plans_)
      for (const Registration& r : plan)
        if (r.answered != Clock::time_point()) made.push_back(r);
    return made;
  }

 private:
  const Options& o_;
  std::vector<std::vector<Registration>> plans_;  // per child; each thread's own until Stop
  std::atomic<bool> stopping_{false};
  std::vector<std::thread> threads_;
};

// One child's figures over its bodies.
struct ChildFigures {
  std::size_t bodies = 0, repeats = 0, outOfOrder = 0, missing = 0;
  std::vector<double> latencies;
};

ChildFigures Figure(const std::vector<Body>& bodies, const std::map<std::uint32_t, Clock::time_point>& sent) {
  ChildFigures f;
  f.bodies = bodies.size();
  std::set<std::uint32_t> got;
  std::uint32_t latest = 0;
  for (const Body& body : bodies) {
    if (body.cut) {
      --f.bodies;
      continue;
    }
    std::uint32_t highest = latest;
    for (const std::uint32_t n : body.news) {
      if (!got.insert(n).second) {
        ++f.repeats;
        continue;
      }
      if (n < latest) ++f.outOfOrder;
      highest = std::max(highest, n);
      const auto at = sent.find(n);
      if (at != sent.end()) f.latencies.push_back(Milliseconds(body.came - at->second));
    }
    latest = highest;
  }
  for (const auto& [n, when] : sent)
    if (!got.contains(n)) ++f.missing;
  return f;
}

// The bodies without the warm-up's news, and those that held nothing else
// left out; `left` counts those.
std::vector<std::vector<Body>> WithoutWarmUp(const std::vector<std::vector<Body>>& all, std::size_t& left) {
  std::vector<std::vector<Body>> kept(all.size());
  for (std::size_t k = 0; k < all.size(); ++k) {
    for (Body body : all[k]) {
      const std::size_t held = body.news.size() + body.named.size();
      std::erase(body.news, Options::WarmUpNews);
      std::erase_if(body.named, [](const auto& named) { return named.first == Options::WarmUpNews; });
      if (held != 0 && body.news.empty() && body.named.empty()) {
        ++left;
        continue;
      }
      kept[k].push_back(std::move(body));
    }
  }
  return kept;
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double Highest(const std::vector<double>& values) {
  return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

// A child's first news once the relay answered its first registration:
// the bodies that came before that answer, from the answer to its first
// body (-1: none), and the first news posted after the answer (of `sent`,
// the news posted after it) with the time from its post to the first body
// holding it or a later one (-1: none).
struct FirstNews {
  std::size_t early = 0;
  double firstMs = -1;
  std::uint32_t firstPosted = 0;
  double firstPostedMs = -1;
};

FirstNews FirstNewsOf(const std::vector<Body>& bodies, Clock::time_point answered,
                      const std::map<std::uint32_t, Clock::time_point>& sent) {
  FirstNews f;
  f.early = static_cast<std::size_t>(
      std::count_if(bodies.begin(), bodies.end(), [&](const Body& body) { return body.came < answered; }));
  const auto first =
      std::find_if(bodies.begin(), bodies.end(), [&](const Body& body) { return body.came >= answered; });
  if (first != bodies.end()) f.firstMs = Milliseconds(first->came - answered);
  if (!sent.empty()) {
    f.firstPosted = sent.begin()->first;
    const auto holding = std::find_if(bodies.begin(), bodies.end(), [&](const Body& body) {
      return std::any_of(body.news.begin(), body.news.end(), [&](std::uint32_t n) { return n >= f.firstPosted; });
    });
    if (holding != bodies.end()) f.firstPostedMs = Milliseconds(holding->came - sent.begin()->second);
  }
  return f;
}

// A child's first news back: from the relay's answer to its registration
// again to its first body after it came back `up` that held a news it had
// not got (what its going down cut it never got), and that news; none
// when no such body came.
std::optional<std::pair<double, std::uint32_t>> FirstNewsBack(const std::vector<Body>& bodies, Clock::time_point up,
                                                              Clock::time_point answered) {
  std::set<std::uint32_t> got;
  for (const Body& body : bodies) {
    if (body.cut) continue;
    if (body.came >= up) {
      const auto fresh =
          std::find_if(body.news.begin(), body.news.end(), [&](std::uint32_t n) { return !got.contains(n); });
      if (fresh != body.news.end()) return std::pair(Milliseconds(body.came - answered), *fresh);
    }
    got.insert(body.news.begin(), body.news.end());
  }
  return std::nullopt;
}

// The most places open at once, from spans each of one listener (its
// address): the most in all, the listeners holding one at the first moment
// of that most, and the most one listener held at once.
struct Places {
  int most = 0;
  std::size_t listeners = 0;
  int perListenerMost = 0;
};

Places MostPlaces(const std::vector<std::tuple<std::size_t, Clock::time_point, Clock::time_point>>& spans) {
  // An end before a start at the same moment: a place handed on is not two.
  std::vector<std::tuple<Clock::time_point, int, std::size_t>> steps;
  for (const auto& [listener, from, to] : spans) {
    steps.emplace_back(from, 1, listener);
    steps.emplace_back(to, -1, listener);
  }
  std::sort(steps.begin(), steps.end());
  std::map<std::size_t, int> held;
  Places places;
  int open = 0;
  std::size_t holding = 0;
  for (const auto& [when, step, listener] : steps) {
    int& mine = held[listener];
    if (mine == 0 && step > 0) ++holding;
    mine += step;
    if (mine == 0) --holding;
    open += step;
    places.perListenerMost = std::max(places.perListenerMost, mine);
    if (open > places.most) {
      places.most = open;
      places.listeners = holding;
    }
  }
  return places;
}

// The file's size now; 0 for none.
std::uint64_t FileSize(const std::string& file) {
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(file, error);
  return error ? 0 : size;
}

// The lines of the file from byte `from` on (a line cut there left out; all
// of a file that shrank below it: a log rolled over) that hold `text`: those
// naming none of `apart`, and those naming one.
std::pair<std::size_t, std::size_t> Lines(const std::string& file, const std::string& text,
                                          const std::vector<std::string>& apart, std::uint64_t from) {
  std::ifstream in(file);
  std::pair<std::size_t, std::size_t> count;
  if (from > FileSize(file)) from = 0;
  if (from > 0) {
    in.seekg(static_cast<std::streamoff>(from - 1));
    if (in.get() != '\n') in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  for (std::string line; std::getline(in, line);) {
    if (line.find(text) == std::string::npos) continue;
    const bool named = std::any_of(apart.begin(), apart.end(),
                                   [&](const std::string& a) { return line.find(a) != std::string::npos; });
    ++(named ? count.second : count.first);
  }
  return count;
}

// The --claim-behaviour words into the options; false for none of them.
bool ClaimBehaviourOf(const std::string& text, Options& o) {
  const auto seconds = [&](const char* word, ClaimBehaviour behaviour) {
    const std::size_t size = std::strlen(word);
    if (text.compare(0, size, word) != 0 || text.size() == size) return false;
    char* end = nullptr;
    const double value = std::strtod(text.c_str() + size, &end);
    if (*end != '\0' || value <= 0) return false;
    o.claimBehaviour = behaviour;
    o.claimSeconds = value;
    return true;
  };
  o.claimBehaviourText = text;
  if (text == "never") {
    o.claimBehaviour = ClaimBehaviour::Never;
  } else if (text == "closeinhs") {
    o.claimBehaviour = ClaimBehaviour::CloseInHandshake;
  } else if (text == "refuse") {
    o.claimBehaviour = ClaimBehaviour::Refuse;
  } else {
    return seconds("quickhold", ClaimBehaviour::QuickHold) || seconds("quickcut", ClaimBehaviour::QuickCut) ||
           seconds("hold", ClaimBehaviour::Hold);
  }
  return true;
}

[[noreturn]] void Usage() {
  std::fprintf(stderr,
               "usage: bench_child_relays RELAY_PORT CHILD_PORT FIRST_ADDRESS COUNT CERTIFICATE KEY\n"
               "           [--delay S] [--stop-after S] [--live] [--seconds S] [--every S] [--drain S]\n"
               "           [--parent ADDRESS] [--log FILE] [--trace FILE] [--claims K --claims-from ADDRESS\n"
               "           [--claim-addresses A] [--claim-id ID] [--claim-every S] [--claim-once]\n"
               "           [--claim-behaviour never|holdS|closeinhs|refuse|quickholdS|quickcutS] [--quick-for S]\n"
               "           [--claim-paced [--claim-in-flight P]]]\n"
               "           [--shared K --shared-from ADDRESS [--shared-id ID]]\n"
               "           [--restarts K --first-id ID [--restart-every S] [--down-for S]]\n"
               "           [--live --first-id ID (--new-live-after S | --restart-live-at S [--down-for S])]\n"
               "           [--new-child-after S --first-id ID]\n"
               "           [--warm-up [--warm-up-within S] [--warm-up-done FILE]]\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 6) Usage();
  Options o;
  o.relayPort = std::atoi(args[0].c_str());
  o.childPort = std::atoi(args[1].c_str());
  o.first = Address::Parse(args[2]);
  o.count = std::strtoul(args[3].c_str(), nullptr, 10);
  o.certificate = args[4];
  o.key = args[5];
  for (std::size_t i = 6; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool more = i + 1 < args.size();
    if (a == "--live") {
      o.live = true;
    } else if (a == "--delay" && more) {
      o.delay = std::atof(args[++i].c_str());
    } else if (a == "--stop-after" && more) {
      o.stopAfter = std::atof(args[++i].c_str());
    } else if (a == "--seconds" && more) {
      o.seconds = std::atof(args[++i].c_str());
    } else if (a == "--every" && more) {
      o.every = std::atof(args[++i].c_str());
    } else if (a == "--drain" && more) {
      o.drain = std::atof(args[++i].c_str());
    } else if (a == "--parent" && more) {
      o.parent = Address::Parse(args[++i]);
    } else if (a == "--log" && more) {
      o.log = args[++i];
    } else if (a == "--claims" && more) {
      o.claims = std::strtoul(args[++i].c_str(), nullptr, 10);
    } else if (a == "--claim-addresses" && more) {
      o.claimAddresses = std::strtoul(args[++i].c_str(), nullptr, 10);
    } else if (a == "--claims-from" && more) {
      o.claimsFrom = Address::Parse(args[++i]);
    } else if (a == "--claim-paced") {
      o.claimPaced = true;
    } else if (a == "--claim-in-flight" && more) {
      o.claimInFlight = std::strtoul(args[++i].c_str(), nullptr, 10);
    } else if (a == "--shared" && more) {
      o.shared = std::strtoul(args[++i].c_str(), nullptr, 10);
    } else if (a == "--shared-from" && more) {
      o.sharedFrom = Address::Parse(args[++i]);
    } else if (a == "--shared-id" && more) {
      o.sharedID = std::strtoull(args[++i].c_str(), nullptr, 10);
    } else if (a == "--claim-id" && more) {
      o.claimID = std::strtoull(args[++i].c_str(), nullptr, 10);
    } else if (a == "--claim-every" && more) {
      o.claimEvery = std::atof(args[++i].c_str());
    } else if (a == "--claim-once") {
      o.claimOnce = true;
    } else if (a == "--claim-behaviour" && more) {
      if (!ClaimBehaviourOf(args[++i], o)) Usage();
    } else if (a == "--quick-for" && more) {
      o.quickFor = std::atof(args[++i].c_str());
    } else if (a == "--new-child-after" && more) {
      o.newChildAfter = std::atof(args[++i].c_str());
    } else if (a == "--trace" && more) {
      o.trace = args[++i];
    } else if (a == "--restarts" && more) {
      o.restarts = std::strtoul(args[++i].c_str(), nullptr, 10);
    } else if (a == "--restart-every" && more) {
      o.restartEvery = std::atof(args[++i].c_str());
    } else if (a == "--down-for" && more) {
      o.downFor = std::atof(args[++i].c_str());
    } else if (a == "--new-live-after" && more) {
      o.newLiveAfter = std::atof(args[++i].c_str());
    } else if (a == "--restart-live-at" && more) {
      o.restartLiveAt = std::atof(args[++i].c_str());
    } else if (a == "--warm-up") {
      o.warmUp = true;
    } else if (a == "--warm-up-within" && more) {
      o.warmUpWithin = std::atof(args[++i].c_str());
    } else if (a == "--warm-up-done" && more) {
      o.warmUpDone = args[++i];
    } else if (a == "--first-id" && more) {
      o.firstID = std::strtoull(args[++i].c_str(), nullptr, 10);
    } else {
      Usage();
    }
  }
  if (o.count == 0 || o.count > 60000 || o.every <= 0 || o.seconds <= 0) Usage();
  // The claimed computers' clients take the IDs after theirs.
  if (o.claimAddresses == 0 || o.claimAddresses > 256 || o.Claimed() > Options::ClientOffset || o.claimEvery <= 0 ||
      (o.claims != 0 && !o.claimsFrom.Given()) || o.claimInFlight == 0)
    Usage();
  if (o.shared > Options::ClientOffset || (o.shared != 0 && !o.sharedFrom.Given())) Usage();
  // The new child registers while the news goes, as computer --first-id +
  // its index.
  if (o.newChildAfter >= 0 && (o.firstID == 0 || o.newChildAfter >= o.seconds)) Usage();
  if (o.quickFor < 0 || o.warmUpWithin <= 0) Usage();
  // A child back up registers again as the computer it was registered as.
  if (o.restarts > o.count ||
      (o.restarts != 0 && (o.firstID == 0 || o.downFor <= 0 || o.downFor >= o.restartEvery)))
    Usage();
  // The live child registers late or comes back while the news goes, once
  // and one way or the other, as computer --first-id + COUNT.
  const bool newLive = o.newLiveAfter >= 0, restartLive = o.restartLiveAt >= 0;
  if ((newLive || restartLive) &&
      (!o.live || (newLive && restartLive) || o.firstID == 0 || o.newLiveAfter >= o.seconds ||
       o.restartLiveAt >= o.seconds || (restartLive && o.downFor <= 0)))
    Usage();
  std::signal(SIGPIPE, SIG_IGN);

  Children children(o);
  Claims claims(o);
  Restarts restarts(o);
  // The shared children register as relays before the news, as the others
  // did, each from its address, and a client below each.
  std::size_t sharedFailed = 0;
  for (std::size_t j = 0; j < o.shared; ++j) {
    sharedFailed += Register(o, o.SharedAddress(j), o.sharedID + j, 0) ? 0 : 1;
    sharedFailed += Register(o, o.SharedAddress(j), o.SharedClient(j), o.sharedID + j) ? 0 : 1;
  }
  // The warm-up: one news for every child the relay knows (the claimed
  // computers register after it), and the timed news only once each has
  // answered it: the relay has heard all its children, as one that has run
  // a while has.
  Clock::time_point warmPosted, warmAnswered;
  int warmStatus = 0;
  if (o.warmUp) {
    children.StartEarly();
    warmPosted = Clock::now();
    warmStatus = PostNews(o, Options::WarmUpNews);
    if (warmStatus != 200) {
      std::fprintf(stderr, "bench_child_relays: the relay answered the warm-up news %d\n", warmStatus);
      return 4;
    }
    const Clock::time_point deadline = warmPosted + Seconds(o.warmUpWithin);
    while (children.Warmed() < o.WarmUpTargets() && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (children.Warmed() < o.WarmUpTargets()) {
      children.Stop();
      std::string silent;
      std::size_t named = 0;
      const auto add = [&](const std::string& who) {
        if (++named <= 10) silent += (named > 1 ? ", " : "") + who;
      };
      for (std::size_t k = 0; k < o.Honest(); ++k)
        if (o.WarmUpTarget(k) && !children.WarmedOne(k)) add(o.first.Plus(k).Text());
      for (std::size_t j = 0; j < o.shared; ++j)
        if (!children.WarmedOne(o.Honest() + j))
          add("shared " + o.SharedAddress(j).Text() + " " + std::to_string(o.sharedID + j));
      std::fprintf(stderr,
                   "bench_child_relays: %zu of the %zu children had not answered the warm-up news within %g s: "
                   "%s%s\n",
                   o.WarmUpTargets() - children.Warmed(), o.WarmUpTargets(), o.warmUpWithin, silent.c_str(),
                   named > 10 ? ", ..." : "");
      return 4;
    }
    warmAnswered = Clock::now();
    // The relay writes its log about once a second: two seconds after the
    // last answer the warm-up's lines are in it, before the timed news'
    // lines are counted from.
    std::this_thread::sleep_until(warmAnswered + std::chrono::seconds(2));
    if (!o.warmUpDone.empty()) {
      const std::string written = o.warmUpDone + ".part";
      std::ofstream(written) << "warm_up_ms " << static_cast<long long>(Milliseconds(warmAnswered - warmPosted))
                             << "\n";
      std::filesystem::rename(written, o.warmUpDone);
    }
  }
  // The claimed computers are registered before the first news, so that
  // news waits for them from the start.
  claims.Start();
  const Clock::time_point start = Clock::now();
  // The relay's log lines are counted from the timed news on.
  const std::uint64_t logFrom = o.warmUp && !o.log.empty() ? FileSize(o.log) : 0;
  const std::size_t warmConnections = children.Connections();
  if (o.warmUp) {
    children.Begin(start);
  } else {
    children.Start(start);
  }
  restarts.Start(start);
  std::map<std::uint32_t, Clock::time_point> sent;
  std::vector<std::pair<Clock::time_point, int>> posted;
  std::size_t refused = 0;
  for (std::uint32_t n = 1;; ++n) {
    const Clock::time_point due = start + Seconds(o.every * (n - 1));
    if (due >= start + Seconds(o.seconds)) break;
    std::this_thread::sleep_until(due);
    const Clock::time_point at = Clock::now();
    const int status = PostNews(o, n);
    posted.emplace_back(at, status);
    if (status == 200) {
      sent[n] = at;
    } else {
      ++refused;
    }
  }
  std::this_thread::sleep_until(start + Seconds(o.seconds + o.drain));
  // The claimed computers' and the shared children's failed deliveries
  // are counted apart.
  std::vector<std::string> claimURLs, sharedURLs;
  for (std::size_t k = o.Honest(); k < o.Listeners(); ++k)
    (o.IsShared(k) ? sharedURLs : claimURLs).push_back(o.ListenerAddress(k).InURL());
  std::vector<std::string> apart = claimURLs;
  apart.insert(apart.end(), sharedURLs.begin(), sharedURLs.end());
  const std::size_t notDelivered = o.log.empty() ? 0 : Lines(o.log, "not delivered", apart, logFrom).first;
  const std::size_t claimNotDelivered =
      o.log.empty() || claimURLs.empty() ? 0 : Lines(o.log, "not delivered", claimURLs, logFrom).second;
  const bool sharedLines = o.shared != 0 && !o.log.empty();
  const std::size_t sharedNotDelivered = sharedLines ? Lines(o.log, "not delivered", sharedURLs, logFrom).second : 0;
  const std::size_t sharedTakenBack =
      sharedLines ? Lines(o.log, "place was taken back", sharedURLs, logFrom).second : 0;
  // The restarting children's failed deliveries, and the places taken back
  // from any child's POST.
  std::vector<std::string> restartURLs, childURLs;
  for (std::size_t j = 0; j < o.restarts; ++j)
    restartURLs.push_back(o.first.Plus(o.Restarting(j)).InURL());
  for (std::size_t k = 0; o.restarts != 0 && k < o.Honest(); ++k)
    childURLs.push_back(o.first.Plus(k).InURL());
  const bool restartLines = o.restarts != 0 && !o.log.empty();
  const std::size_t restartNotDelivered = restartLines ? Lines(o.log, "not delivered", restartURLs, logFrom).second : 0;
  const std::size_t restartTakenBack =
      restartLines ? Lines(o.log, "place was taken back", restartURLs, logFrom).second : 0;
  const std::size_t takenBack = restartLines ? Lines(o.log, "place was taken back", childURLs, logFrom).second : 0;
  // And the live child's, when it registers late or goes down.
  const std::vector<std::string> liveURL{o.first.Plus(o.count).InURL()};
  const bool liveLines = (newLive || restartLive) && !o.log.empty();
  const std::size_t liveNotDelivered = liveLines ? Lines(o.log, "not delivered", liveURL, logFrom).second : 0;
  const std::size_t liveTakenBack = liveLines ? Lines(o.log, "place was taken back", liveURL, logFrom).second : 0;
  // And the new child's.
  const std::vector<std::string> newChildURL{o.first.Plus(o.NewChild()).InURL()};
  const bool newChildLines = o.newChildAfter >= 0 && !o.log.empty();
  const std::size_t newChildNotDelivered =
      newChildLines ? Lines(o.log, "not delivered", newChildURL, logFrom).second : 0;
  const std::size_t newChildTakenBack =
      newChildLines ? Lines(o.log, "place was taken back", newChildURL, logFrom).second : 0;
  const Clock::time_point end = Clock::now();
  claims.Stop();
  restarts.Stop();
  children.Stop();

  std::size_t warmBodies = 0;
  const std::vector<std::vector<Body>> bodies = WithoutWarmUp(children.Bodies(), warmBodies);
  std::size_t bodiesMin = SIZE_MAX, bodiesMax = 0, bodiesAll = 0, repeats = 0, repeatsMin = SIZE_MAX,
              repeatsMax = 0, outOfOrder = 0, missing = 0, missingMax = 0;
  std::vector<double> latencies;
  std::string lines;
  std::set<std::size_t> restarting;
  for (std::size_t j = 0; j < o.restarts; ++j) restarting.insert(o.Restarting(j));
  std::size_t restartRepeats = 0, restartRepeating = 0, restartRepeatsMin = SIZE_MAX, restartRepeatsMax = 0,
              restartOutOfOrder = 0, restartMissing = 0;
  for (std::size_t k = 0; k < o.count; ++k) {
    const ChildFigures f = Figure(bodies[k], sent);
    if (restarting.contains(k)) {
      restartRepeats += f.repeats;
      restartRepeating += f.repeats != 0 ? 1 : 0;
      restartRepeatsMin = std::min(restartRepeatsMin, f.repeats);
      restartRepeatsMax = std::max(restartRepeatsMax, f.repeats);
      restartOutOfOrder += f.outOfOrder;
      restartMissing += f.missing;
    }
    bodiesMin = std::min(bodiesMin, f.bodies);
    bodiesMax = std::max(bodiesMax, f.bodies);
    bodiesAll += f.bodies;
    repeats += f.repeats;
    repeatsMin = std::min(repeatsMin, f.repeats);
    repeatsMax = std::max(repeatsMax, f.repeats);
    outOfOrder += f.outOfOrder;
    missing += f.missing;
    missingMax = std::max(missingMax, f.missing);
    latencies.insert(latencies.end(), f.latencies.begin(), f.latencies.end());
    lines += "child " + o.first.Plus(k).Text() + " " + std::to_string(f.bodies) + " " +
             std::to_string(f.repeats) + " " + std::to_string(f.missing) + "\n";
  }
  // The shared children's news: where one listener answers for them all,
  // a body is the child's whose client its commands name, and a child's
  // news are the commands naming its client.
  if (o.shared != 0) {
    std::vector<std::vector<Body>> shared(o.shared);
    std::size_t unnamed = 0;
    for (std::size_t k = o.Honest(); k < o.Honest() + o.SharedListeners(); ++k) {
      for (const Body& body : bodies[k]) {
        std::map<std::size_t, Body> named;
        for (const auto& [n, dest] : body.named) {
          if (dest < o.SharedClient(0) || dest >= o.SharedClient(o.shared)) continue;
          Body& mine = named.try_emplace(dest - o.SharedClient(0), Body{body.came, {}, body.cut, {}}).first->second;
          mine.news.push_back(n);
        }
        unnamed += named.empty() ? 1 : 0;
        for (auto& [j, mine] : named) shared[j].push_back(std::move(mine));
      }
    }
    std::size_t sharedBodies = 0, sharedRepeats = 0, sharedRepeatsMax = 0, sharedOutOfOrder = 0, sharedMissing = 0;
    std::vector<double> sharedLatencies;
    for (std::size_t j = 0; j < o.shared; ++j) {
      const ChildFigures f = Figure(shared[j], sent);
      sharedBodies += f.bodies;
      sharedRepeats += f.repeats;
      sharedRepeatsMax = std::max(sharedRepeatsMax, f.repeats);
      sharedOutOfOrder += f.outOfOrder;
      sharedMissing += f.missing;
      sharedLatencies.insert(sharedLatencies.end(), f.latencies.begin(), f.latencies.end());
      lines += "shared " + o.SharedAddress(j).Text() + " " + std::to_string(o.sharedID + j) + " " +
               std::to_string(f.bodies) + " " + std::to_string(f.repeats) + " " + std::to_string(f.missing) + "\n";
    }
    std::printf("shared_latency_median_ms %.0f\nshared_latency_max_ms %.0f\n", Median(sharedLatencies),
                Highest(sharedLatencies));
    std::printf("shared_bodies %zu\nshared_unnamed %zu\nshared_repeats %zu\nshared_repeats_max %zu\n", sharedBodies,
                unnamed, sharedRepeats, sharedRepeatsMax);
    std::printf("shared_out_of_order %zu\nshared_missing %zu\nshared_registrations_failed %zu\n", sharedOutOfOrder,
                sharedMissing, sharedFailed);
    if (!o.log.empty())
      std::printf("shared_not_delivered %zu\nshared_taken_back %zu\n", sharedNotDelivered, sharedTakenBack);
  }
  const std::vector<Restarts::Registration> reregistered = restarts.Made();
  std::printf("news %zu\nnews_refused %zu\n", sent.size(), refused);
  std::printf("bodies_min %zu\nbodies_max %zu\nbodies %zu\n", bodiesMin, bodiesMax, bodiesAll);
  std::printf("repeats %zu\nrepeats_min %zu\nrepeats_max %zu\nout_of_order %zu\nmissing %zu\nmissing_max %zu\n",
              repeats, repeatsMin, repeatsMax, outOfOrder, missing, missingMax);
  std::printf("latency_median_ms %.0f\nlatency_max_ms %.0f\n", Median(latencies), Highest(latencies));
  if (o.live) {
    const std::vector<Body>& liveBodies = bodies[o.count];
    // A child registering late is sent only the news that comes after the
    // relay knows it: the news posted before that answer is none of its.
    std::map<std::uint32_t, Clock::time_point> liveSent = sent;
    const auto first = std::find_if(reregistered.begin(), reregistered.end(),
                                    [](const Restarts::Registration& r) { return r.first; });
    if (newLive) {
      std::erase_if(liveSent, [&](const auto& news) {
        return first == reregistered.end() || news.second < first->answered;
      });
    }
    const ChildFigures live = Figure(liveBodies, liveSent);
    std::printf("live_latency_median_ms %.0f\nlive_latency_max_ms %.0f\nlive_missing %zu\nlive_repeats %zu\n",
                Median(live.latencies), Highest(live.latencies), live.missing, live.repeats);
    // A child not heard from yet waits its turn as any other does: the
    // news after its first body says how a child known to answer at once
    // fares.
    std::map<std::uint32_t, Clock::time_point> afterFirst;
    if (!liveBodies.empty()) {
      for (const auto& [n, when] : liveSent)
        if (when >= liveBodies.front().came) afterFirst.emplace(n, when);
    }
    const ChildFigures known = Figure(liveBodies, afterFirst);
    std::printf("live_known_latency_median_ms %.0f\nlive_known_latency_max_ms %.0f\n", Median(known.latencies),
                Highest(known.latencies));
    if (newLive && first != reregistered.end()) {
      // Its first news: from the relay's answer to its registration to its
      // first body, and from the first news posted after that answer to the
      // first body holding it or a later one.
      const FirstNews f = FirstNewsOf(liveBodies, first->answered, liveSent);
      std::printf("live_registered_ms %.0f\nlive_registration_success %d\nlive_early_bodies %zu\n",
                  Milliseconds(first->answered - start), first->success ? 1 : 0, f.early);
      std::printf("live_first_news_ms %.0f\n", f.firstMs);
      std::printf("live_first_posted %u\nlive_first_posted_ms %.0f\n", f.firstPosted, f.firstPostedMs);
    }
    const auto back = std::find_if(reregistered.begin(), reregistered.end(),
                                   [&](const Restarts::Registration& r) { return !r.first && o.IsLive(r.child); });
    if (restartLive && back != reregistered.end()) {
      const auto fresh = FirstNewsBack(liveBodies, back->up, back->answered);
      const double backMs = fresh ? fresh->first : -1;
      const std::uint32_t backNews = fresh ? fresh->second : 0;
      std::printf("live_down_ms %.0f\nlive_up_ms %.0f\nlive_back_registered_ms %.0f\n"
                  "live_back_registration_success %d\n",
                  Milliseconds(back->down - start), Milliseconds(back->up - start),
                  Milliseconds(back->answered - start), back->success ? 1 : 0);
      std::printf("live_back_first_news_ms %.0f\nlive_back_first_news %u\nlive_cut %zu\nlive_refused %zu\n", backMs,
                  backNews, children.Cut(o.count), children.RefusedWhileDown(o.count));
    }
    if ((newLive || restartLive) && !o.log.empty())
      std::printf("live_not_delivered %zu\nlive_taken_back %zu\n", liveNotDelivered, liveTakenBack);
  }
  if (o.newChildAfter >= 0) {
    // The new child, registering for the first time beside children the
    // relay has long known: only the news posted after the relay answered
    // that registration is its.
    const std::vector<Body>& newBodies = bodies[o.NewChild()];
    const auto first = std::find_if(reregistered.begin(), reregistered.end(), [&](const Restarts::Registration& r) {
      return r.first && o.IsNewChild(r.child);
    });
    if (first != reregistered.end()) {
      std::map<std::uint32_t, Clock::time_point> newSent = sent;
      std::erase_if(newSent, [&](const auto& news) { return news.second < first->answered; });
      const ChildFigures f = Figure(newBodies, newSent);
      const FirstNews news = FirstNewsOf(newBodies, first->answered, newSent);
      std::printf("new_child_registered_ms %.0f\nnew_child_registration_success %d\nnew_child_early_bodies %zu\n",
                  Milliseconds(first->answered - start), first->success ? 1 : 0, news.early);
      std::printf("new_child_first_news_ms %.0f\nnew_child_first_posted %u\nnew_child_first_posted_ms %.0f\n",
                  news.firstMs, news.firstPosted, news.firstPostedMs);
      std::printf("new_child_latency_median_ms %.0f\nnew_child_latency_max_ms %.0f\nnew_child_missing %zu\n"
                  "new_child_repeats %zu\n",
                  Median(f.latencies), Highest(f.latencies), f.missing, f.repeats);
    }
    if (!o.log.empty())
      std::printf("new_child_not_delivered %zu\nnew_child_taken_back %zu\n", newChildNotDelivered,
                  newChildTakenBack);
  }
  if (!o.log.empty()) std::printf("not_delivered %zu\n", notDelivered);
  if (o.warmUp)
    std::printf("warm_up_ms %.0f\nwarm_up_children %zu\nwarm_up_bodies %zu\n", Milliseconds(warmAnswered - warmPosted),
                o.WarmUpTargets(), warmBodies);
  // The most POSTs to the children (the live one among them) the relay had
  // open at once: the places it gave them.
  {
    std::vector<std::pair<Clock::time_point, Clock::time_point>> opens;
    for (const Post& post : children.Posts()) {
      if (children.Claiming(post.listener) || post.accepted == Clock::time_point() || WarmUpOnly(post)) continue;
      opens.emplace_back(std::max(post.accepted, start), post.ended == Clock::time_point() ? end : post.ended);
    }
    std::printf("open_max %d\n", MostOpenAtOnce(opens));
  }
  if (o.Claimed() != 0) {
    // Held: from its body to the relay ending the connection, or to the end
    // for a POST still open then.
    std::vector<double> held;
    std::vector<std::pair<Clock::time_point, Clock::time_point>> opens;
    std::map<std::uint64_t, std::size_t> perClaim;
    for (std::size_t j = 0; j < o.Claimed(); ++j) perClaim[o.ClaimClient(j)] = 0;
    for (const Post& post : children.Posts()) {
      if (!children.Claiming(post.listener)) continue;
      const Clock::time_point ended = post.ended == Clock::time_point() ? end : post.ended;
      held.push_back(Milliseconds(ended - post.came));
      opens.emplace_back(post.came, ended);
      for (const std::uint64_t dest : std::set<std::uint64_t>(post.dests.begin(), post.dests.end()))
        if (const auto at = perClaim.find(dest); at != perClaim.end()) ++at->second;
    }
    const int openMax = MostOpenAtOnce(opens);
    std::size_t claimMin = SIZE_MAX, claimMax = 0;
    for (const auto& [dest, posts] : perClaim) {
      claimMin = std::min(claimMin, posts);
      claimMax = std::max(claimMax, posts);
    }
    std::printf("claim_posts %zu\nclaim_posts_min %zu\nclaim_posts_max %zu\n", held.size(), claimMin, claimMax);
    std::printf("claim_held_median_ms %.0f\nclaim_held_max_ms %.0f\nclaim_open_max %d\n", Median(held), Highest(held),
                openMax);
    std::printf("claim_registrations %zu\nclaim_registrations_failed %zu\nclaim_pass_max_ms %.0f\n",
                claims.Registrations(), claims.Failed(), claims.PassMaxMs());
    if (!o.log.empty()) std::printf("claim_not_delivered %zu\n", claimNotDelivered);
    // The places the relay gave them: a connection from its accept to its
    // first answer (or its end), a later POST on it from its body; and the
    // connections they held in the handshake.
    std::vector<std::tuple<std::size_t, Clock::time_point, Clock::time_point>> places;
    std::size_t answered = 0, closedUnanswered = 0, heldShakes = 0, endedByRelay = 0;
    std::vector<double> shakes;
    const auto endOf = [&](Clock::time_point at) { return at == Clock::time_point() ? end : at; };
    for (const Post& post : children.Posts()) {
      if (!children.Claiming(post.listener)) continue;
      places.emplace_back(o.ClaimPart(post.listener), post.from,
                          post.answered != Clock::time_point() ? post.answered : endOf(post.ended));
      if (post.answered != Clock::time_point()) ++answered;
    }
    for (const ClaimConnection& c : children.ClaimConnections()) {
      if (!c.posted) places.emplace_back(o.ClaimPart(c.listener), c.accepted, endOf(c.ended));
      if (c.held) {
        ++heldShakes;
        shakes.push_back(Milliseconds(endOf(c.ended) - c.accepted));
        if (c.ended != Clock::time_point() && !c.byChild) ++endedByRelay;
      } else if (c.posted && c.byChild) {
        ++closedUnanswered;
      }
    }
    const Places most = MostPlaces(places);
    std::printf("claim_behaviour %s\nclaim_connections %zu\nclaim_answered %zu\nclaim_closed_unanswered %zu\n",
                o.claimBehaviourText.c_str(), children.ClaimConnections().size(), answered, closedUnanswered);
    std::printf("claim_handshakes_held %zu\nclaim_handshake_median_ms %.0f\nclaim_handshake_max_ms %.0f\n"
                "claim_handshakes_ended_by_relay %zu\n",
                heldShakes, Median(shakes), Highest(shakes), endedByRelay);
    std::printf("claim_places_max %d\nclaim_places_addresses %zu\nclaim_places_per_address_max %d\n", most.most,
                most.listeners, most.perListenerMost);
  }
  if (o.restarts != 0) {
    std::printf("restart_repeats %zu\nrestart_repeating %zu\nrestart_repeats_min %zu\nrestart_repeats_max %zu\n",
                restartRepeats, restartRepeating, restartRepeatsMin, restartRepeatsMax);
    std::printf("restart_out_of_order %zu\nrestart_missing %zu\nother_repeats %zu\nother_out_of_order %zu\n",
                restartOutOfOrder, restartMissing, repeats - restartRepeats, outOfOrder - restartOutOfOrder);
    // The live child going down or registering late is apart.
    std::size_t cut = 0, refusedDown = 0, registrations = 0, registrationsFailed = 0;
    for (const std::size_t k : restarting) {
      cut += children.Cut(k);
      refusedDown += children.RefusedWhileDown(k);
    }
    // Their first news back, at each coming back.
    std::vector<double> backs;
    std::size_t backNone = 0;
    for (const Restarts::Registration& r : reregistered) {
      if (r.first || o.IsLive(r.child)) continue;
      ++registrations;
      registrationsFailed += r.success ? 0 : 1;
      if (const auto fresh = FirstNewsBack(bodies[r.child], r.up, r.answered)) {
        backs.push_back(fresh->first);
      } else {
        ++backNone;
      }
    }
    std::printf("restart_back_median_ms %.0f\nrestart_back_max_ms %.0f\nrestart_back_none %zu\n", Median(backs),
                Highest(backs), backNone);
    std::printf("restart_rounds %zu\nrestart_cut %zu\nrestart_refused %zu\n", o.Rounds(), cut, refusedDown);
    std::printf("restart_registrations %zu\nrestart_registrations_failed %zu\n", registrations,
                registrationsFailed);
    if (!o.log.empty())
      std::printf("restart_not_delivered %zu\nrestart_taken_back %zu\ntaken_back %zu\n", restartNotDelivered,
                  restartTakenBack, takenBack);
  }
  if (!o.trace.empty()) {
    const auto ms = [&](Clock::time_point at) {
      return at == Clock::time_point() ? -1.0 : Milliseconds(at - start);
    };
    std::ofstream trace(o.trace);
    if (o.warmUp)
      trace << "warm " << static_cast<long long>(ms(warmPosted)) << " " << warmStatus << " "
            << static_cast<long long>(ms(warmAnswered)) << "\n";
    for (std::size_t n = 0; n < posted.size(); ++n)
      trace << "news " << n + 1 << " " << static_cast<long long>(ms(posted[n].first)) << " " << posted[n].second
            << "\n";
    for (const Restarts::Registration& r : reregistered)
      trace << (r.first ? "register " : "restart ") << o.first.Plus(r.child).Text()
            << " " << static_cast<long long>(ms(r.down)) << " " << static_cast<long long>(ms(r.up)) << " "
            << static_cast<long long>(ms(r.answered)) << " " << (r.success ? 1 : 0) << "\n";
    for (const ClaimConnection& c : children.ClaimConnections())
      trace << "connection " << o.ListenerAddress(c.listener).Text() << " "
            << static_cast<long long>(ms(c.accepted)) << " " << static_cast<long long>(ms(c.hello)) << " "
            << static_cast<long long>(ms(c.handshaken)) << " " << static_cast<long long>(ms(c.ended)) << " "
            << (c.ended == Clock::time_point() ? "open" : c.byChild ? "child" : "relay") << "\n";
    for (const Post& post : children.Posts()) {
      trace << (post.cut ? "cut " : "post ") << o.ListenerAddress(post.listener).Text() << " "
            << static_cast<long long>(ms(post.accepted)) << " " << static_cast<long long>(ms(post.came)) << " "
            << static_cast<long long>(ms(post.answered)) << " " << static_cast<long long>(ms(post.ended));
      for (const std::uint32_t n : post.news) trace << " " << n;
      trace << "\n";
    }
  }
  std::printf("connections %zu\nunreadable %zu\n%s", children.Connections() - warmConnections, children.Unreadable(),
              lines.c_str());
  return 0;
}
