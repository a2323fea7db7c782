// The real VLTRelay's TLS port as `openssl s_client` sees it: which
// certificate is served with and without the local client's certificate
// files and with UseSSLFlag, and which protocol floor the RequireTLS13
// setting and the masthead's demand give together.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "RelayProcess.h"

namespace tls_serving_end_to_end_test {

namespace {

using namespace relaytest;

const std::string kPKI = VLT_TEST_PKI_DIR;

struct Handshake {
  bool completed = false;
  std::string subject;  // of the certificate served
};

// One `openssl s_client` handshake with the relay's port; `options` are
// added to its command line (for example "-tls1_2").
Handshake SClient(int port, const std::string& options = "") {
  const std::string command =
      "openssl s_client -connect 127.0.0.1:" + std::to_string(port) + " " + options + " </dev/null 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  std::string output;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
  const int status = ::pclose(pipe);
  Handshake handshake;
  handshake.completed = WIFEXITED(status) && WEXITSTATUS(status) == 0 && Contains(output, "Server certificate");
  const std::size_t at = output.find("\nsubject=");
  if (at != std::string::npos) {
    const std::size_t begin = at + 9;
    handshake.subject = output.substr(begin, output.find('\n', begin) - begin);
  }
  return handshake;
}

// Repeats a handshake until one completes or a minute has passed (each try
// runs a process, so a count of tries would be no bound).
Handshake FirstCompleted(int port) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  Handshake handshake;
  while (!(handshake = SClient(port)).completed && std::chrono::steady_clock::now() < deadline) {
  }
  return handshake;
}

class RelayTLSServing : public RelayProcessTest {
 protected:
  void RemoveClientCertificates() const { std::filesystem::remove_all(root_ / "client/KeyStorage"); }

  // Runs the relay until it has exited by itself; its exit status.
  int RunUntilExit() {
    ProcessOptions options;
    options.arguments = {"-noservice"};
    options.environment["VLT_ROOT"] = root_.Path();
    options.environment["VLT_LIBPATH"] = root_ / "modules";
    options.environment["VLTClientActionMastheadPath"] = Masthead();
    options.outputFile = root_ / "output";
    pid_ = StartProcess(VLT_RELAY_BINARY, options);
    const int status = WaitForExit(pid_);
    pid_ = -1;
    return status;
  }

  std::string UseSSL(const std::string& certificate, const std::string& key) const {
    return Setting("VLTRelay", "HTTPServer", "UseSSLFlag", "1") +
           Setting("VLTRelay", "HTTPServer", "SSLCertificateFilePath", certificate) +
           Setting("VLTRelay", "HTTPServer", "SSLPrivateKeyFilePath", key);
  }
};

TEST_F(RelayTLSServing, TheServedCertificateFollowsTheClientFilesAndUseSSLFlag) {
  struct Row {
    const char* name;
    bool clientFiles;
    bool useSSL;
    std::string certificate;
    std::string key;
    std::string subject;  // empty: the relay does not start
    std::string logged;   // what start-up logs instead
  };
  const std::string missing = root_ / "no-such-certificate.pem";
  const std::vector<Row> rows = {
      {"the client's certificate wins over UseSSLFlag", true, true, kPKI + "/encryption.pem",
       kPKI + "/encryption.key", "O = Test Deployment, CN = Client 1", ""},
      {"without the client's files UseSSLFlag serves the configured pair", false, true, kPKI + "/encryption.pem",
       kPKI + "/encryption.key", "C = US, O = Test Deployment, CN = Report Encryption", ""},
      {"without either a self-signed certificate", false, false, "", "", "CN = Veltro Server", ""},
      {"UseSSLFlag with no certificate file", false, true, missing, kPKI + "/encryption.key", "",
       "Cannot create the SSL context. SSLCertificateFilePath must be set to a valid full path name or Private key "
       "must be stored along with the certificate or SSLPrivateKeyFilePath must be set to a proper value."},
      {"UseSSLFlag with a key that is not the certificate's", false, true, kPKI + "/encryption.pem",
       kPKI + "/client.key", "",
       "Cannot create the SSL context. Private key must be stored along with the certificate or "
       "SSLPrivateKeyFilePath must be set to a proper value."},
  };
  WriteMasthead();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RemoveClientCertificates();
    std::filesystem::remove(root_ / "var/log/VLTRelay.log");
    if (row.clientFiles) InstallClientCertificates();
    WriteConfig(row.useSSL ? UseSSL(row.certificate, row.key) : "");
    if (row.subject.empty()) {
      EXPECT_NE(RunUntilExit(), -1);
      EXPECT_TRUE(Contains(Log(), row.logged)) << Log();
      EXPECT_FALSE(AcceptsConnections(port_));
      continue;
    }
    Start();
    // A self-signed certificate is made after the port opens; plain HTTP is
    // served meanwhile.
    const Handshake handshake = FirstCompleted(port_);
    EXPECT_TRUE(handshake.completed) << Log();
    EXPECT_EQ(handshake.subject, row.subject);
    EXPECT_EQ(Exchange(port_, GetRequest("/masthead"), false).status, 200);
    EXPECT_EQ(Stop(), 0);
  }
}

TEST_F(RelayTLSServing, TheMastheadCanRaiseTheTLSFloorButNeverLowerTheSetting) {
  struct Row {
    bool setting;
    bool mastheadDemands;
    bool tls12Served;
  };
  InstallClientCertificates();
  for (const Row& row : std::vector<Row>{{false, false, true}, {false, true, false}, {true, false, false},
                                          {true, true, false}}) {
    SCOPED_TRACE(std::string("RequireTLS13 ") + (row.setting ? "1" : "0") + ", masthead " +
                 (row.mastheadDemands ? "demands" : "silent"));
    if (row.mastheadDemands) {
      WriteMasthead({{"x-vlt-require-tls13", "1"}});
    } else {
      WriteMasthead();
    }
    WriteConfig(Setting("VLTRelay", "HTTPServer", "RequireTLS13", row.setting ? "1" : "0"));
    Start();
    EXPECT_TRUE(SClient(port_, "-tls1_3").completed) << Log();
    EXPECT_EQ(SClient(port_, "-tls1_2").completed, row.tls12Served);
    EXPECT_EQ(Stop(), 0);
  }
}

}  // namespace

}  // namespace tls_serving_end_to_end_test
