// Key exchanges through the real VLTRelay: the relay on a private VLT_ROOT
// with its client certificate files, its parent a stand-in on loopback that
// records what it is sent.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "HTTPExchange.h"
#include "ProcessSupport.h"
#include "RelayProcess.h"
#include "RelayTestSupport.h"
#include "StandInParent.h"
#include "deployment/DeploymentMaker.h"
#include "foundation/streams/Codecs.h"
#include "support/LoopbackPorts.h"
#include "support/TestPKI.h"
#include "support/TestSupport.h"

namespace key_exchange_end_to_end_test {

namespace {

using namespace relaytest;

std::string Base64(const std::string& text) { return Base64Encode(ByteRange(text.data(), text.data() + text.size())); }

// The extra headers are pasted in as they are, so each must end in its own CRLF. Content-Length is
// the string's size, so a body with NUL bytes in it is sent whole.
std::string PostRequest(const std::string& target, const std::string& body, const std::string& extraHeaders = "") {
  return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extraHeaders +
         "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// The first test gives `times` 1 to an answer that has to make way for the next one scripted on
// the same path; the others leave it at 0.
standin::ScriptedAnswer Answer(std::uint32_t status, const std::string& body, std::uint32_t times = 0) {
  standin::ScriptedAnswer answer;
  answer.status = status;
  answer.body = body;
  answer.times = times;
  return answer;
}

// A whole header line with its CRLF, ready for PostRequest's `extraHeaders`. The password "p" goes
// out as the Base64 of "tolvu:p".
std::string Credentials(const std::string& password) {
  return "Authorization: Basic " + Base64("tolvu:" + password) + "\r\n";
}

// A test scripts the parent's answers, starts the relay with Start, posts to it with Exchange and
// then looks at what reached the parent.
class KeyExchangeThroughRelay : public RelayProcessTest {
 protected:
  KeyExchangeThroughRelay()
      : pki_(VLT_TEST_PKI_DIR), parent_("", pki_ + "/actionsite.pem", pki_ + "/actionsite.key") {
    InstallClientCertificates();
    WriteMasthead();
  }

  // The parent by name: a parent named by the address 127.0.0.1 is asked
  // over HTTPS once the relay has client certificates, and the stand-in's
  // certificate does not chain to a root the relay trusts.
  std::string ParentURL(const std::string& path) const {
    return "http://localhost:" + std::to_string(parent_.Port()) + path;
  }
  // One password to a line. The file does not exist until a test writes it.
  std::string PasswordsFile() const { return Storage() + "/KeyExchangePasswords"; }

  // `parentURL` empty: no parent configured.
  void Start(bool authenticating, const std::string& parentURL) {
    std::string more = Setting("VLTRelay", "Comm", "Authenticating", authenticating ? "1" : "0");
    if (!parentURL.empty()) more += Setting("Keystone Server", "ClientRegister", "ParentRelayURL", parentURL);
    // The settings have to be on disk before the relay's process starts. A test may call Start
    // again with other settings once it has stopped the relay.
    WriteConfig(more);
    // Qualified, because this class's own Start hides the fixture's.
    RelayProcessTest::Start();
  }
  // Manual exchanges are found here too: the relay forwards both of its paths to the parent's
  // /key-exchange.
  std::vector<standin::RecordedRequest> ExchangesAtParent() {
    std::vector<standin::RecordedRequest> found;
    for (standin::RecordedRequest& request : parent_.Requests()) {
      if (request.path == "/key-exchange") found.push_back(std::move(request));
    }
    return found;
  }

  // Declared before `parent_`, whose initializer builds its certificate paths from it; members are
  // initialized in the order of their declaration.
  std::string pki_;
  standin::StandInParent parent_;
};

TEST_F(KeyExchangeThroughRelay, AnOrdinaryRelayPassesEveryPostOnAndHandsBackTheParentsAnswer) {
  standin::ScriptedAnswer material = Answer(200, "certificate material", 1);
  material.headers = {{"X-From-Parent", "yes"}};
  parent_.Answer("/key-exchange", material);
  parent_.Answer("/key-exchange", Answer(409, "refused by parent"));
  // The path and query of the configured URL must not show up in what the parent gets: the
  // exchange goes to /key-exchange with the client's own query.
  Start(false, ParentURL("/cgi-bin/register.exe?x=1"));
  // The length is given because a plain literal would end at the first NUL. The 17 bytes are 8 + 1
  // + 4 + 1 + 2 and the literal's own closing NUL, so the body also ends in a zero byte.
  const std::string body("exchange\0body\xff\r\n", 17);
  const HTTPAnswer first = Exchange(
      port_, PostRequest("/key-exchange?CertificateRefreshCapable=1&CustomCACapable=1&BulkExchange=1", body), false);
  EXPECT_EQ(first.status, 200) << first.head;
  EXPECT_EQ(first.body, "certificate material");
  EXPECT_EQ(first.Header("x-veltro-zorezazo-status"), "1");
  EXPECT_EQ(first.Header("X-From-Parent"), "") << "the parent's headers stay with the relay";
  // The manual path asks for no password on an ordinary relay.
  const HTTPAnswer second = Exchange(port_, PostRequest("/manual-key-exchange", "second"), true);
  EXPECT_EQ(second.status, 409) << second.head;
  EXPECT_EQ(second.body, "refused by parent");
  EXPECT_EQ(second.Header("x-veltro-zorezazo-status"), "0");
  // The relay answers a GET itself, on either transport; the count of two exchanges below shows
  // that neither GET was passed on.
  for (bool tls : {false, true}) {
    const HTTPAnswer get = Exchange(port_, GetRequest("/key-exchange"), tls);
    EXPECT_EQ(get.status, 405);
    EXPECT_EQ(get.body, "Only POSTs are allowed");
    EXPECT_EQ(get.Header("x-veltro-zorezazo-status"), "0");
  }

  const std::vector<standin::RecordedRequest> sent = ExchangesAtParent();
  // Fatal, since the lines below index both entries.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].method, "POST");
  // From loopback the custom-CA flag is passed on.
  EXPECT_EQ(sent[0].query, "CertificateRefreshCapable=1&CustomCACapable=1&BulkExchange=1");
  EXPECT_EQ(sent[0].body, body);
  EXPECT_EQ(sent[1].query, "");
  EXPECT_EQ(sent[1].body, "second");
  EXPECT_EQ(Stop(), 0);
}

TEST_F(KeyExchangeThroughRelay, WithoutAReachableParentTheClientIsToldWhy) {
  Start(false, "");
  const HTTPAnswer none = Exchange(port_, PostRequest("/key-exchange", "x"), false);
  EXPECT_EQ(none.status, 503);
  EXPECT_EQ(none.body, "No parent relay is configured");
  EXPECT_EQ(Stop(), 0);

  const testsupport::ReservedLoopbackPort nowhere;  // held, so refused for the rest of the test
  Start(false, "http://127.0.0.1:" + std::to_string(nowhere.Port()) + "/");
  const HTTPAnswer unreachable = Exchange(port_, PostRequest("/key-exchange", "x"), false);
  EXPECT_EQ(unreachable.status, 500);
  // Searching backwards from position 0 matches at the very start only, so this checks the prefix
  // and leaves the reason after it open.
  EXPECT_EQ(unreachable.body.rfind("Unable to forward key-exchange: ", 0), 0u) << unreachable.body;
  EXPECT_EQ(Stop(), 0);
}

TEST_F(KeyExchangeThroughRelay, AnAuthenticatingRelayTakesUnverifiedClientsOnlyAsManualExchangesWithAPassword) {
  parent_.Answer("/key-exchange", Answer(200, "certificate material"));
  Start(true, ParentURL("/"));
  // Plain HTTP is not served.
  const HTTPAnswer plain = Exchange(port_, PostRequest("/key-exchange", "x"), false);
  EXPECT_NE(plain.status, 200) << plain.head;
  const HTTPAnswer plainManual = Exchange(port_, PostRequest("/manual-key-exchange", "x", Credentials("p")), false);
  EXPECT_NE(plainManual.status, 200) << plainManual.head;

  const HTTPAnswer automatic = Exchange(port_, PostRequest("/key-exchange", "x"), true);
  EXPECT_EQ(automatic.status, 403);
  EXPECT_EQ(automatic.body, "Key-exchanges are not allowed on authenticating relays");
  // With no passwords file the answer is 403, even to a request with credentials; 401 comes only
  // once there are passwords to compare with. The odd capitals check that the path matches in any
  // case.
  const HTTPAnswer noPasswords = Exchange(port_, PostRequest("/Manual-Key-Exchange", "x", Credentials("p")), true);
  EXPECT_EQ(noPasswords.status, 403);
  EXPECT_EQ(noPasswords.body, "Manual key exchange is not allowed on this relay");

  // Written while the relay runs, so it has to notice the file without a restart.
  testsupport::WriteFileBytes(PasswordsFile(), "alpha\nbravo\ncharlie\n");
  // No credentials, an unknown password, and a listed password under a user name that differs only
  // in its capital letter. The last must not use up "alpha", which the file still holds at the
  // end.
  for (const std::string& headers : {std::string(), Credentials("delta"), "Authorization: Basic " + Base64("Tolvu:alpha") + "\r\n"}) {
    const HTTPAnswer refused = Exchange(port_, PostRequest("/manual-key-exchange", "x", headers), true);
    EXPECT_EQ(refused.status, 401) << headers;
    EXPECT_EQ(refused.body, "Invalid manual-key-exchange authentication");
    EXPECT_EQ(refused.Header("WWW-Authenticate"), "Basic realm=\"Manual Key Exchange\"");
    EXPECT_EQ(refused.Header("x-veltro-zorezazo-status"), "0");
  }
  EXPECT_TRUE(ExchangesAtParent().empty());

  // Many clients at once with one password: exactly one gets through.
  constexpr int Clients = 8;
  // Sized before the threads start: each writes only its own element, so they need no lock, and
  // the checks wait until all are joined.
  std::vector<HTTPAnswer> answers(Clients);
  std::vector<std::thread> threads;
  for (int i = 0; i < Clients; ++i) {
    threads.emplace_back([&, i] {
      answers[i] = Exchange(port_, PostRequest("/manual-key-exchange", "manual body", Credentials("bravo")), true);
    });
  }
  for (std::thread& thread : threads) thread.join();
  int through = 0;
  for (const HTTPAnswer& answer : answers) {
    if (answer.status == 200) {
      ++through;
      EXPECT_EQ(answer.body, "certificate material");
    } else {
      EXPECT_EQ(answer.status, 401) << answer.head;
    }
  }
  // Of the eight, one gets 200 and seven get 401: the password is used up by the first exchange
  // that takes it, even when the others arrive at the same moment.
  EXPECT_EQ(through, 1);
  // Only the used line is gone; the others keep their order.
  EXPECT_EQ(testsupport::ReadFileBytes(PasswordsFile()), "alpha\ncharlie\n");
  const std::vector<standin::RecordedRequest> sent = ExchangesAtParent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, "manual body");

  EXPECT_EQ(Stop(), 0);
  const std::string log = Log();
  // The encoded credentials are looked for as well, since a logged Authorization header would give
  // the password away without spelling it out.
  for (const std::string& secret : {std::string("alpha"), std::string("bravo"), std::string("delta"), Base64("tolvu:bravo")}) {
    EXPECT_FALSE(Contains(log, secret)) << secret;
  }
}

}  // namespace

}  // namespace key_exchange_end_to_end_test
