/*
 * Runs the openssl command line to make keys and certificates as files in one directory, and keeps
 * the text of the CA database in memory. Issue and Revoke edit that text and then write it out
 * whole, so the index file follows the order of the calls. OCSPResponder starts openssl as a child
 * process on that file and learns the port from the child's output. StartOCSPResponder joins the
 * two: it picks a port, has the certificates made with that URL, and only then starts the
 * responder.
 */
#include "support/TestPKI.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/LoopbackPorts.h"

namespace testsupport {
namespace {

// The command goes through the shell, so directories and certificate names must hold no spaces,
// quotes or other characters special to it. openssl's output is dropped; the exception carries
// only the command.
void Run(const std::string& command) {
  const std::string quiet = command + " >/dev/null 2>&1";
  if (std::system(quiet.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

void Write(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path);
}

// A file that cannot be opened gives an empty string, not an exception.
std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// -nodes leaves the private key unencrypted, so the later signing commands and the responder can
// read it without asking for a pass phrase.
const char* NewKey = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";

}  // namespace

TestPKI::TestPKI(const std::string& directory) : directory_(directory), index_(directory + "/index.txt") {
  root_.certificate = directory_ + "/root.pem";
  root_.key = directory_ + "/root.key";
  root_.subject = "/CN=VLT Test Root";
  Run(std::string("openssl req -x509 ") + NewKey + " -keyout " + root_.key + " -out " + root_.certificate +
      " -subj '" + root_.subject + "' -days 3 -addext basicConstraints=critical,CA:true" +
      " -addext keyUsage=critical,keyCertSign,cRLSign,digitalSignature");
  WriteIndex();
}

// Works in three steps: key and request, certificate signed by the issuer's key, then a "V" line
// in the database. The line is added last, so a failed openssl command leaves the database as it
// was.
TestCertificate TestPKI::Issue(const std::string& name, const std::string& ocspURL, bool isCA,
                               const TestCertificate* issuer, const std::string& extraExtension) {
  const TestCertificate& by = issuer != nullptr ? *issuer : root_;
  TestCertificate c;
  c.certificate = directory_ + "/" + name + ".pem";
  c.key = directory_ + "/" + name + ".key";
  c.subject = "/CN=" + name;
  // The same hexadecimal text goes into the certificate and into the database line, which is how
  // the two are matched. The first certificate gets 0x1000, written "1000", the next "1001".
  const int serial = nextSerial_++;
  char hex[16];
  std::snprintf(hex, sizeof hex, "%X", serial);
  c.serialHex = hex;
  std::string ext = "[v3]\n";
  ext += isCA ? "basicConstraints=critical,CA:true\nkeyUsage=critical,keyCertSign,cRLSign,digitalSignature\n"
              : "basicConstraints=CA:false\nsubjectAltName=IP:127.0.0.1,DNS:localhost\n"
                "extendedKeyUsage=serverAuth,clientAuth,OCSPSigning\n";
  ext += "authorityKeyIdentifier=keyid\nsubjectKeyIdentifier=hash\n";
  if (!ocspURL.empty()) ext += "authorityInfoAccess=OCSP;URI:" + ocspURL + "\n";
  if (!extraExtension.empty()) ext += extraExtension + "\n";
  Write(directory_ + "/" + name + ".ext", ext);
  Run(std::string("openssl req -new ") + NewKey + " -keyout " + c.key + " -out " + directory_ + "/" + name +
      ".csr -subj '" + c.subject + "'");
  // The extensions come from the .ext file, not from the request. Two days of validity keep the
  // certificate from outliving the root, which has three.
  Run("openssl x509 -req -in " + directory_ + "/" + name + ".csr -CA " + by.certificate + " -CAkey " + by.key +
      " -set_serial 0x" + c.serialHex + " -days 2 -extfile " + directory_ + "/" + name + ".ext -extensions v3 -out " +
      c.certificate);
  // A name issued again replaces its files, and its line in the database:
  // the responder refuses a database that has one subject twice.
  std::istringstream lines(entries_);
  std::string kept;
  for (std::string line; std::getline(lines, line);) {
    // The subject is the last field of a line, and the tab makes the comparison cover that whole
    // field. Dropping the line also forgets the old serial, so Revoke throws for the replaced
    // certificate.
    if (!line.ends_with("\t" + c.subject)) kept += line + "\n";
  }
  entries_ = kept + "V\t301231235959Z\t\t" + c.serialHex + "\tunknown\t" + c.subject + "\n";
  WriteIndex();
  return c;
}

// Adds no database line and sets no serial, so Revoke does not know such a certificate and throws.
TestCertificate TestPKI::SelfSigned(const std::string& name, const std::string& extraExtension) {
  TestCertificate c;
  c.certificate = directory_ + "/" + name + ".pem";
  c.key = directory_ + "/" + name + ".key";
  c.subject = "/CN=" + name;
  std::string command = std::string("openssl req -x509 ") + NewKey + " -keyout " + c.key + " -out " + c.certificate +
                        " -subj '" + c.subject + "' -days 2 -addext subjectAltName=IP:127.0.0.1,DNS:localhost";
  if (!extraExtension.empty()) command += " -addext '" + extraExtension + "'";
  Run(command);
  return c;
}

void TestPKI::Revoke(const TestCertificate& certificate) {
  // The tab after the serial makes the match exact. A line already marked "R" no longer matches,
  // so revoking the same certificate twice throws.
  const std::string valid = "V\t301231235959Z\t\t" + certificate.serialHex + "\t";
  const std::size_t at = entries_.find(valid);
  if (at == std::string::npos) throw std::runtime_error("unknown certificate " + certificate.subject);
  entries_.replace(at, valid.size(), "R\t301231235959Z\t240101000000Z\t" + certificate.serialHex + "\t");
  WriteIndex();
}

std::string TestPKI::Chain(const std::string& name, const std::string& a, const std::string& b) {
  const std::string path = directory_ + "/" + name;
  Write(path, Read(a) + Read(b));
  return path;
}

void TestPKI::WriteIndex() { Write(index_, entries_); }

OCSPResponder::OCSPResponder(const TestPKI& pki, const TestCertificate& issuer, int port) {
  const std::string portText = std::to_string(port);
  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("pipe");
  pid_ = fork();
  if (pid_ == 0) {
    // A test process that dies without running destructors takes the
    // responder with it.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // Both output streams go into the pipe, so the parent sees the listening message as well as
    // the reason for a failed start.
    dup2(out[1], 2);
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    execlp("openssl", "openssl", "ocsp", "-index", pki.IndexFile().c_str(), "-port", portText.c_str(), "-rsigner",
           issuer.certificate.c_str(), "-rkey", issuer.key.c_str(), "-CA", issuer.certificate.c_str(), "-ignore_err",
           static_cast<char*>(nullptr));
    // Reached only when exec fails. _exit skips the exit handlers copied from the test process,
    // and closing the pipe ends the parent's read loop.
    _exit(127);
  }
  // While the parent kept its own copy of the write end, read would not report the end of the
  // output if the child died.
  close(out[1]);
  // The responder says "ACCEPT [::]:<port> PID=..." once it listens.
  std::string text;
  char buffer[256];
  while (text.find("PID=") == std::string::npos) {
    const ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  close(out[0]);
  const std::size_t accept = text.find("ACCEPT ");
  const std::size_t pidAt = text.find(" PID=");
  // Searching backwards from " PID=" passes over the colons inside the brackets: "ACCEPT [::]:4321
  // PID=7" gives the colon before 4321.
  const std::size_t colon = accept == std::string::npos ? std::string::npos : text.rfind(':', pidAt);
  if (colon == std::string::npos) {
    // The destructor does not run for an object whose constructor throws, so the child is stopped
    // and reaped here.
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    if (text.find("Address already in use") != std::string::npos) {
      throw PortInUse("openssl ocsp did not start: " + text);
    }
    throw std::runtime_error("openssl ocsp did not start: " + text);
  }
  port_ = std::atoi(text.substr(colon + 1, pidAt - colon - 1).c_str());
}

OCSPResponder::~OCSPResponder() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

int UnusedLoopbackPort() { return ReservedLoopbackPort().Port(); }

std::unique_ptr<OCSPResponder> StartOCSPResponder(const TestPKI& pki, const TestCertificate& issuer,
                                                  const std::function<void(const std::string& url)>& issue,
                                                  const std::function<int()>& pickPort) {
  constexpr int Attempts = 20;
  for (int attempt = 1;; ++attempt) {
    const int port = pickPort();
    // The URL holds the port, so each attempt calls issue again; it must bear being repeated.
    // TestPKI::Issue does, because a name issued again replaces its files and its line.
    issue("http://127.0.0.1:" + std::to_string(port) + "/");
    try {
      return std::make_unique<OCSPResponder>(pki, issuer, port);
    } catch (const PortInUse&) {
      // Only a taken port leads to another attempt. The twentieth PortInUse goes to the caller,
      // and any other exception leaves at once.
      if (attempt == Attempts) throw;
    }
  }
}

}  // namespace testsupport
