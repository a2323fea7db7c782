// The real VLTRelay's diagnostics page over its own port: the login with its
// one-time value over HTTPS, the session cookie, the lock-out per caller,
// what "cleanQC" and "rd-proxy" allow and to whom, and the page's files.
#include <gtest/gtest.h>

#include <string>

#include "RelayProcess.h"
#include "formats/url/URLEncoding.h"
#include "foundation/streams/PercentEncoding.h"

namespace diagnostics_end_to_end_test {

using namespace relaytest;

// The space and the ampersand are there on purpose: sent raw, the ampersand would end the password
// field of the form body that Login builds.
constexpr const char* Password = "s3cret Pass&word";
// Another machine as far as the relay can tell: only 127.0.0.1 is its own.
constexpr const char* Stranger = "127.0.0.2";

// Escapes what could be taken for form syntax, so a value holding & or = stays one field. The
// result is copied into a std::string within the same expression, while the encoder's temporary
// that the view points into still lives.
std::string FormEncode(const std::string& text) {
  return std::string(AsStringView(URLEncodeToUString(MakeRef(text), URLUnreservedCharacters()).Ref()));
}

// The one-time value of a login page, or "".
std::string NonceOf(const HTTPAnswer& answer) {
  // Matches the attributes in exactly this order and quoting. A page written another way yields
  // "", which the tests read as "no login form here".
  const std::string mark = "name=\"rnd\" value=\"";
  const std::size_t at = answer.body.find(mark);
  if (at == std::string::npos) return {};
  const std::size_t begin = at + mark.size();
  return answer.body.substr(begin, answer.body.find('"', begin) - begin);
}

// The session token of a Set-Cookie header, or "".
std::string TokenOf(const HTTPAnswer& answer) {
  const std::string cookie = answer.Header("Set-Cookie");
  const std::string mark = "VLTRelayDiagnosticsSession=\"";
  // Only a header that begins with this cookie counts, with the name's letter case as written. The
  // token ends at the closing quote, so the attributes after it (Secure, Max-Age and so on) are
  // left out.
  if (cookie.rfind(mark, 0) != 0) return {};
  return cookie.substr(mark.size(), cookie.find('"', mark.size()) - mark.size());
}

// Callers are told apart by the source address a request is sent from, which Get, Login and
// FreshNonce take as their last argument. The usual path is FreshNonce, then Login with its value,
// then TokenOf on the answer, whose token later requests send back as a cookie.
class DiagnosticsEndToEnd : public RelayProcessTest {
 protected:
  // Three failed logins lock a caller out, and the guess counts in the tests below rest on that
  // number. An empty password leaves the setting out altogether, which is how the tests get a
  // relay that asks for no login.
  void StartRelay(const std::string& password, const std::string& more = "") {
    InstallClientCertificates();
    WriteMasthead();
    std::string settings = Setting("VLTRelay", "Diagnostics", "Enable", "1") +
                           Setting("VLTRelay", "Diagnostics", "MaxLoginAttempts", "3") + more;
    if (!password.empty()) settings += Setting("VLTRelay", "Diagnostics", "Password", password);
    WriteConfig(settings);
    Start();
  }

  HTTPAnswer Get(const std::string& target, bool tls, const std::string& headers = "",
                 const char* source = nullptr) {
    return Exchange(Address(), GetRequest(target, headers), tls, "", "", source);
  }
  // Posts the form as a browser would, always over TLS. The length is taken from the encoded body,
  // since escaping makes it longer than the raw values. No cookie is sent, so the answer depends
  // on the one-time value, the password and the caller alone.
  HTTPAnswer Login(const std::string& nonce, const std::string& password, const char* source = nullptr) {
    const std::string body = "password=" + FormEncode(password) + "&rnd=" + FormEncode(nonce);
    return Exchange(Address(),
                    "POST /rd HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: "
                    "application/x-www-form-urlencoded\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body,
                    true, "", "", source);
  }
  // Fits only callers that are still served the login page, because a locked one gets 401 and
  // fails the expectation. That failure does not stop the test: the value returned is then
  // whatever NonceOf finds, possibly "".
  std::string FreshNonce(const char* source = nullptr) {
    const HTTPAnswer page = Get("/rd", true, "", source);
    EXPECT_EQ(page.status, 200) << (source != nullptr ? source : "127.0.0.1") << "\n" << page.head << page.body;
    return NonceOf(page);
  }
};

TEST_F(DiagnosticsEndToEnd, LoginOverHTTPSOpensASessionThatKeepsItsProtections) {
  StartRelay(Password);

  // Over plain HTTP the relay redirects and the answer carries no one-time value, so neither it
  // nor a password typed into a form crosses the wire unencrypted.
  const HTTPAnswer plain = Get("/rd", false);
  EXPECT_EQ(plain.status, 301) << plain.head;
  EXPECT_EQ(plain.Header("Location").rfind("https://", 0), 0u) << plain.head;
  EXPECT_EQ(plain.body.find("rnd"), std::string::npos);

  const std::string nonce = FreshNonce();
  ASSERT_EQ(nonce.size(), 27u);

  const HTTPAnswer wrong = Login(nonce, "not it");
  EXPECT_EQ(wrong.status, 200);
  EXPECT_NE(NonceOf(wrong), "") << "a wrong password gets a new login page";
  EXPECT_EQ(wrong.Header("Set-Cookie"), "");

  // The same value as in the wrong attempt above: a failed login does not use it up, only a
  // successful one does, as the 400 further down shows.
  const HTTPAnswer right = Login(nonce, Password);
  ASSERT_EQ(right.status, 200) << right.head << right.body;
  EXPECT_NE(right.body.find("<div class=\"titletext\">Relay Diagnostics</div>"), std::string::npos);
  const std::string issued = right.Header("Set-Cookie");
  // The comparison stops at "Expires=" because the date after it changes from run to run.
  EXPECT_NE(issued.find(";Secure;HttpOnly;SameSite=Strict;Max-Age=600;Expires="), std::string::npos) << issued;
  const std::string token = TokenOf(right);
  ASSERT_EQ(token.size(), 27u) << issued;
  EXPECT_NE(token, nonce);
  EXPECT_EQ(right.Header("X-Frame-Options"), "SAMEORIGIN");
  EXPECT_EQ(right.Header("Content-Type"), "text/html");
  EXPECT_EQ(right.Header("Content-Security-Policy").rfind("default-src 'none'; script-src 'self' 'unsafe-hashes' 'sha256-", 0),
            0u)
      << right.Header("Content-Security-Policy");
  EXPECT_EQ(wrong.Header("Content-Security-Policy"),
            "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; form-action 'self'; "
            "base-uri 'none'; frame-ancestors 'self'")
      << "the login page has nothing inline";

  EXPECT_EQ(Login(nonce, Password).status, 400) << "a used one-time value is gone";

  const std::string cookie = "Cookie: VLTRelayDiagnosticsSession=\"" + token + "\"\r\n";
  const HTTPAnswer again = Get("/RelayDiagnostics", true, cookie);
  EXPECT_EQ(again.status, 200);
  // A request within the session gets the same token again, with its cookie attributes renewed;
  // Max-Age is matched without its number here.
  EXPECT_EQ(TokenOf(again), token);
  EXPECT_NE(again.Header("Set-Cookie").find(";Secure;HttpOnly;SameSite=Strict;Max-Age="), std::string::npos)
      << again.Header("Set-Cookie");

  const HTTPAnswer otherCase = Get("/rd", true, "Cookie: vltrelaydiagnosticssession=\"" + token + "\"\r\n");
  EXPECT_NE(NonceOf(otherCase), "") << "the cookie's name counts with its letter case";

  // The path is matched without regard to letter case, unlike the cookie's name just above.
  const HTTPAnswer cleaned = Get("/CLEANQC", true, cookie);
  EXPECT_EQ(cleaned.status, 200);
  EXPECT_EQ(cleaned.body, "Query Queues correctly cleaned up.");
  EXPECT_NE(NonceOf(Get("/cleanQC", true)), "") << "without a session: the login page";

  // What the program behind the proxy answers is not the point here, so any status but 403 shows
  // that the target was let through, and `received` that an answer came back at all.
  const HTTPAnswer proxied = Get("/rd-proxy?RequestUrl=../../cgi-bin/zodudiveve/VLTGatherMirrorNew.exe", true, cookie);
  EXPECT_NE(proxied.status, 403) << proxied.body;
  EXPECT_TRUE(proxied.received);
  EXPECT_EQ(proxied.Header("X-Content-Type-Options"), "nosniff");
  // Each target is refused for all that the session is valid: a path outside the programs, a
  // program beside the permitted ones in the same directory, an empty target, and dots hidden by
  // percent-encoding.
  for (const std::string target : {"../../etc/passwd", "cgi-bin/zodudiveve/PostResults.exe", "", "%2e%2e/rd"}) {
    EXPECT_EQ(Get("/rd-proxy?RequestUrl=" + target, true, cookie).status, 403) << target;
  }

  // A repeated parameter is an error rather than a choice between the two values. The failure page
  // names the parameter, and its quotes must arrive as entities.
  const HTTPAnswer twice = Get("/rd-proxy?RequestUrl=a&RequestUrl=b", true, cookie);
  EXPECT_EQ(twice.status, 500);
  EXPECT_NE(twice.body.find("&quot;RequestUrl&quot;"), std::string::npos) << "the failure page is escaped: " << twice.body;

  // Script and style sheet are fetched without the cookie, since the login page is shown before
  // any session exists. They can only be read: a POST gets 405.
  EXPECT_EQ(Get("/Diagnostics/RelayDiagnostics.js", true).status, 200);
  EXPECT_EQ(Exchange(port_,
                     "POST /Diagnostics/RelayDiagnostics.css HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: "
                     "close\r\nContent-Length: 0\r\n\r\n",
                     true)
                .status,
            405);
  EXPECT_EQ(Get("/Diagnostics/RelayDiagnostics.css", false).status, 200);
  EXPECT_EQ(Log().find(Password), std::string::npos) << "the password is never logged";
}

TEST_F(DiagnosticsEndToEnd, FailedLoginsLockOutTheirCallerOnly) {
  StartRelay(Password);
  // One value serves all the guesses below, because a wrong password leaves it valid. The third
  // failure is itself answered with 401 instead of another login page.
  const std::string nonce = FreshNonce(Stranger);
  EXPECT_NE(NonceOf(Login(nonce, "guess 1", Stranger)), "");
  EXPECT_NE(NonceOf(Login(nonce, "guess 2", Stranger)), "");
  const HTTPAnswer third = Login(nonce, "guess 3", Stranger);
  EXPECT_EQ(third.status, 401);
  EXPECT_NE(third.body.find("Too many failed login attempts."), std::string::npos);
  EXPECT_EQ(Login(nonce, Password, Stranger).status, 401) << "even the right password while locked";
  // The lock covers the login page too, not just the form's answer.
  EXPECT_EQ(Get("/rd", true, "", Stranger).status, 401);

  // The administrator at another address logs in all the same.
  const HTTPAnswer admin = Login(FreshNonce(), Password);
  EXPECT_EQ(admin.status, 200);
  EXPECT_EQ(TokenOf(admin).size(), 27u);
}

TEST_F(DiagnosticsEndToEnd, GuessesFromManyAddressesNeverKeepTheAdministratorFromLoggingIn) {
  StartRelay(Password);
  // One address up to its own lock, then one guess from each of more
  // addresses until the failures over all callers reach the number let
  // through freely (10): from then on every caller that failed is slowed.
  const std::string locked = FreshNonce(Stranger);
  for (int guess = 0; guess < 3; ++guess) (void)Login(locked, "guess", Stranger);
  for (int address = 3; address < 10; ++address) {
    const std::string source = "127.0.0." + std::to_string(address);
    (void)Login(FreshNonce(source.c_str()), "guess", source.c_str());
  }

  const HTTPAnswer page = Get("/rd", true);
  EXPECT_EQ(page.status, 200) << "the login page is served to a caller that never failed: " << page.body;
  const HTTPAnswer admin = Login(NonceOf(page), Password);
  EXPECT_EQ(admin.status, 200) << admin.body;
  EXPECT_EQ(TokenOf(admin).size(), 27u);

  const HTTPAnswer stranger = Login(locked, Password, Stranger);
  EXPECT_EQ(stranger.status, 401) << "the caller that failed stays locked";
  EXPECT_NE(stranger.body.find("Too many failed login attempts."), std::string::npos);
}

TEST_F(DiagnosticsEndToEnd, TheProxyReachesARelayListeningOnlyOnItsOwnAddress) {
  // Chosen before StartRelay, which writes the settings and starts the relay.
  address_ = RelayAddress(0);
  StartRelay("");
  // A caller on this machine, as the proxy asks of callers without a password.
  const HTTPAnswer proxied =
      Get("/rd-proxy?RequestUrl=cgi-bin/zodudiveve/VLTMirrorRequest.exe/-textreport", false, "", "127.0.0.1");
  EXPECT_EQ(proxied.status, 200) << proxied.head << proxied.body;
  EXPECT_EQ(proxied.Header("Content-Type"), "text/xml") << "the download report itself";
  // Being local does not widen the targets: the path check holds for this caller as well.
  EXPECT_EQ(Get("/rd-proxy?RequestUrl=../../etc/passwd", false, "", "127.0.0.1").status, 403);
  const std::string client = ClientAddress(0);
  // Same target as the request that got 200 above, so the caller's address alone makes the
  // difference.
  EXPECT_EQ(
      Get("/rd-proxy?RequestUrl=cgi-bin/zodudiveve/VLTMirrorRequest.exe/-textreport", false, "", client.c_str()).status,
      403)
      << "a caller on another machine";
}

TEST_F(DiagnosticsEndToEnd, AStrangersLoginPagesLeaveTheAdministratorsPendingLogin) {
  StartRelay(Password);
  // Taken before the stranger's 70 pages, so it is the oldest pending value when they arrive. Were
  // pending values dropped oldest first over all callers, this one would be the first to go.
  const std::string nonce = FreshNonce();
  for (int i = 0; i < 70; ++i) ASSERT_NE(FreshNonce(Stranger), "");
  const HTTPAnswer admin = Login(nonce, Password);
  EXPECT_EQ(admin.status, 200) << admin.head << admin.body;
  EXPECT_EQ(TokenOf(admin).size(), 27u);
  EXPECT_EQ(Login(FreshNonce(Stranger), Password).status, 400) << "a value counts only for the caller it was given to";
}

TEST_F(DiagnosticsEndToEnd, GuessesFromManyAddressesNeverEndAnOpenSession) {
  StartRelay(Password);
  const std::string token = TokenOf(Login(FreshNonce(), Password));
  ASSERT_EQ(token.size(), 27u);
  const std::string cookie = "Cookie: VLTRelayDiagnosticsSession=\"" + token + "\"\r\n";
  // Two wrong guesses from each of many addresses: no address reaches its
  // own lock, all of them together meet the back-off over all callers.
  for (int address = 2; address < 14; ++address) {
    const std::string source = "127.0.0." + std::to_string(address);
    // Every new address gets the login page: it has not failed yet.
    const std::string nonce = NonceOf(Get("/rd", true, "", source.c_str()));
    for (int guess = 0; guess < 2; ++guess) (void)Login(nonce, "guess", source.c_str());
  }
  const HTTPAnswer page = Get("/rd", true, cookie);
  EXPECT_EQ(page.status, 200);
  // The status alone would not prove the session is alive, since the login page is also served
  // with 200; the title does.
  EXPECT_NE(page.body.find("<div class=\"titletext\">Relay Diagnostics</div>"), std::string::npos) << page.body;
  EXPECT_EQ(Get("/cleanQC", true, cookie).body, "Query Queues correctly cleaned up.");
}

TEST_F(DiagnosticsEndToEnd, WithoutPasswordStateChangesStayWithLocalCallers) {
  StartRelay("");
  // Reading the page is open to another machine even over plain HTTP, and no session cookie is
  // issued. The two requests after it, which act on the relay, are refused to the same caller.
  const HTTPAnswer page = Get("/RelayDiagnostics", false, "", Stranger);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.Header("Set-Cookie"), "");
  EXPECT_EQ(page.Header("Cache-Control"), "no-cache");
  EXPECT_EQ(Get("/cleanQC", false, "", Stranger).status, 403);
  EXPECT_EQ(Get("/rd-proxy?RequestUrl=cgi-bin/zodudiveve/VLTGatherMirrorNew.exe", false, "", Stranger).status, 403);
  EXPECT_EQ(Get("/cleanQC", false).body, "Query Queues correctly cleaned up.");

  // Switched off while running: every path answers the not-enabled page.
  WriteConfig(Setting("VLTRelay", "Diagnostics", "Enable", "0"));
  // Polled because the running relay takes up the changed settings in its own time. Until then
  // this path still cleans the queues, as it did just above, which does no harm when repeated.
  EXPECT_TRUE(EventuallyTrue([&] {
    return Contains(Get("/cleanQC", false).body, "RelayDiagnostics is not enabled.");
  }));
}

}  // namespace diagnostics_end_to_end_test
