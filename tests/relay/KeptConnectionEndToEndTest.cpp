// A child relay C forwards registrations to its parent relay P over HTTPS
// (P is authenticating: it serves relays and clients only over TLS, with a
// verified certificate) on the connection it keeps for P, and P ends a kept
// connection that waits past its read time-out, as every parent does after
// a minute of silence (here after two seconds). Registrations arrive at C
// seldom enough that each one finds its kept connection closed by P: each
// one is still answered with the parent's success at the computer that
// registered, and P takes each once (P forwards each registration it takes
// to the stand-in top above it, which counts them). A relay whose transfer
// library counts each such close against a limit that all the requests of
// one kept connection share (five re-sends on a new connection) answers the
// seventh registration in a row on it, the sixth that met P's close, 502
// without sending it ("Connection died, tried 5 times before giving up"),
// and every seventh from then on.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "HTTPExchange.h"
#include "ProcessSupport.h"
#include "RelayProcess.h"
#include "RelayTree.h"
#include "StandInParent.h"

namespace kept_connection_test {

using namespace relaytest;

constexpr std::uint64_t kParentID = 9201;  // P
constexpr std::uint64_t kChildID = 9202;   // C
constexpr std::uint64_t kFirstComputer = 5100;
constexpr char kRegistrationPath[] = "/cgi-bin/zodudiveve/clientregister.exe";
// Registrations in a row after P's close: well past the sixth, where the
// shared limit gave up, and the next time it would.
constexpr int kRounds = 20;

// "7F000003:9C41" (IPv4) or its IPv4-mapped IPv6 form, as the kernel's TCP
// tables write an end: its dotted address and its port.
bool ParseEnd(const std::string& field, std::string& address, int& port) {
  const std::size_t colon = field.find(':');
  if (colon == std::string::npos || colon < 8) return false;
  if (colon == 32 && field.compare(0, 24, "0000000000000000FFFF0000") != 0) return false;
  // The raw 32-bit word in the machine's order: 127.0.0.3 reads "0300007F".
  const unsigned long word = std::stoul(field.substr(colon - 8, 8), nullptr, 16);
  address = std::to_string(word & 0xff) + "." + std::to_string(word >> 8 & 0xff) + "." +
            std::to_string(word >> 16 & 0xff) + "." + std::to_string(word >> 24 & 0xff);
  port = std::stoi(field.substr(colon + 1), nullptr, 16);
  return true;
}

// The kernel's states ("01" established, "08" closed by the far end and
// not yet by this one, ...) of the TCP connections from `from` (any port)
// to `to`:`port`.
std::vector<std::string> ConnectionStates(const std::string& from, const std::string& to, int port) {
  std::vector<std::string> states;
  (void)AnyTCPSocket([&](std::istringstream& fields) {
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    std::string localAddress, remoteAddress;
    int localPort = 0, remotePort = 0;
    if (ParseEnd(local, localAddress, localPort) && ParseEnd(remote, remoteAddress, remotePort) &&
        localAddress == from && remoteAddress == to && remotePort == port) {
      states.push_back(state);
    }
    return false;
  });
  return states;
}

std::string Joined(const std::vector<std::string>& states) {
  std::string text;
  for (const std::string& state : states) text += (text.empty() ? "" : " ") + state;
  return text.empty() ? "(none)" : text;
}

// The lines of a log from `from` on that say why a transfer failed.
std::string ErrorLines(const std::string& log, std::size_t from) {
  std::string lines;
  for (std::size_t begin = from; begin < log.size();) {
    const std::size_t end = std::min(log.find('\n', begin), log.size());
    const std::string line = log.substr(begin, end - begin);
    if (Contains(line, "Error")) lines += "  " + line + "\n";
    begin = end + 1;
  }
  return lines.empty() ? "  (none)\n" : lines;
}

// P, the fixture's relay, below the stand-in top; C below P.
class ParentClosingKeptConnections : public UnderStandInTop {
 protected:
  ParentClosingKeptConnections() {
    address_ = RelayAddress(0);
    InstallClientCertificates();
    WriteMasthead();
    child_.address_ = RelayAddress(1);
    child_.InstallClientCertificates();
    child_.WriteMasthead();
  }

  void StartTree() {
    WriteConfig(SettingsBelow(top_.URL(), kParentID, "60") + Setting("VLTRelay", "Comm", "Authenticating", "1") +
                // Two seconds, not a minute: each round waits for it. Still
                // far more than a busy machine's handshake and request on a
                // new connection take, which P's time-out also bounds.
                Setting("VLTRelay", "HTTPServer", "ReadTimeOut", "2"));
    ASSERT_NO_FATAL_FAILURE(Start());
    // The child's certificate files make it ask its parent over HTTPS; an
    // authenticating P would answer it nothing else.
    child_.WriteConfig(SettingsBelow(BaseURL(), kChildID, "60") + Setting("VLTRelay", "Log", "Verbose", "1"));
    ASSERT_NO_FATAL_FAILURE(child_.Start());
  }

  // How many registrations of `computer` reached the top: P forwards each
  // one it takes.
  std::size_t AtTop(std::uint64_t computer) {
    const std::string body = "Body=" + std::to_string(computer);
    std::size_t found = 0;
    for (const standin::RecordedRequest& request : top_.Requests()) {
      if (request.path != kRegistrationPath) continue;
      std::istringstream parameters(request.query);
      for (std::string parameter; std::getline(parameters, parameter, '&');)
        if (parameter == body) ++found;
    }
    return found;
  }

  // Registers `computer` through C from a computer of its own; the answer
  // it gets.
  HTTPAnswer Register(std::uint64_t computer) {
    const std::string client = ClientAddress(0);
    return RegisterThrough(child_.Address(), std::to_string(computer), client.c_str(), false);
  }

  AnotherRelay child_;
};

TEST_F(ParentClosingKeptConnections, EveryRegistrationAfterTheParentsCloseIsAnsweredAndReachesItOnce) {
  ASSERT_NO_FATAL_FAILURE(StartTree());
  const std::string from = child_.address_;
  const std::string to = address_;
  // Registration 1 opens the connection C keeps for P; each of the others
  // goes after P has closed it.
  for (int registration = 1; registration <= 1 + kRounds; ++registration) {
    SCOPED_TRACE("registration " + std::to_string(registration));
    // P has ended every connection C held to it: C's end has seen P's
    // close (or C closed its end). Not a wait on the clock: the kernel's
    // tables tell when P's side is done.
    ASSERT_TRUE(Within(std::chrono::seconds(30), [&] {
      for (const std::string& state : ConnectionStates(from, to, port_))
        if (state == "01") return false;
      return true;
    })) << "C's connections to P: " << Joined(ConnectionStates(from, to, port_));

    const std::uint64_t computer = kFirstComputer + static_cast<std::uint64_t>(registration);
    const std::size_t logBefore = child_.Log().size();
    const HTTPAnswer answer = Register(computer);
    if (answer.status != 200) {
      // C says why at the debug level, through its log's queue.
      (void)Within(std::chrono::seconds(5), [&] {
        return child_.Log().find("Unable to forward the registration", logBefore) != std::string::npos;
      });
    }
    EXPECT_EQ(answer.status, 200) << answer.head << "\nC's errors:\n" << ErrorLines(child_.Log(), logBefore);
    EXPECT_EQ(answer.Header("x-veltro-clientregister-status"), "Success") << answer.head;
    EXPECT_EQ(answer.body.rfind("Success\r\n" + std::to_string(computer) + "\r\n", 0), 0u) << answer.body;
    EXPECT_EQ(AtTop(computer), 1u) << "the registration reached P once";
  }

  EXPECT_EQ(child_.Stop(), 0);
  EXPECT_EQ(Stop(), 0);
}

}  // namespace kept_connection_test
