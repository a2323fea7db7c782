// The real VLTRelay serving: started on a private VLT_ROOT with a signed
// masthead and the local client's certificate files, on a free loopback
// port; asked over HTTP and HTTPS; stopped with SIGTERM.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "HTTPExchange.h"
#include "ProcessSupport.h"
#include "RelayTestSupport.h"
#include "crypto/x509/CertificateStacks.h"
#include "crypto/CryptoTestSupport.h"
#include "crypto/revocation/RevocationStore.h"
#include "RelayProcess.h"
#include "deployment/DeploymentMaker.h"
#include "support/TestPKI.h"
#include "support/TestSupport.h"

namespace {

using namespace relaytest;

// Each test starts from files only: the base constructor has already taken the port and made the
// folders, and this one adds the certificates, the masthead and the configuration. No relay runs
// until the test calls Start(), so a test may still add files, remove them or call WriteConfig
// again with its own settings before that.
class RelayServing : public RelayProcessTest {
 protected:
  RelayServing() {
    InstallClientCertificates();
    WriteMasthead();
    // The call matters even with nothing to add. It records the empty text in configMore_, and
    // Start() moves to another port after a clash only when that holds a value.
    WriteConfig("");
  }
};

// Both schemes go to the same port_, so the relay has to tell a TLS handshake from a plain request
// on a single listening socket. The second target differs from the first in letter case and file
// name, yet must give the same bytes.
TEST_F(RelayServing, ServesTheMastheadOverHTTPAndHTTPSOnOnePortAndStopsCleanly) {
  Start();
  const std::string masthead = testsupport::ReadFileBytes(Masthead());
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "HTTPS" : "HTTP");
    for (const char* target : {"/masthead", "/MASTHEAD/masthead.aqdm"}) {
      // The Range header asks for the first ten bytes only. The checks below expect status 200 and
      // the whole masthead, so the header must have no effect here, where a partial answer would
      // be a 206.
      const HTTPAnswer answer = Exchange(port_, GetRequest(target, "Range: bytes=0-9\r\n"), tls);
      ASSERT_TRUE(answer.received) << target;
      EXPECT_EQ(answer.status, 200) << target;
      EXPECT_EQ(answer.body, masthead) << target;
      EXPECT_EQ(answer.Header("Content-Length"), std::to_string(masthead.size()));
      EXPECT_EQ(answer.Header("Content-Type"), "");
    }
  }
  // Nothing stops start-up.
  const std::string log = Log();
  EXPECT_FALSE(Contains(log, "Error detected during RelayRun()")) << log;
  EXPECT_FALSE(Contains(log, "No client certificate exists")) << log;

  EXPECT_EQ(Stop(), 0);
  const std::string stopped = Log();
  const std::size_t request = stopped.find(" - VLT Relay received stop request\n");
  const std::size_t shutdown = stopped.find(" - VLT Relay shutting down\n");
  // Both positions must be found before they are compared. npos is the largest size_t, so a
  // missing shutdown line would otherwise pass the EXPECT_LT below as if it came later.
  ASSERT_NE(request, std::string::npos) << stopped;
  ASSERT_NE(shutdown, std::string::npos) << stopped;
  EXPECT_LT(request, shutdown);
  EXPECT_FALSE(AcceptsConnections(port_)) << "the port is closed";
  // The revocation store's folder was made for the file it is saved to.
  EXPECT_TRUE(std::filesystem::is_directory(Storage() + "/Mirror Server/RevocationList"));
}

TEST_F(RelayServing, ServesGatheredSiteFilesUnderVxsites) {
  std::filesystem::create_directories(root_ / "var/opt/VLTRelay/wwwrootvlt/vxsites/site");
  testsupport::WriteFileBytes(root_ / "var/opt/VLTRelay/wwwrootvlt/vxsites/site/file.txt", "gathered");
  // This file lies one folder above vxsites and really exists, so the refusal at the end of the
  // test can't be explained by a missing file.
  testsupport::WriteFileBytes(root_ / "var/opt/VLTRelay/wwwrootvlt/private.txt", "not a site file");
  Start();
  const HTTPAnswer found = Exchange(port_, GetRequest("/vxsites/site/file.txt", ""), false);
  ASSERT_TRUE(found.received);
  EXPECT_EQ(found.status, 200);
  EXPECT_EQ(found.body, "gathered");
  EXPECT_EQ(Exchange(port_, GetRequest("/vxsites/site/missing", ""), false).status, 404);
  // %2F is an encoded slash: the path decodes to /vxsites/../private.txt, which would name the
  // file written above. The expected 400 differs from the 404 of a merely missing file, which
  // shows that the path itself is refused.
  EXPECT_EQ(Exchange(port_, GetRequest("/vxsites/..%2Fprivate.txt", ""), false).status, 400);
  EXPECT_EQ(Stop(), 0);
}

TEST_F(RelayServing, MetricsAreServedInTheExpositionFormatUnlessDisabled) {
  Start();
  (void)Exchange(port_, GetRequest("/masthead"), false);
  // Any letter case; a query makes it an ordinary (here unknown) path.
  const HTTPAnswer metrics = Exchange(port_, GetRequest("/METRICS"), false);
  ASSERT_EQ(metrics.status, 200) << metrics.head;
  EXPECT_EQ(metrics.Header("Content-Type"), "text/plain");
  // The last entry counts exactly 1 because a single GET of /masthead came before the metrics
  // request. Another masthead request added above would change that number and break the match.
  for (const char* family : {"# TYPE veltro_http_server_handled_requests_count counter\n",
                             "# TYPE veltro_http_server_active_connections gauge\n",
                             "# TYPE veltro_relay_active_persistent_connections gauge\n",
                             "veltro_relay_active_persistent_connections 0\n",
                             "veltro_http_server_request_parsing_time_count{method=\"GET\",route=\"masthead\"} 1\n"}) {
    EXPECT_TRUE(Contains(metrics.body, family)) << family << "\n" << metrics.body;
  }
  EXPECT_NE(Exchange(port_, GetRequest("/metrics?x=1"), false).status, 200);

  // The check with promtool is an extra: where the tool isn't installed, the block is skipped and
  // the test goes on with the restart below.
  if (std::system("command -v promtool >/dev/null 2>&1") == 0) {
    const std::string file = root_ / "metrics.txt";
    testsupport::WriteFileBytes(file, metrics.body);
    const std::string report = root_ / "promtool.txt";
    const int status = std::system(("promtool check metrics < '" + file + "' > '" + report + "' 2>&1").c_str());
    // Exit status 1 is a text promtool cannot read. Its naming advice on the
    // two fixed counter names (dashboards know them by these names) is the
    // only remark allowed.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 1) << ReadIfThere(report);
    std::string remarks = ReadIfThere(report);
    // Two names with two remarks each give four lines that may be removed, each at most once. A
    // line that is absent is no failure, but whatever remains in the report afterwards is, so a
    // naming remark on any other metric fails the test.
    for (const char* name : {"veltro_http_server_accepted_sockets_count", "veltro_http_server_handled_requests_count"}) {
      for (const char* advice : {" counter metrics should have \"_total\" suffix\n",
                                 " non-histogram and non-summary metrics should not have \"_count\" suffix\n"}) {
        const std::string line = std::string(name) + advice;
        if (const std::size_t at = remarks.find(line); at != std::string::npos) remarks.erase(at, line.size());
      }
    }
    EXPECT_EQ(remarks, "");
  }
  EXPECT_EQ(Stop(), 0);

  // The relay is stopped at this point, so the second Start() reads the new setting on the same
  // root. The 403 must then come over both HTTP and HTTPS.
  WriteConfig("[" + RelaySettingSection("VLTRelay", "HTTPServer", "DisableMetrics") + "]\nvalue = 1\n");
  Start();
  EXPECT_EQ(Exchange(port_, GetRequest("/metrics"), false).status, 403);
  EXPECT_EQ(Exchange(port_, GetRequest("/metrics"), true).status, 403);
  EXPECT_EQ(Stop(), 0);
}

TEST_F(RelayServing, AChangedMastheadFileIsInForceForTheNextRequest) {
  Start();
  const std::string ciphers = "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256";
  WriteMasthead({{"x-vlt-tls-ciphers", ciphers}});
  // A new modification time even within the second of the first load.
  struct stat first{};
  ASSERT_EQ(::stat(Masthead().c_str(), &first), 0);
  // Both later times are counted from this one stat. If the rewritten file has the time 100, this
  // masthead gets 110 and the altered one further down gets 120, so each change shows a time the
  // relay hasn't seen before.
  const timeval later[2] = {{first.st_atime + 10, 0}, {first.st_mtime + 10, 0}};
  ASSERT_EQ(::utimes(Masthead().c_str(), later), 0);
  // This has to stand before the next Exchange, since that request is what triggers the reload.
  EXPECT_FALSE(Contains(Log(), "TLS Cipher List: " + ciphers)) << "nothing reloads without a request";

  const HTTPAnswer answer = Exchange(port_, GetRequest("/masthead"), false);
  EXPECT_EQ(answer.body, testsupport::ReadFileBytes(Masthead()));
  EXPECT_TRUE(EventuallyLogged(" - TLS Cipher List: " + ciphers + "\n")) << Log();

  // A masthead whose signature no longer holds (its gather URL altered after
  // signing) leaves the last one in force, with one line however many
  // requests come: the relay keeps answering with the signed gather URL and
  // keeps the signed cipher list.
  const std::string gatherURL = "http://127.0.0.1:52311/cgi-bin/vxgather/actionsite";
  const std::string version = "/ClientRegister?RequestType=version";
  EXPECT_EQ(Exchange(port_, GetRequest(version), false).Header("x-corvin-site-gather-url"), gatherURL);
  WriteMasthead({{"x-vlt-tls-ciphers", "ECDHE-RSA-AES128-GCM-SHA256"}});
  std::string altered = testsupport::ReadFileBytes(Masthead());
  const std::size_t at = altered.find("x-corvin-site-gather-url: http://127.0.0.1:");
  ASSERT_NE(at, std::string::npos);
  altered[at + std::string("x-corvin-site-gather-url: http://127.0.0.").size()] = '9';
  testsupport::WriteFileBytes(Masthead(), altered);
  const timeval refusedTime[2] = {{first.st_atime + 20, 0}, {first.st_mtime + 20, 0}};
  ASSERT_EQ(::utimes(Masthead().c_str(), refusedTime), 0);
  for (int i = 0; i < 3; ++i) {
    const HTTPAnswer answer = Exchange(port_, GetRequest(version), false);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.Header("x-corvin-site-gather-url"), gatherURL) << answer.head;
  }
  EXPECT_TRUE(EventuallyLogged(" - Action masthead not reloaded: ")) << Log();
  EXPECT_EQ(Stop(), 0);
  // Counted after Stop(), when the relay can write no more. Three requests met the refused file,
  // and one line is expected for all of them.
  EXPECT_EQ(Occurrences(Log(), " - Action masthead not reloaded: "), 1u) << Log();
  // The list accepted earlier also ends in this cipher, but its log line begins with the AES256
  // one, so it can't match this text by accident.
  EXPECT_FALSE(Contains(Log(), "TLS Cipher List: ECDHE-RSA-AES128-GCM-SHA256\n")) << Log();
}

TEST_F(RelayServing, TheRevocationListsAreLoadedAtStartAndSavedAtShutdown) {
  // A store file with the site's list, written as the relay writes it.
  testsupport::EnsureCryptoSetUp();
  const std::string folder = Storage() + "/Mirror Server/RevocationList";
  std::filesystem::create_directories(folder);
  const std::string file = folder + "/RevocationList.pem";
  {
    const std::string pki = VLT_TEST_PKI_DIR;
    std::FILE* in = std::fopen((pki + "/actionsite.crl.pem").c_str(), "r");
    X509_CRL* list = PEM_read_X509_CRL(in, nullptr, nullptr, nullptr);
    std::fclose(in);
    in = std::fopen((pki + "/actionsite.pem").c_str(), "r");
    X509* site = PEM_read_X509(in, nullptr, nullptr, nullptr);
    std::fclose(in);
    X509StackPtr signers = NewX509Stack();
    X509Stack::Push(signers.get(), site);
    RevocationStore store;
    store.AddCRL(list, signers.get());
    X509_free(site);
    X509_CRL_free(list);
    // Stops here if the list was not taken into the store. The comparison at the end would
    // otherwise prove nothing about loading.
    ASSERT_FALSE(store.IsEmpty());
    RevocationStore::Save(FileLocation(MakeRef(file)), store);
  }
  const std::string saved = testsupport::ReadFileBytes(file);
  struct stat before{};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);

  Start();
  EXPECT_EQ(Stop(), 0);
  // An empty store would have left the file alone: it was loaded, then
  // written anew with the same lists.
  struct stat after{};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  // A new inode number shows that the file was replaced and not just left in place. The equal
  // bytes checked next show that the lists came through the load and the save unchanged.
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(testsupport::ReadFileBytes(file), saved);
}

TEST_F(RelayServing, TheTLSKeyLogNamedInTheSettingsRecordsTheSessionsSecrets) {
  // The test doesn't create the keys folder, so the relay has to make it before it can write the
  // file.
  const std::string keyLog = root_ / "keys/sessions.txt";
  WriteConfig("[" + RelaySettingSection("VLTRelay", "HTTPServer", "SSLPreMasterSecretPath") + "]\nvalue = " + keyLog +
              "\n");
  Start();
  EXPECT_EQ(Exchange(port_, GetRequest("/masthead"), true).status, 200);
  EXPECT_EQ(Stop(), 0);
  EXPECT_TRUE(Contains(Log(), " - Writing the SSL Master Secret keys in file: " + keyLog + ".\n")) << Log();
  // This label belongs to TLS 1.3 sessions, so the check also depends on the HTTPS exchange above
  // agreeing on that version.
  EXPECT_TRUE(Contains(ReadIfThere(keyLog), "CLIENT_HANDSHAKE_TRAFFIC_SECRET ")) << ReadIfThere(keyLog);
  struct stat file{};
  ASSERT_EQ(::stat(keyLog.c_str(), &file), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for anyone else.
  EXPECT_EQ(file.st_mode & 0777, 0600u);
}

TEST_F(RelayServing, InAuthenticatingModePlainRequestsAreSentToHTTPS) {
  WriteConfig("[" + RelaySettingSection("VLTRelay", "Comm", "Authenticating") + "]\nvalue = 1\n");
  Start();
  const HTTPAnswer plain = Exchange(port_, GetRequest("/masthead"), false);
  EXPECT_EQ(plain.status, 301);
  // To the host the request named.
  EXPECT_EQ(plain.Header("Location"), "https://127.0.0.1/masthead") << plain.head;
  // This machine passes the certificate check.
  const HTTPAnswer secure = Exchange(port_, GetRequest("/masthead"), true);
  EXPECT_EQ(secure.status, 200);
  EXPECT_EQ(secure.body, testsupport::ReadFileBytes(Masthead()));
  EXPECT_EQ(Stop(), 0);
}

TEST_F(RelayServing, AuthenticatingModeWithoutClientCertificatesDoesNotOpenThePort) {
  // Undoes what the fixture's constructor installed, leaving the relay without certificate, CA and
  // key.
  std::filesystem::remove_all(root_ / "client/KeyStorage");
  WriteConfig("[" + RelaySettingSection("VLTRelay", "Comm", "Authenticating") + "]\nvalue = 1\n");
  // The options are built here and the process is started without Start(), which waits for a
  // listening port that this relay must not open. WaitForExit collects the process itself, so pid_
  // stays -1 and the fixture has nothing to kill.
  ProcessOptions options;
  options.arguments = {"-noservice"};
  options.environment["VLT_ROOT"] = root_.Path();
  options.environment["VLT_LIBPATH"] = root_ / "modules";
  options.environment["VLTClientActionMastheadPath"] = Masthead();
  EXPECT_EQ(WaitForExit(StartProcess(VLT_RELAY_BINARY, options)), 1);
  const std::string log = Log();
  EXPECT_TRUE(Contains(log,
                       " - Cannot start in authenticating mode: the client certificates either do not exist or are not "
                       "valid. The client must perform a successful key exchange before authenticating mode can be "
                       "used.\n"))
      << log;
  EXPECT_TRUE(Contains(log, " - VLT Relay shutting down\n")) << log;
  EXPECT_FALSE(Contains(log, "Opening socket")) << log;
}

TEST_F(RelayServing, StartsOnAnotherPortWhenItsPortWasTakenBeforeItBound) {
  // Another process takes the picked port first, as a server binding that
  // port on purpose may: with address reuse, past the fixture's hold on it.
  // It accepts connections but is not the relay. Close-on-exec, or the relay
  // started below would hold it too.
  const int intruder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int reuse = 1;
  ASSERT_EQ(::setsockopt(intruder, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse), 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port_));
  ASSERT_EQ(::bind(intruder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Listening is what causes the clash: on Linux a socket in that state makes another bind to the
  // same address and port fail, even with address reuse set on both.
  ASSERT_EQ(::listen(intruder, 8), 0);
  // Kept apart because Start() changes port_ when it moves.
  const int picked = port_;
  // The first attempt finds the clash in the log, kills that relay, reserves a new port, writes
  // the configuration again for it and starts once more. The exchange below already uses the new
  // port_.
  Start();
  ::close(intruder);
  EXPECT_NE(port_, picked);
  const HTTPAnswer answer = Exchange(port_, GetRequest("/masthead"), false);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(Stop(), 0);
}

}  // namespace
