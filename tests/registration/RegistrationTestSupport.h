#pragma once
// Shared pieces of the registration tests: a deployment whose masthead facts
// the test sets, and a blocking HTTP client that can connect from another
// loopback source address (127.0.0.2 counts as a remote peer).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "http/client/HTTPRequester.h"
#include "registration/RegistrationDeployment.h"

namespace regtest {

class FakeDeployment : public RegistrationDeployment {
 public:
  std::string siteURL = "http://gather.example:52311/cgi-bin/zodudiveve/gather.exe?x=1";
  std::uint32_t serial = 77;
  VersionNumber minimumRelayLevel;
  bool customCA = false;
  bool ownCertificateCustomCA = false;
  std::string host = "thishost";

  CopiedUString<UTF8> SiteURL() override { return CopiedUString<UTF8>(MakeRef(siteURL)); }
  std::uint32_t SerialNumber() override { return serial; }
  VersionNumber MinimumSupportedRelayLevel() override { return minimumRelayLevel; }
  bool UsesCustomCA() override { return customCA; }
  bool OwnCertificateUsesCustomCA() override { return ownCertificateCustomCA; }
  std::string HostName() override { return host; }
};

// A parent requester that notes the URL of every transfer. With
// `sendHTTPSAsHTTP` an "https" URL goes out over plain HTTP, so a plain
// stand-in parent still answers a request that the relay meant for HTTPS.
class URLRecordingRequester : public HTTPRequester {
 public:
  bool sendHTTPSAsHTTP = false;
  std::vector<std::string> URLs() {
    std::lock_guard<std::mutex> hold(mutex_);
    return urls_;
  }
  void Send(HTTPMethod method, UStringRef<UTF8> url, HTTPResponseReceiver& receiver, DataReader& body,
            std::uint64_t bodyLength, const HTTPRequestHeaders& headers, Interruptor* interruptor, bool downstream,
            bool applyTLS13Policy, const HTTPRequestOptions& options) override {
    std::string text(AsStringView(url));
    {
      std::lock_guard<std::mutex> hold(mutex_);
      urls_.push_back(text);
    }
    if (sendHTTPSAsHTTP && text.rfind("https://", 0) == 0) text = "http://" + text.substr(8);
    HTTPRequester::Send(method, MakeRef(text), receiver, body, bodyLength, headers, interruptor, downstream,
                        applyTLS13Policy, options);
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> urls_;
};

struct Answer {
  int status = 0;  // 0: the connection ended without an answer
  std::map<std::string, std::string> headers;  // lower-case names, first value
  std::string body;
  std::string Header(const std::string& name) const {
    const auto found = headers.find(name);
    return found == headers.end() ? std::string() : found->second;
  }
  bool Has(const std::string& name) const { return headers.count(name) != 0; }
};

// One request on a new connection from `source` to 127.0.0.1:port, read
// until the answer is whole or nothing came for `waitSeconds`.
inline Answer Exchange(unsigned short port, const std::string& request, const char* source = "127.0.0.1",
                       long waitSeconds = 30) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval timeout{waitSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &local.sin_addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    throw std::runtime_error("connect failed");
  }
  std::size_t at = 0;
  while (at < request.size()) {
    const ssize_t n = ::send(fd, request.data() + at, request.size() - at, MSG_NOSIGNAL);
    if (n <= 0) break;
    at += static_cast<std::size_t>(n);
  }
  std::string bytes;
  Answer answer;
  for (;;) {
    char chunk[16384];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    bytes.append(chunk, static_cast<std::size_t>(n));
    const std::size_t end = bytes.find("\r\n\r\n");
    if (end == std::string::npos) continue;
    const std::size_t lengthAt = bytes.find("\r\nContent-Length: ");
    if (lengthAt == std::string::npos || lengthAt > end) continue;
    const std::size_t length = std::stoull(bytes.substr(lengthAt + 18));
    if (bytes.size() >= end + 4 + length) break;
  }
  ::close(fd);
  const std::size_t end = bytes.find("\r\n\r\n");
  if (bytes.size() < 12 || end == std::string::npos) return answer;
  answer.status = std::stoi(bytes.substr(9, 3));
  std::size_t line = bytes.find("\r\n") + 2;
  while (line < end) {
    const std::size_t next = bytes.find("\r\n", line);
    const std::string text = bytes.substr(line, next - line);
    const std::size_t colon = text.find(':');
    std::string name = text.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = colon + 1 < text.size() ? text.substr(colon + 1) : "";
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    answer.headers.emplace(name, value);
    line = next + 2;
  }
  answer.body = bytes.substr(end + 4);
  return answer;
}

inline Answer Get(unsigned short port, const std::string& target, const std::string& headers = "",
                  const char* source = "127.0.0.1") {
  return Exchange(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + headers + "\r\n",
                  source);
}

}  // namespace regtest
