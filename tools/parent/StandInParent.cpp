#include "StandInParent.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <strings.h>
#include <sys/socket.h>

#include <cstdlib>
#include <deque>
#include <optional>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "foundation/ByteStreams.h"
#include "formats/URLInfo.h"
#include "http/server/HTTPPlugIn.h"
#include "http/server/HTTPPlugInInterface.h"
#include "http/server/HTTPRequest.h"
#include "http/server/HTTPResponse.h"
#include "http/server/HTTPResponseWriter.h"
#include "http/server/HTTPServer.h"
#include "http/tls/ContentTypeTable.h"
#include "platform/Event.h"
#include "platform/HTTPReasonPhrases.h"
#include "platform/HTTPServerConfiguration.h"
#include "platform/ListeningSocket.h"

namespace standin {

namespace {

bool SameName(const std::string& a, const std::string& b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The first path segments the recording plug-in answers. Requests for other
// paths go to the server core's static files (the fixture folder).
const char* const RecordedPaths[] = {"", "cgi-bin", "vxmirror", "bfgather", "api", "data", "Uploads", "DownloadRequest",
                                      "relay-status"};

}  // namespace

std::string RecordedRequest::Header(const std::string& name) const {
  for (const auto& [n, v] : headers)
    if (SameName(n, name)) return v;
  return "";
}

bool RecordedRequest::HasHeader(const std::string& name) const {
  for (const auto& header : headers)
    if (SameName(header.first, name)) return true;
  return false;
}

struct StandInParent::Impl {
  class RecordingPlugIn;

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<RecordedRequest> requests;
  std::map<std::string, std::deque<ScriptedAnswer>> answers;
  std::optional<ScriptedAnswer> everything;
  std::uint32_t* heartbeat = nullptr;

  HTTPServerConfiguration configuration;
  HTTPPlugInTable plugIns;
  ContentTypeTable types;
  Event stop;
  std::vector<ListeningSocket> listeners;
  std::unique_ptr<HTTPServer> server;
  std::thread thread;
  int port = 0;

  std::function<void(const RecordedRequest&)>* onRequest = nullptr;

  void Record(RecordedRequest request) {
    if (*onRequest) (*onRequest)(request);
    std::lock_guard<std::mutex> hold(mutex);
    requests.push_back(std::move(request));
    changed.notify_all();
  }
  // The scripted answer for the path, if any; counts it used.
  std::optional<ScriptedAnswer> Scripted(const std::string& path) {
    std::lock_guard<std::mutex> hold(mutex);
    if (everything) return everything;
    auto found = answers.find(path);
    if (found == answers.end() || found->second.empty()) return std::nullopt;
    ScriptedAnswer answer = found->second.front();
    if (answer.times != 0) {
      if (--found->second.front().times == 0) found->second.pop_front();
    }
    return answer;
  }
};

namespace {

std::string RangeHeader(legacy::HTTPPlugInInterface& context) {
  for (const auto& [name, values] : context.GetHeaders()) {
    if (!SameName(std::string(AsStringView(name.Ref())), "range") || values.empty()) continue;
    return std::string(AsStringView(values.front().Ref()));
  }
  return "";
}

}  // namespace

class StandInParent::Impl::RecordingPlugIn : public HTTPPlugIn {
 public:
  RecordingPlugIn(Impl& parent, std::vector<UStringRef<UTF8>> paths)
      : HTTPPlugIn(paths.data(), paths.size(), true), parent_(parent) {}

  void HandleRequest(std::unique_ptr<legacy::HTTPPlugInInterface>& context) override {
    static const char* const methods[] = {"GET", "POST", "PUT", "DELETE", "HEAD", "CONNECT", "TRACE", "OPTIONS"};
    RecordedRequest request;
    const auto code = static_cast<std::size_t>(context->GetMethod());
    request.method = code < 8 ? methods[code] : "?";
    const URLInfo& url = context->GetURL();
    if (url.HasPath()) request.path = std::string(AsStringView(url.Path()));
    if (url.HasQuery()) request.query = std::string(AsStringView(url.Query()));
    for (const auto& [name, values] : context->GetHeaders())
      for (const auto& value : values)
        request.headers.emplace_back(std::string(AsStringView(name.Ref())), std::string(AsStringView(value.Ref())));
    while (!context->AtEnd()) {
      std::uint8_t buffer[4096];
      ByteCursor cursor(buffer, buffer + sizeof buffer);
      context->Read(cursor);
      request.body.append(reinterpret_cast<char*>(buffer), static_cast<std::size_t>(cursor.current - buffer));
    }
    const int fd = context->Request()->socket.Descriptor();
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0)
      request.connection = peer.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&peer)->sin6_port)
                                                      : ntohs(reinterpret_cast<sockaddr_in*>(&peer)->sin_port);
    request.tls = context->IsSecure();
    if (X509* certificate = request.tls ? context->GetPeerCertificate() : nullptr) {
      char line[512];
      X509_NAME_oneline(X509_get_subject_name(certificate), line, sizeof line);
      request.clientCertificateSubject = line;
      X509_free(certificate);  // the socket hands out its own reference
    }
    const bool persistent = request.HasHeader("x-vlt-persistentrelay-header");
    const std::string path = request.path;
    parent_.Record(std::move(request));

    std::optional<ScriptedAnswer> answer = parent_.Scripted(path);
    if (!answer) {
      answer.emplace();
      if (persistent)
        answer->headers.emplace_back("x-veltro-persistent-hb-frequency", std::to_string(*parent_.heartbeat));
    }
    if (answer->delay.count() > 0) {
      // Waits in slices so a stopping server is not held up.
      const auto until = std::chrono::steady_clock::now() + answer->delay;
      std::unique_lock<std::mutex> hold(parent_.mutex);
      parent_.changed.wait_until(hold, until, [&] { return parent_.stop.Wait(0); });
    }
    if (answer->cutConnection) throw std::runtime_error("stand-in parent cuts the connection");
    std::string body = answer->body;
    std::uint32_t status = answer->status;
    std::vector<std::pair<std::string, std::string>> headers = answer->headers;
    const std::string range = RangeHeader(*context);
    if (answer->honourRange && range.rfind("bytes=", 0) == 0 && status == 200) {
      const std::size_t from = static_cast<std::size_t>(std::strtoull(range.c_str() + 6, nullptr, 10));
      if (from >= body.size()) {
        status = 416;
        body.clear();
      } else {
        headers.emplace_back("Content-Range", "bytes " + std::to_string(from) + "-" +
                                                  std::to_string(body.size() - 1) + "/" + std::to_string(body.size()));
        body = body.substr(from);
        status = 206;
      }
    }
    if (answer->cutAfterBytes < body.size()) {
      HTTPResponseReceiver& out = context->GetResponseReceiver();
      out.Status(status, MakeRef(status == 206 ? "Partial Content" : "OK"));
      for (const auto& [name, value] : headers) out.Header(MakeRef(name), MakeRef(value));
      out.Header(MakeRef("Content-Length"), MakeRef(std::to_string(body.size())));
      DataReceiver& sink = out.EndOfHeaders();
      sink.Begin();
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(body.data());
      sink.ReceiveRange(bytes, bytes + answer->cutAfterBytes);
      static_cast<DataReceiver&>(*context).End();  // what was written goes out before the cut
      // An orderly end of the stream after those bytes, so the client reads
      // them before it sees the connection end (a reset could drop them).
      if (!context->IsSecure()) ::shutdown(context->Request()->socket.Descriptor(), SHUT_WR);
      throw std::runtime_error("stand-in parent cuts the connection in the middle of the body");
    }
    HTTPResponse response(static_cast<std::int32_t>(status), MakeRef(body));
    // Scripted headers replace the record's own of the same name, so a test
    // can answer 200 with "x-veltro-zorezazo-status: 0" (a refusal).
    HTTPHeaderMap scripted;
    for (const auto& [name, value] : headers) scripted.Add(MakeRef(name), MakeRef(value));
    response.AddHeaders(scripted);
    HTTPResponseWriter::WriteResponse(context->GetResponseReceiver(), response);
  }

 private:
  Impl& parent_;
};

namespace {

SSL_CTX* MakeServerContext(const std::string& certificate, const std::string& key, const std::string& clientCA) {
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  if (context == nullptr) throw std::runtime_error("SSL_CTX_new failed");
  if (SSL_CTX_use_certificate_chain_file(context, certificate.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(context, key.c_str(), SSL_FILETYPE_PEM) != 1) {
    SSL_CTX_free(context);
    throw std::runtime_error("stand-in parent: unusable certificate or key");
  }
  if (!clientCA.empty()) {
    SSL_CTX_load_verify_locations(context, clientCA.c_str(), nullptr);
    // Asked for, not required: the relay without its certificate still gets an answer.
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  } else {
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
  }
  return context;
}

}  // namespace

StandInParent::StandInParent(const std::string& fixtureFolder) : StandInParent(fixtureFolder, "", "", "") {}

StandInParent::StandInParent(const std::string& fixtureFolder, const std::string& certificateFile,
                             const std::string& keyFile, const std::string& clientCAFile, int port)
    : impl_(std::make_unique<Impl>()) {
  impl_->heartbeat = &PersistentHeartbeatSeconds;
  impl_->onRequest = &OnRequest;
  HTTPServerConfiguration& c = impl_->configuration;
  c.BindAddressList = CopiedUString<UTF8>(MakeRef("127.0.0.1"));
  c.PortNumber = static_cast<std::uint16_t>(port);
  c.ServerRootPath = FileLocation(MakeRef(fixtureFolder.empty() ? std::string("/nonexistent") : fixtureFolder));
  c.HttpLogDirectoryPath.reset();
  c.AllowSSLMixedMode = true;
  std::vector<UStringRef<UTF8>> paths;
  for (const char* path : RecordedPaths) paths.push_back(MakeRef(path));
  impl_->plugIns.Register(std::make_unique<Impl::RecordingPlugIn>(*impl_, paths));
  impl_->listeners.emplace_back(IPAddress(MakeRef("127.0.0.1")), c);
  impl_->server = std::make_unique<HTTPServer>(c, impl_->plugIns, impl_->stop, &impl_->types, &impl_->listeners);
  if (!certificateFile.empty())
    impl_->server->SetTLSContext(MakeServerContext(certificateFile, keyFile, clientCAFile));
  impl_->port = impl_->listeners.front().LocalPort();
  impl_->thread = std::thread([this] { impl_->server->Run(); });
}

StandInParent::~StandInParent() {
  impl_->stop.Signal();
  {
    std::lock_guard<std::mutex> hold(impl_->mutex);
    impl_->changed.notify_all();
  }
  impl_->thread.join();
  impl_->server.reset();
}

int StandInParent::Port() const { return impl_->port; }
std::string StandInParent::URL(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + path;
}
std::string StandInParent::HTTPSURL(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(impl_->port) + path;
}

void StandInParent::Answer(const std::string& path, ScriptedAnswer answer) {
  std::lock_guard<std::mutex> hold(impl_->mutex);
  impl_->answers[path].push_back(std::move(answer));
}

void StandInParent::AnswerEverything(ScriptedAnswer answer) {
  std::lock_guard<std::mutex> hold(impl_->mutex);
  impl_->everything = std::move(answer);
}

void StandInParent::ClearAnswers() {
  std::lock_guard<std::mutex> hold(impl_->mutex);
  impl_->answers.clear();
  impl_->everything.reset();
}

std::vector<RecordedRequest> StandInParent::Requests() {
  std::lock_guard<std::mutex> hold(impl_->mutex);
  return impl_->requests;
}

bool StandInParent::WaitForRequests(std::size_t n, std::chrono::milliseconds deadline) {
  std::unique_lock<std::mutex> hold(impl_->mutex);
  return impl_->changed.wait_for(hold, deadline, [&] { return impl_->requests.size() >= n; });
}

std::uint64_t StandInParent::OpenConnections() const { return impl_->server->ActiveConnectionCount(); }

}  // namespace standin
