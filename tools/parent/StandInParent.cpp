#include "StandInParent.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <optional>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "foundation/streams/ByteStreams.h"
#include "formats/json/JSONParser.h"
#include "formats/json/JSONValue.h"
#include "formats/json/JSONWriter.h"
#include "formats/url/URLInfo.h"
#include "foundation/text/TextReceivers.h"
#include "http/server/HTTPPlugIn.h"
#include "http/server/HTTPPlugInInterface.h"
#include "http/server/HTTPRequest.h"
#include "http/server/HTTPResponse.h"
#include "http/server/HTTPResponseWriter.h"
#include "http/server/HTTPServer.h"
#include "http/tls/ContentTypeTable.h"
#include "platform/threads/Event.h"
#include "platform/net/HTTPReasonPhrases.h"
#include "platform/net/HTTPServerConfiguration.h"
#include "platform/net/ListeningSocket.h"

namespace standin {

namespace {

bool SameName(const std::string& a, const std::string& b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The first path segments the recording plug-in answers. Requests for other
// paths go to the server core's static files (the fixture folder). One per
// line: each step adds its own.
const char* const RecordedPaths[] = {
    "",
    "cgi-bin",
    "vxmirror",
    "bfgather",
    "api",
    "data",
    "Uploads",
    "DownloadRequest",
    "relay-status",
    "relay-chain-version",
    "client-certificate-relay",
    "key-exchange",
    "update-client-certificate",
    "token-update-client-certificate",
    "DeleteExpiredDevices",
    "check-signature",
    "mailbox-request",
    "mailbox",
};

// Where relays forward client registrations, one by one and in batches.
const char* const RegistrationPath = "/cgi-bin/zodudiveve/clientregister.exe";
const char* const BulkRegistrationPath = "/cgi-bin/zodudiveve/BulkClientRegister.exe";

// The decimal value of the query parameter "Body" (the registering
// computer's ID), 0 when absent or not a plain number.
std::uint64_t BodyParameter(const std::string& query) {
  std::size_t at = 0;
  while (at <= query.size()) {
    std::size_t end = query.find('&', at);
    if (end == std::string::npos) end = query.size();
    const std::string pair = query.substr(at, end - at);
    if (pair.rfind("Body=", 0) == 0) {
      const std::string digits = pair.substr(5);
      if (digits.empty() || digits.size() > 19 || digits.find_first_not_of("0123456789") != std::string::npos)
        return 0;
      return std::stoull(digits);
    }
    at = end + 1;
  }
  return 0;
}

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

std::string DescribeAnsweredRequest(const AnsweredRequest& request) {
  return (request.tls ? "https " : "http ") + request.method + ' ' + request.target + " (" +
         std::to_string(request.bodyLength) + " bytes) " +
         (request.status != 0 ? std::to_string(request.status) : std::string("no answer"));
}

// One upload being received by the default upload answer.
struct UploadInProgress {
  std::uint64_t held = 0;
  std::shared_ptr<EVP_MD_CTX> digest{EVP_MD_CTX_new(), EVP_MD_CTX_free};
  UploadInProgress() { EVP_DigestInit_ex(digest.get(), EVP_sha1(), nullptr); }
};

bool IsUploadPath(const std::string& path) { return SameName(path, "/cgi-bin/zodudiveve/postfile.exe"); }

// The value of a query parameter (names compared ignoring case), or empty.
std::string QueryValue(const std::string& query, const std::string& name) {
  std::size_t at = 0;
  while (at <= query.size()) {
    std::size_t end = query.find_first_of("&;", at);
    if (end == std::string::npos) end = query.size();
    const std::string pair = query.substr(at, end - at);
    const std::size_t equals = pair.find('=');
    if (equals != std::string::npos && SameName(pair.substr(0, equals), name)) return pair.substr(equals + 1);
    at = end + 1;
  }
  return "";
}

struct StandInParent::Impl {
  class RecordingPlugIn;
  class Server;

  std::map<std::string, UploadInProgress> uploads;
  std::map<std::string, std::string> completedUploads;
  bool* keepUploadBodies = nullptr;

  // The default answer to an upload chunk: keeps the chunk when it starts
  // at the bytes held, answers how many bytes are held now.
  ScriptedAnswer AnswerUpload(const RecordedRequest& request) {
    const std::string name = QueryValue(request.query, "sha1");
    const std::string range = QueryValue(request.query, "range");
    std::uint64_t start = 0, total = 0;
    const std::size_t first = range.find(','), second = range.find(',', first == std::string::npos ? 0 : first + 1);
    if (first != std::string::npos && second != std::string::npos) {
      start = std::strtoull(range.substr(0, first).c_str(), nullptr, 10);
      total = std::strtoull(range.substr(second + 1).c_str(), nullptr, 10);
    }
    std::lock_guard<std::mutex> hold(mutex);
    UploadInProgress& upload = uploads[name];
    if (start == upload.held && upload.held < total) {
      EVP_DigestUpdate(upload.digest.get(), request.body.data(), request.body.size());
      upload.held += request.body.size();
      if (upload.held == total) {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(upload.digest.get(), digest, &length);
        static const char hex[] = "0123456789abcdef";
        std::string text;
        for (unsigned int i = 0; i < length; ++i) text += {hex[digest[i] >> 4], hex[digest[i] & 15]};
        completedUploads[name] = text;
      }
    }
    const std::string result = std::to_string(upload.held) + ",0,0";
    ScriptedAnswer answer;
    answer.headers.emplace_back("x-vlt-upload-result", "Success=" + result);
    answer.body = "Success: " + result + "\r\n";
    return answer;
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<RecordedRequest> requests;
  std::map<std::string, std::deque<ScriptedAnswer>> answers;
  std::optional<ScriptedAnswer> everything;
  std::vector<Responder> responders;
  std::uint32_t* heartbeat = nullptr;
  // DelayAnswers: the delay, and how many times ReleaseAnswers let the
  // waiting requests go (a request waits while it is the same).
  std::chrono::milliseconds answerDelay{0};
  std::uint64_t releases = 0;

  // The wait of DelayAnswers, for a request that has just arrived.
  void WaitForRelease() {
    std::unique_lock<std::mutex> hold(mutex);
    if (answerDelay.count() <= 0) return;
    const std::uint64_t arrivedAfter = releases;
    const auto until = std::chrono::steady_clock::now() + answerDelay;
    changed.wait_until(hold, until, [&] { return releases != arrivedAfter || stop.Wait(0); });
  }

  HTTPServerConfiguration configuration;
  HTTPPlugInTable plugIns;
  ContentTypeTable types;
  Event stop;
  std::vector<ListeningSocket> listeners;
  std::unique_ptr<HTTPServer> server;
  // The server's open connections as its last pass began.
  std::atomic<std::uint64_t> openConnections{0};
  std::thread thread;
  int port = 0;
  std::string address;

  std::function<void(const RecordedRequest&)>* onRequest = nullptr;
  std::uint64_t nextComputerID = 1000000;
  HTTPPlugIn* recording = nullptr;

  // The requests that ended, told on a thread of their own: the server
  // thread that ends them must not wait on the program's output. A program
  // that stops reading its output stops the telling; past this many
  // requests waiting, later ones are not told rather than held.
  static constexpr std::size_t MostUntold = 65536;
  std::function<void(const AnsweredRequest&)> onAnswered;
  std::mutex tellMutex;
  std::condition_variable tellChanged;
  std::deque<AnsweredRequest> untold;  // tellMutex
  bool tellingEnds = false;            // tellMutex
  std::thread teller;

  // On the server thread, as the request ends.
  void Tell(const HTTPRequestParameters& request) noexcept {
    if (!onAnswered) return;
    try {
      AnsweredRequest told;
      if (request.refusedLine.empty()) {
        told.method = std::string(AsStringView(HTTPMethodText(request.method)));
        told.target = std::string(AsStringView(request.url.Ref()));
      } else {
        // Refused at its line: named as the line named it, "BREW /pot".
        const std::string& line = request.refusedLine;
        const std::size_t space = line.find(' ');
        told.method = line.substr(0, space);
        if (space != std::string::npos) told.target = line.substr(space + 1, line.find(' ', space + 1) - space - 1);
      }
      told.bodyLength = request.DeclaredBodyLength();
      told.tls = request.socket.IsTLS();
      // A plug-in's thread wrote it before it let the request go.
      told.status = request.answerStatus.load(std::memory_order_acquire);
      std::lock_guard<std::mutex> hold(tellMutex);
      if (untold.size() >= MostUntold) return;
      untold.push_back(std::move(told));
      tellChanged.notify_one();
    } catch (...) {
      // Telling never fails the serving.
    }
  }
  // Tells the requests in the order they ended until the telling ends and
  // none is left.
  void RunTeller() {
    std::unique_lock<std::mutex> hold(tellMutex);
    for (;;) {
      tellChanged.wait(hold, [&] { return tellingEnds || !untold.empty(); });
      if (untold.empty()) return;
      const AnsweredRequest next = std::move(untold.front());
      untold.pop_front();
      hold.unlock();
      try {
        onAnswered(next);
      } catch (...) {
      }
      hold.lock();
    }
  }

  // A server accepts every registration: a computer that names its ID keeps
  // it, a new one (Body 0) gets the next free ID.
  std::uint64_t AssignComputerID(std::uint64_t requested) {
    if (requested != 0) return requested;
    std::lock_guard<std::mutex> hold(mutex);
    return nextComputerID++;
  }
  static std::string RegistrationBody(std::uint64_t id) {
    return "Success\r\n" + std::to_string(id) + "\r\n1\r\n52311\r\n";
  }
  ScriptedAnswer RegistrationAnswer(const std::string& query) {
    const std::uint64_t id = AssignComputerID(BodyParameter(query));
    const std::string text = std::to_string(id);
    ScriptedAnswer answer;
    answer.headers = {{"x-veltro-clientregister-status", "Success"},
                      {"x-veltro-zorezazo-computerid", text + ",1,52311,1,0,0"}};
    answer.body = RegistrationBody(id);
    return answer;
  }
  // A bulk registration: one registration answer text per "clientData"
  // entry, IDs assigned as for a single registration (from the entry's
  // "Body" parameter). A body that is no bulk document gets 400.
  ScriptedAnswer BulkRegistrationAnswer(const std::string& body) {
    ScriptedAnswer answer;
    std::vector<std::string> texts;
    try {
      const SharingPtr<JSONValue> document = ParseJSON(MakeRef(body));
      const SharingPtr<JSONValue>* entries = AsJSONObject(document).Find(MakeRef("clientData"));
      if (entries == nullptr) throw std::runtime_error("no clientData");
      for (const SharingPtr<JSONValue>& entry : AsJSONArray(*entries).Elements()) {
        std::string query;
        const SharingPtr<JSONValue>* pairs = AsJSONObject(entry).Find(MakeRef("query"));
        if (pairs == nullptr) throw std::runtime_error("no query");
        for (const SharingPtr<JSONValue>& pair : AsJSONArray(*pairs).Elements()) {
          CopiedUString<UTF8> name, value;
          JSONValueRef(pair).GetRequiredMember(MakeRef("first"), name);
          JSONValueRef(pair).GetRequiredMember(MakeRef("second"), value);
          query += "&" + std::string(AsStringView(name.Ref())) + "=" + std::string(AsStringView(value.Ref()));
        }
        texts.push_back(RegistrationBody(AssignComputerID(BodyParameter(query.empty() ? query : query.substr(1)))));
      }
    } catch (const std::exception&) {
      answer.status = 400;
      return answer;
    }
    CopiedUString<UTF8> text;
    UStringReceiver<CopiedUString<UTF8>> out(text);
    JSONWriter writer(out);
    writer.Begin();
    writer.BeginObject();
    writer.WriteKey(MakeRef("bodies"));
    writer.BeginArray();
    for (const std::string& t : texts) writer.WriteString(MakeRef(t));
    writer.EndArray();
    writer.EndObject();
    writer.End();
    answer.headers = {{"Content-Type", "application/json"}};
    answer.body = std::string(AsStringView(text.Ref()));
    return answer;
  }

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
  // The first responder's answer, asked outside the lock: responders may
  // take their own locks and read files.
  std::optional<ScriptedAnswer> Respond(const RecordedRequest& request) {
    std::vector<Responder> asked;
    {
      std::lock_guard<std::mutex> hold(mutex);
      asked = responders;
    }
    for (const Responder& responder : asked)
      if (std::optional<ScriptedAnswer> answer = responder(request)) return answer;
    return std::nullopt;
  }
};

namespace {

// Streams a file as the body, with its length; stops after `cutAfter`
// bytes when that is less (a transfer cut in the middle).
void StreamFile(legacy::HTTPPlugInInterface& context, std::uint32_t status,
                const std::vector<std::pair<std::string, std::string>>& headers, const std::string& path,
                std::size_t cutAfter) {
  std::ifstream file(path, std::ios::binary | std::ios::ate);
  if (!file) throw std::runtime_error("stand-in parent: cannot read " + path);
  const auto size = static_cast<std::uint64_t>(file.tellg());
  file.seekg(0);
  HTTPResponseReceiver& out = context.GetResponseReceiver();
  out.Status(status, GetHTTPReasonPhrase(status));
  for (const auto& [name, value] : headers) out.Header(MakeRef(name), MakeRef(value));
  out.Header(MakeRef("Content-Length"), MakeRef(std::to_string(size)));
  DataReceiver& sink = out.EndOfHeaders();
  sink.Begin();
  std::uint64_t left = std::min<std::uint64_t>(size, cutAfter);
  char buffer[65536];
  while (left > 0) {
    file.read(buffer, static_cast<std::streamsize>(std::min<std::uint64_t>(left, sizeof buffer)));
    const auto got = static_cast<std::uint64_t>(file.gcount());
    if (got == 0) throw std::runtime_error("stand-in parent: " + path + " shrank while it was sent");
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(buffer);
    sink.ReceiveRange(bytes, bytes + got);
    left -= got;
  }
  if (cutAfter < size) {
    static_cast<DataReceiver&>(context).End();
    if (!context.IsSecure()) ::shutdown(context.Request()->socket.Descriptor(), SHUT_WR);
    throw std::runtime_error("stand-in parent cuts the connection in the middle of the body");
  }
  sink.End();
  out.End();
}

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
    const std::string query = request.query;
    std::optional<ScriptedAnswer> answer = parent_.Scripted(path);
    if (!answer) answer = parent_.Respond(request);
    if (!answer && IsUploadPath(path) && request.method == "POST") {
      answer = parent_.AnswerUpload(request);
      if (!*parent_.keepUploadBodies) std::string().swap(request.body);  // the memory too, not only the bytes
    }
    if (!answer && path == BulkRegistrationPath && request.method == "POST")
      answer = parent_.BulkRegistrationAnswer(request.body);
    parent_.Record(std::move(request));
    if (!answer && SameName(path, RegistrationPath)) answer = parent_.RegistrationAnswer(query);

    if (!answer) {
      answer.emplace();
      if (persistent)
        answer->headers.emplace_back("x-veltro-persistent-hb-frequency", std::to_string(*parent_.heartbeat));
    }
    parent_.WaitForRelease();
    if (answer->delay.count() > 0) {
      // Waits in slices so a stopping server is not held up.
      const auto until = std::chrono::steady_clock::now() + answer->delay;
      std::unique_lock<std::mutex> hold(parent_.mutex);
      parent_.changed.wait_until(hold, until, [&] { return parent_.stop.Wait(0); });
    }
    if (answer->cutConnection) throw std::runtime_error("stand-in parent cuts the connection");
    if (!answer->bodyFile.empty()) {
      StreamFile(*context, answer->status, answer->headers, answer->bodyFile, answer->cutAfterBytes);
      return;
    }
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
    if (answer->trickleBytes != 0) {
      HTTPResponseReceiver& out = context->GetResponseReceiver();
      out.Status(status, MakeRef(status == 206 ? "Partial Content" : "OK"));
      for (const auto& [name, value] : headers) out.Header(MakeRef(name), MakeRef(value));
      out.Header(MakeRef("Content-Length"), MakeRef(std::to_string(body.size())));
      DataReceiver& sink = out.EndOfHeaders();
      sink.Begin();
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(body.data());
      for (std::size_t at = 0; at < body.size(); at += answer->trickleBytes) {
        sink.ReceiveRange(bytes + at, bytes + std::min(body.size(), at + answer->trickleBytes));
        static_cast<DataReceiver&>(*context).End();  // this piece goes out now
        std::unique_lock<std::mutex> hold(parent_.mutex);
        if (parent_.changed.wait_for(hold, answer->trickleInterval, [&] { return parent_.stop.Wait(0); }))
          throw std::runtime_error("stand-in parent stops in the middle of a slow body");
      }
      sink.End();
      out.End();
      return;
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

// The relay's server core, telling each request as it ends.
class StandInParent::Impl::Server : public HTTPServer {
 public:
  Server(Impl& parent, HTTPServerConfiguration& configuration, HTTPPlugInTable& plugIns, Event& stop,
         const ContentTypeLookup* types, std::vector<ListeningSocket>* listeners)
      : HTTPServer(configuration, plugIns, stop, types, listeners), parent_(parent) {}

 protected:
  // The core refuses a target that is no path ("*") with 404 before the
  // request counts as dispatched, so it would never end here: refused here
  // the same way instead.
  bool PreDispatch(const std::shared_ptr<HTTPRequestParameters>& request, bool& /*stopping*/,
                   HTTPServerConfiguration& /*configuration*/) override {
    const URLInfo url(request->url.Ref());
    const UStringRef<UTF8> path = url.HasPath() ? url.Path() : UStringRef<UTF8>();
    if (!path.IsEmpty() && path.Begin()[0] == '/') return false;
    SendHookResponse(request, MakeHTMLErrorResponse(404));
    return true;
  }
  void OnRequestEnded(const HTTPRequestParameters& request) override { parent_.Tell(request); }
  // The count is the server thread's own: it is published at each pass for
  // the test's thread to read.
  void OnPumpSockets(const SocketPoller& /*poller*/) override {
    parent_.openConnections.store(ActiveConnectionCount(), std::memory_order_relaxed);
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
  // A client that resumes its TLS session (kept from an earlier connection,
  // as the relay's client does when it connects again) is served, as the
  // relay's own server serves it: a server that asks for client certificates
  // and names no session context ends every resumption with an internal
  // error alert.
  static constexpr unsigned char SessionContext[] = "vlt-stand-in-parent";
  if (SSL_CTX_set_session_id_context(context, SessionContext, sizeof SessionContext - 1) != 1) {
    SSL_CTX_free(context);
    throw std::runtime_error("stand-in parent: no session context");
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
                             const std::string& keyFile, const std::string& clientCAFile, int port,
                             const std::string& address, RequestHooks hooks)
    : OnRequest(std::move(hooks.onRequest)), KeepUploadBodies(hooks.keepUploadBodies), impl_(std::make_unique<Impl>()) {
  // The server below counts on what the relay's process sets up: SIGPIPE
  // ignored. Its file answers go out by sendfile, which raises the signal on
  // a peer that has hung up; in a test process that would end every test.
  std::signal(SIGPIPE, SIG_IGN);
  impl_->heartbeat = &PersistentHeartbeatSeconds;
  impl_->keepUploadBodies = &KeepUploadBodies;
  impl_->onRequest = &OnRequest;
  HTTPServerConfiguration& c = impl_->configuration;
  impl_->address = address;
  c.BindAddressList = CopiedUString<UTF8>(MakeRef(address));
  c.PortNumber = static_cast<std::uint16_t>(port);
  c.ServerRootPath = FileLocation(MakeRef(fixtureFolder.empty() ? std::string("/nonexistent") : fixtureFolder));
  c.HttpLogDirectoryPath.reset();
  c.AllowSSLMixedMode = true;
  if (hooks.readTimeOut.count() > 0)
    c.ReadTimeOut = std::chrono::duration_cast<std::chrono::microseconds>(hooks.readTimeOut).count();
  std::vector<UStringRef<UTF8>> paths;
  for (const char* path : RecordedPaths) paths.push_back(MakeRef(path));
  auto recording = std::make_unique<Impl::RecordingPlugIn>(*impl_, paths);
  impl_->recording = recording.get();
  impl_->plugIns.Register(std::move(recording));
  impl_->listeners.emplace_back(IPAddress(MakeRef(address)), c);
  impl_->server =
      std::make_unique<Impl::Server>(*impl_, c, impl_->plugIns, impl_->stop, &impl_->types, &impl_->listeners);
  impl_->onAnswered = std::move(hooks.onAnswered);
  if (impl_->onAnswered) impl_->teller = std::thread([this] { impl_->RunTeller(); });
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
  // Every request that ended is told before the stand-in goes.
  if (impl_->teller.joinable()) {
    {
      std::lock_guard<std::mutex> hold(impl_->tellMutex);
      impl_->tellingEnds = true;
    }
    impl_->tellChanged.notify_all();
    impl_->teller.join();
  }
  impl_->server.reset();
}

int StandInParent::Port() const { return impl_->port; }
const std::string& StandInParent::Address() const { return impl_->address; }
void StandInParent::SetThreadLimit(std::int32_t limit) { impl_->recording->SetThreadLimit(limit); }

void StandInParent::DelayAnswers(std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> hold(impl_->mutex);
  impl_->answerDelay = delay;
}

void StandInParent::ReleaseAnswers() {
  std::lock_guard<std::mutex> hold(impl_->mutex);
  impl_->answerDelay = std::chrono::milliseconds(0);
  ++impl_->releases;
  impl_->changed.notify_all();
}
std::string StandInParent::URL(const std::string& path) const {
  return "http://" + impl_->address + ":" + std::to_string(impl_->port) + path;
}
std::string StandInParent::HTTPSURL(const std::string& path) const {
  return "https://" + impl_->address + ":" + std::to_string(impl_->port) + path;
}

void StandInParent::Answer(const std::string& path, ScriptedAnswer answer) {
  std::lock_guard<std::mutex> hold(impl_->mutex);
  impl_->answers[path].push_back(std::move(answer));
}

void StandInParent::AnswerEverything(ScriptedAnswer answer) {
  std::lock_guard<std::mutex> hold(impl_->mutex);
  impl_->everything = std::move(answer);
}

void StandInParent::AddResponder(Responder responder) {
  std::lock_guard<std::mutex> hold(impl_->mutex);
  impl_->responders.push_back(std::move(responder));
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

std::map<std::string, std::string> StandInParent::CompletedUploads() {
  std::lock_guard<std::mutex> hold(impl_->mutex);
  return impl_->completedUploads;
}

std::uint64_t StandInParent::UploadedBytes(const std::string& name) {
  std::lock_guard<std::mutex> hold(impl_->mutex);
  const auto found = impl_->uploads.find(name);
  return found == impl_->uploads.end() ? 0 : found->second.held;
}

std::uint64_t StandInParent::OpenConnections() const {
  return impl_->openConnections.load(std::memory_order_relaxed);
}

}  // namespace standin
