#pragma once
// A request context for calling a plug-in's handler without a server: the
// method, target, headers, peer, TLS and certificate flags and body a test
// gives. Answers go to the default receiver, which drops them.
//
//   FakePlugInContext context({HTTPMethod::Post, "/key-exchange", {{"Authorization", "Basic ..."}}});
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "formats/url/URLInfo.h"
#include "foundation/net/IPAddress.h"
#include "http/server/HTTPPlugInInterface.h"
#include "settings/ConstDataReader.h"

struct FakeRequest {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  HTTPMethod method = HTTPMethod::Get;
  std::string target = "/";
  Headers headers;
  std::string peer = "10.0.0.1";
  bool secure = true;
  bool verified = false;
  std::string body{};
};

class FakePlugInContext : public HTTPPlugInInterface {
 public:
  explicit FakePlugInContext(FakeRequest request)
      : request_(std::move(request)),
        url_(MakeRef(request_.target)),
        peer_(MakeRef(request_.peer)),
        body_(ByteRange(std::string_view(request_.body))) {
    for (const auto& [name, value] : request_.headers) headers_.Add(MakeRef(name), MakeRef(value));
  }
  HTTPMethod GetMethod() override { return request_.method; }
  const URLInfo& GetURL() override { return url_; }
  const HTTPHeaderMap& GetHeaders() override { return headers_; }
  DataReader& GetBodyReader() override { return body_; }
  const IPAddress& GetPeerAddress() override { return peer_; }
  bool IsSecure() override { return request_.secure; }
  X509* GetPeerCertificate() override { return nullptr; }
  bool IsClientCertificateVerified() override { return request_.verified; }
  HTTPResponseReceiver& GetResponseReceiver() override { return DefaultHTTPResponseReceiver(); }
  bool IsResponseStarted() override { return false; }
  void SetTimeout(std::int64_t) override {}
  void LogError(UStringRef<UTF8>, UStringRef<UTF8>) override {}

 private:
  FakeRequest request_;  // the URL and the body reader borrow from it
  URLInfo url_;
  IPAddress peer_;
  HTTPHeaderMap headers_;
  ConstDataReader body_;
};
