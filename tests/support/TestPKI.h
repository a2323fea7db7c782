#pragma once
// Certificates for TLS tests, made with the openssl command into a test's
// private directory: a root CA, certificates it issues (for 127.0.0.1 and
// localhost, optionally naming an OCSP responder), self-signed ones, and a
// CA database that `openssl ocsp` answers from, where certificates can be
// marked revoked. OCSPResponder runs that responder on a port the system
// picks and stops it at scope end.
#include <sys/types.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace testsupport {

struct TestCertificate {
  std::string certificate;  // PEM file
  std::string key;          // PEM file, no pass phrase
  std::string serialHex;
  std::string subject;      // "/CN=..."
};

class TestPKI {
 public:
  explicit TestPKI(const std::string& directory);

  const TestCertificate& Root() const { return root_; }
  // A certificate issued by `issuer` (the root when null). `ocspURL` adds an
  // Authority Information Access entry; `isCA` makes an intermediate CA;
  // `extraExtension` is one more line of the openssl extension section.
  TestCertificate Issue(const std::string& name, const std::string& ocspURL = "", bool isCA = false,
                        const TestCertificate* issuer = nullptr, const std::string& extraExtension = "");
  TestCertificate SelfSigned(const std::string& name, const std::string& extraExtension = "");
  // Marks a certificate revoked in the responder's database.
  void Revoke(const TestCertificate& certificate);
  // Writes `a` followed by `b` into one PEM file (a chain for a server).
  std::string Chain(const std::string& name, const std::string& a, const std::string& b);

  const std::string& IndexFile() const { return index_; }
  const std::string& Directory() const { return directory_; }

 private:
  void WriteIndex();
  std::string directory_;
  std::string index_;
  std::string entries_;
  int nextSerial_ = 0x1000;
  TestCertificate root_;
};

// The responder could not bind its port: another process holds it.
class PortInUse : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// `openssl ocsp` answering for certificates issued by `issuer`, signed with
// the issuer's key.
class OCSPResponder {
 public:
  // Port 0 lets the system choose. PortInUse when the port is taken.
  OCSPResponder(const TestPKI& pki, const TestCertificate& issuer, int port = 0);
  ~OCSPResponder();
  OCSPResponder(const OCSPResponder&) = delete;
  OCSPResponder& operator=(const OCSPResponder&) = delete;

  int Port() const { return port_; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// A port on 127.0.0.1 where nothing listens (bound, then released). Nothing
// holds it afterwards: a server started there may find it taken.
int UnusedLoopbackPort();

// A responder whose URL is in certificates issued before it starts: picks a
// port, calls `issue` with the responder's URL there, then starts the
// responder on it. When another process took the port in between, all of it
// is done again on another port. `pickPort` chooses the ports.
std::unique_ptr<OCSPResponder> StartOCSPResponder(const TestPKI& pki, const TestCertificate& issuer,
                                                  const std::function<void(const std::string& url)>& issue,
                                                  const std::function<int()>& pickPort = UnusedLoopbackPort);

}  // namespace testsupport
