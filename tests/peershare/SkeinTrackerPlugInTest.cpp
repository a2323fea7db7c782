#include "peershare/SkeinTrackerPlugIn.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "PeerShareTestSupport.h"
#include "http/server/HTTPPlugInInterface.h"
#include "registration/BoundComputer.h"

namespace skein_tracker_plug_in_test {

namespace {

using peertest::Address;

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using Certificate = std::unique_ptr<X509, X509Free>;

// A client certificate whose subject names the computer the way the
// deployment's certificates do ("name" entry "ComputerID:<id>").
Certificate ClientCertificate(const char* computerID) {
  Certificate x(X509_new());
  X509_NAME* subject = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("client"), -1, -1,
                             0);
  const std::string field = std::string("ComputerID:") + computerID;
  X509_NAME_add_entry_by_txt(subject, "name", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(field.c_str()),
                             -1, -1, 0);
  return x;
}

// What the binding check reads of a connection: its peer and certificate.
class Connection : public ::HTTPPlugInInterface {
 public:
  Connection(const char* peer, X509* certificate, bool verified)
      : peer_(Address(peer)), certificate_(certificate), verified_(verified) {}
  HTTPMethod GetMethod() override { return HTTPMethod::Post; }
  const URLInfo& GetURL() override { return url_; }
  const HTTPHeaderMap& GetHeaders() override { return headers_; }
  DataReader& GetBodyReader() override { return EmptyDataReader::Instance(); }
  const IPAddress& GetPeerAddress() override { return peer_; }
  bool IsSecure() override { return certificate_ != nullptr; }
  X509* GetPeerCertificate() override {
    if (certificate_ != nullptr) X509_up_ref(certificate_);
    return certificate_;
  }
  bool IsClientCertificateVerified() override { return verified_; }
  HTTPResponseReceiver& GetResponseReceiver() override { return DefaultHTTPResponseReceiver(); }
  bool IsResponseStarted() override { return false; }
  void SetTimeout(std::int64_t) override {}
  void LogError(UStringRef<UTF8>, UStringRef<UTF8>) override {}

 private:
  URLInfo url_{MakeRef("/file-request-tracker")};
  HTTPHeaderMap headers_;
  IPAddress peer_;
  X509* certificate_;
  bool verified_;
};

TEST(SkeinConnectionBinding, AMessageSpeaksOnlyForTheComputerOfItsConnection) {
  peertest::MemoryRegistrations registrations;
  registrations.Add(101, "10.1.0.1", "10.1.0.0/16");
  registrations.Add(102, "10.1.0.2", "10.1.0.0/16", false);
  registrations.Entry(102).PersistentIPAddress = Address("192.168.7.2");
  const Certificate of102 = ClientCertificate("102");
  struct Case {
    const char* name;
    const char* peer;
    X509* certificate;
    bool verified;
    std::uint64_t computer;
    bool bound;
  };
  const Case cases[] = {
      {"verified certificate of the computer", "10.9.9.9", of102.get(), true, 102, true},
      {"verified certificate of another computer", "10.1.0.1", of102.get(), true, 101, false},
      {"unverified certificate: the address decides", "10.1.0.1", of102.get(), false, 101, true},
      {"unverified certificate naming the computer elsewhere", "10.1.0.1", of102.get(), false, 102, false},
      {"registered address", "10.1.0.1", nullptr, false, 101, true},
      {"persistent address", "192.168.7.2", nullptr, false, 102, true},
      {"another computer's address", "10.1.0.2", nullptr, false, 101, false},
      {"unregistered computer", "10.1.0.1", nullptr, false, 103, false},
      {"no computer", "10.1.0.1", nullptr, false, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connection connection(c.peer, c.certificate, c.verified);
    EXPECT_EQ(IsBoundComputer(connection, registrations, c.computer), c.bound);
  }
}

}  // namespace

}  // namespace skein_tracker_plug_in_test
