#include "http/client/HTTPRequestSender.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>
#include <unistd.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <cstring>
#include <exception>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crypto/x509/X509Stores.h"
#include "foundation/system/ArrivalTime.h"
#include "foundation/text/AsciiText.h"
#include "foundation/text/LocaleText.h"
#include "foundation/text/TextOperations.h"
#include "http/client/OCSPCache.h"
#include "http/client/ServerCertificateRevocation.h"
#include "http/client/internal/CurlHandles.h"
#include "http/server/HeaderBlockParsing.h"
#include "platform/net/SocketCalls.h"
#include "settings/TypedSettings.h"

namespace {

std::int64_t NowMicroseconds() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string LocalText(UStringRef<UTF8> text) {
  const CopiedUString<Local8Bit> local = UTF8ToLocal8Bit(text);
  return std::string(AsStringView(local.Ref()));
}

// The longest a pump step waits for socket activity. The library's own
// suggestion is used when shorter; the cap keeps the inactivity limit and the
// interruptor answered within a second while a transfer is idle.
constexpr int MaxWaitMilliseconds = 1000;

// Response bytes the sender holds for its reader before it pauses the transfer.
constexpr std::size_t ResponseBufferHighWater = 1024 * 1024;

// The longest a kept connection waits idle for its next request. A relay's
// server ends a connection idle for a minute (its read time-out), and one
// reused just as its server ends it may take a request that then meets the
// end; so a connection is reused only well within that minute, and a request
// after a longer quiet goes on a new one.
constexpr long KeptConnectionMaxIdleSeconds = 50;

// Counts the bytes of an upload into the progress receiver.
class ProgressMakingDataReceiver : public DataReceiver {
 public:
  void Bind(DataReceiver& target, ProgressReceiver& progress, std::uint64_t expected) {
    target_ = &target;
    progress_ = &progress;
    expected_ = expected;
  }
  void Begin() override {
    target_->Begin();
    received_ = 0;
    progress_->Progress(0.0);
  }
  void ReceiveRange(const std::uint8_t* begin, const std::uint8_t* end) override {
    target_->ReceiveRange(begin, end);
    received_ += begin < end ? static_cast<std::uint64_t>(end - begin) : 0;
    progress_->Progress(expected_ != 0 ? static_cast<double>(received_) / static_cast<double>(expected_) : 1.0);
  }
  void End() override { target_->End(); }

 private:
  DataReceiver* target_ = nullptr;
  ProgressReceiver* progress_ = nullptr;
  std::uint64_t received_ = 0;
  std::uint64_t expected_ = 0;
};

// A URL with a long path and query costs the transfer library dearly: it
// takes the URL apart, puts it together again and copies the path and query
// into the request twice more, each time one character at a time through its
// formatter. Given only the scheme and authority as the URL, with the path
// and query as the request target, it sends the same request line for a
// fraction of that. Used only where the bytes are sure to be the same: no
// proxy (a proxy is sent the absolute URL), no redirects (a new location
// would keep the old target), no credentials (digest and NTLM sign the
// path), no CONNECT, and a path the library sends as written: no dot
// segments, fragment, empty query, user information, blanks, backslashes,
// control or non-ASCII bytes. False leaves the whole URL to the library.
bool SplitRequestTarget(std::string_view url, const HTTPRequestOptions& o, HTTPMethod method, std::string& base,
                        std::string_view& target) {
  if (!o.proxyURL.IsEmpty() || o.followRedirects || !o.userName.IsEmpty() || !o.password.IsEmpty() ||
      method == HTTPMethod::Connect)
    return false;
  std::size_t authority = 0;
  if (url.substr(0, 7) == "http://") {
    authority = 7;
  } else if (url.substr(0, 8) == "https://") {
    authority = 8;
  } else {
    return false;
  }
  const std::size_t slash = url.find_first_of("/?#", authority);
  if (slash == std::string_view::npos || slash == authority || url[slash] != '/') return false;
  const std::string_view host = url.substr(authority, slash - authority);
  if (host.find_first_of("@\\") != std::string_view::npos) return false;
  target = url.substr(slash);
  for (const char c : target) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f || c == '#' || c == '\\') return false;
  }
  if (target.back() == '?') return false;
  const std::string_view path = target.substr(0, target.find('?'));
  if (path.find("/.") != std::string_view::npos || path.find("%2e") != std::string_view::npos ||
      path.find("%2E") != std::string_view::npos)
    return false;
  base.assign(url.substr(0, slash + 1));
  return true;
}

}  // namespace

std::uint64_t ProxyAuthenticationFlags(UStringRef<UTF8> methods, bool fipsMode) {
  std::uint64_t flags = 0;
  if (methods.IsEmpty()) {
    flags = 0xFFFFFEEFu;
  } else {
    struct Name {
      const char* text;
      std::uint64_t flag;
    } const names[] = {{"basic", CURLAUTH_BASIC},
                       {"digest", CURLAUTH_DIGEST},
                       {"negotiate", CURLAUTH_NEGOTIATE},
                       {"ntlm", CURLAUTH_NTLM},
                       {"digest_ie", CURLAUTH_DIGEST_IE}};
    for (UStringRef<UTF8> piece : SplitUString(methods, MakeRef(","), true, false)) {
      for (const Name& n : names) {
        if (Ascii::EqualIgnoringCase(piece, MakeRef(n.text))) flags |= n.flag;
      }
    }
    if (flags == 0) {
      throw NoProxyAuthenticationMethodError(MakeRef("The proxy authentication method set is not valid."));
    }
  }
  if (fipsMode) {
    flags &= ~static_cast<std::uint64_t>(CURLAUTH_DIGEST | CURLAUTH_NEGOTIATE | CURLAUTH_NTLM | CURLAUTH_DIGEST_IE);
    if (flags == 0) {
      throw FIPSNotSupportedAuthenticationMethodError(
          MakeRef("The proxy authentication method set is not supported in fips mode."));
    }
  }
  return flags;
}

struct HTTPRequestSender::Transfer : DataReceiver {
  explicit Transfer(const HTTPRequestOptions& o) : options(o) {}

  const HTTPRequestOptions& options;
  ProgressMakingDataReceiver progress;
  std::string headerName, headerValue;
  StringReceiver valueCollector{&headerValue};
  // Ahead of the handles: the multi handle closes its connections through
  // OnCloseSocket as it goes, which writes here.
  int socket = -1;
  // The socket its caller took over: the library leaves it open.
  int keptSocket = -1;
  // The sockets of the connections the library holds open, each with its
  // local port once a request went out on it (-1 before).
  struct OpenSocket {
    int fd;
    int localPort;
  };
  std::vector<OpenSocket> openSockets;
  curl::EasyHandle easy;
  curl::MultiHandle multi;
  curl::CurlAddedHandle added;
  curl::HeaderList headers;
  HTTPMethod method = HTTPMethod::Get;
  bool addContentType = true;
  // The first bytes of the body, kept so that a new connection can send
  // them again. It grows with the body up to its limit rather than being
  // allocated whole for every sender: most requests carry a small body or
  // none.
  std::vector<std::uint8_t> postBuffer;
  std::size_t postBufferLimit = 0;
  bool bodySpilled = false;  // bytes beyond the limit were handed over in place
  std::size_t writePosition = 0;
  std::size_t drained = 0;
  const std::uint8_t* windowBegin = nullptr;
  const std::uint8_t* windowEnd = nullptr;
  std::uint64_t bodySize = 0;
  std::uint64_t bodyOffered = 0;  // handed to the library since the last rewind
  bool headersComplete = false;
  bool transferDone = false;
  bool receivePaused = false;
  bool refusedEarly = false;
  std::int32_t running = 0;  // transfers running after the last library step
  std::string statusLine;
  std::string headerBlock;
  std::vector<std::uint8_t> responseBuffer;
  std::size_t readCursor = 0;
  // A transfer failure met while body bytes still wait to be read: raised
  // once they are read, so they reach the receiver (a cut download keeps
  // what arrived and resumes from there).
  std::exception_ptr deferredError;
  // What one of the callbacks below met (a stop request above all): the
  // library only learns that the callback failed and names that a write or
  // read error, so the transfer raises this instead.
  std::exception_ptr callbackError;
  char errorBuffer[CURL_ERROR_SIZE] = {};
  void* tlsSession = nullptr;
  // How the request went out in this transfer (OnRequestOut): how often,
  // whether an answer's head came since it last went out, whether the
  // library opened a connection since then, whether it last went out on a
  // kept connection its server had already closed, and whether it went
  // again for that.
  int requestsOut = 0;
  bool answerSinceOut = false;
  bool newConnectionSinceOut = false;
  bool outOnClosedConnection = false;
  bool sentAgain = false;
  // A GET or a HEAD asks for something and changes nothing at its server:
  // sent twice, it costs a second answer, nothing more.
  bool idempotent = false;
  std::int64_t lastActivity = NowMicroseconds();
  // Arrival-time back channel of dynamic throttling.
  bool backChannelActive = false;
  std::int64_t backChannelStart = 0;
  std::uint64_t backChannelReceived = 0;
  std::string backChannelOutput;
  StringAppender backChannelSink;
  std::unique_ptr<ArrivalTimeWriter> arrivalWriter;
  // Driven by its owner (Start): the whole body, borrowed; the sockets the
  // library waits on with their poll events, and when its timer ends
  // (microseconds on the steady clock, -1: none), as its callbacks tell;
  // whether the head of the final answer is in.
  bool driven = false;
  const std::uint8_t* wholeBodyBegin = nullptr;
  const std::uint8_t* wholeBodyEnd = nullptr;
  std::vector<pollfd> wanted;
  std::int64_t timerAt = -1;
  bool finalHead = false;
  // The head of the last answer, not an interim one, has ended (its empty
  // line came): an answer cut off within its head is no answer.
  bool headEnded = false;
  // When the whole body had been handed to the library (the request gone
  // out), and when the final head came, on the monotonic clock; -1: not yet.
  std::int64_t bodySentAt = -1;
  std::int64_t finalHeadAt = -1;
  // When a started transfer started, and when its connection was made (the
  // library first waited to read from it: while it connects it only waits
  // to write), on the monotonic clock; -1: not one, not yet.
  std::int64_t startedAt = -1;
  std::int64_t connectedAt = -1;

  void ActivityCheck() {
    options.interruptor->Check();
    lastActivity = NowMicroseconds();
  }

  void InactivityCheck() {
    options.interruptor->Check();
    if (options.inactivityTimeout != 0 && NowMicroseconds() - lastActivity > options.inactivityTimeout) {
      throw curl::Error(CURLE_OPERATION_TIMEDOUT, nullptr);
    }
  }

  // Waits for socket activity, at most as long as the library suggests (no
  // wait when it wants to act at once). curl_multi_poll sleeps even when the
  // transfer has no socket yet, so an idle transfer never spins.
  void WaitForTransferActivity() {
    // A transfer that ended in an earlier step only has its result to collect.
    if (running == 0) return;
    const std::int64_t suggested = curl::CurlMultiTimeout(multi.get());
    if (suggested == 0) return;
    const int wait = suggested < 0 || suggested > MaxWaitMilliseconds ? MaxWaitMilliseconds
                                                                       : static_cast<int>(suggested);
    int ready = 0;
    const CURLMcode rc = curl_multi_poll(multi.get(), nullptr, 0, wait, &ready);
    if (rc != CURLM_OK) throw curl::Error::FromMultiCode(rc);
  }

  // The request body: the first bytes are kept in the post buffer so that a
  // new connection can send them again; the rest is handed over in place.
  void ReceiveRange(const std::uint8_t* begin, const std::uint8_t* end) override {
    if (!(begin < end)) return;
    const std::size_t length = static_cast<std::size_t>(end - begin);
    const std::size_t copied = std::min(length, postBufferLimit - writePosition);
    postBuffer.insert(postBuffer.end(), begin, begin + copied);
    writePosition += copied;
    if (copied < length) bodySpilled = true;
    PumpWindow(postBuffer.data() + drained, postBuffer.data() + writePosition);
    drained = writePosition;
    PumpWindow(begin + copied, end);
  }

  void PumpWindow(const std::uint8_t* begin, const std::uint8_t* end) {
    if (!(begin < end)) return;
    windowBegin = begin;
    windowEnd = end;
    while (windowBegin < windowEnd) {
      // A server that refused before the body was through (an early 413 or
      // 401) takes no more of it; the rest is dropped instead of waited on.
      if (refusedEarly) break;
      curl::CurlEasyUnpause(easy.get(), CURLPAUSE_CONT);
      WaitForTransferActivity();
      running = curl::CurlMultiPerform(multi.get());
      if (running != 1) break;  // ended; the rest is dropped
      InactivityCheck();
    }
    windowBegin = windowEnd = nullptr;
  }

  // Only possible while everything given so far lies inside the post buffer,
  // or the whole body is at hand.
  bool Rewind() {
    if (driven) {
      windowBegin = wholeBodyBegin;
      windowEnd = wholeBodyEnd;
      bodyOffered = 0;
      bodySentAt = -1;
      return true;
    }
    if (bodySpilled) return false;
    if (postBufferLimit == 0 && bodySize != 0) return false;
    windowBegin = postBuffer.data();
    windowEnd = postBuffer.data() + writePosition;
    bodyOffered = 0;
    bodySentAt = -1;
    return true;
  }

  // The server asks for arrival times with "x-vlt-sendbackchannel: 1". The
  // records go onto the socket outside the transfer library, which is only
  // sound on a plain connection straight to the server: on TLS they would
  // corrupt the record stream, through a proxy they would reach the proxy.
  bool BackChannelWanted() {
    if (headerBlock.size() <= 23 || headerBlock.find("x-vlt-sendbackchannel: 1") == std::string::npos) return false;
    if (!options.proxyURL.IsEmpty() || socket < 0) return false;
    const char* scheme = nullptr;
    return curl_easy_getinfo(easy.get(), CURLINFO_SCHEME, &scheme) == CURLE_OK && scheme != nullptr &&
           Ascii::EqualIgnoringCase(MakeRef(scheme), MakeRef("http"));
  }

  void SendArrival(std::size_t chunk) {
    arrivalWriter->Arrival(backChannelReceived, static_cast<std::uint32_t>(chunk),
                           static_cast<std::uint64_t>(NowMicroseconds() - backChannelStart));
    backChannelReceived += chunk;
    while (!backChannelOutput.empty()) {
      const ssize_t n = send(socket, backChannelOutput.data(), backChannelOutput.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;  // the rest goes with the next chunk
        throw curl::Error(CURLE_SEND_ERROR, nullptr);
      }
      backChannelOutput.erase(0, static_cast<std::size_t>(n));
    }
  }

  void PumpResponse() {
    InactivityCheck();
    if (receivePaused && Buffered() < ResponseBufferHighWater) {
      receivePaused = false;
      // May hand the held data to the write callback at once.
      curl::CurlEasyUnpause(easy.get(), CURLPAUSE_CONT);
      if (Buffered() != 0) return;
    }
    WaitForTransferActivity();
    running = curl::CurlMultiPerform(multi.get());
    if (running == 1) return;
    CollectEnd();
  }

  // The transfer is over: its failure is raised, or kept until the body
  // bytes that came before it are read.
  void CollectEnd() {
    transferDone = true;
    if (arrivalWriter) {
      arrivalWriter->End();
      arrivalWriter.reset();
    }
    CURLMsg* message = curl::CurlMultiInfoRead(multi.get());
    if (message->msg == CURLMSG_DONE && message->data.result == CURLE_OK && !headEnded) {
      // The library takes a head that the connection's end cut short for a
      // whole answer; it is a failed exchange, whatever its status line said.
      throw curl::Error(CURLE_RECV_ERROR, "the connection ended within the answer's head");
    }
    if (message->msg == CURLMSG_DONE && message->data.result != CURLE_OK) {
      std::exception_ptr failure = callbackError ? std::exchange(callbackError, nullptr)
                                                 : std::make_exception_ptr(curl::Error(message->data.result, errorBuffer));
      if (headersComplete && Buffered() != 0) {
        deferredError = std::move(failure);
        return;
      }
      std::rethrow_exception(failure);
    }
  }

  void WaitForHeaders() {
    while (!transferDone && !headersComplete && !finalHead) PumpResponse();
  }

  std::size_t Buffered() const { return responseBuffer.size() - readCursor; }

  void KeepCallbackError() {
    if (!callbackError) callbackError = std::current_exception();
  }

  // Callbacks. An exception must not cross the library, so each turns it into
  // the answer that fails the transfer.
  static size_t OnRead(char* buffer, size_t size, size_t count, void* data) {
    auto* t = static_cast<Transfer*>(data);
    try {
      t->ActivityCheck();
      const std::size_t available = static_cast<std::size_t>(t->windowEnd - t->windowBegin);
      if (t->windowBegin == nullptr || available == 0) {
        // The whole body is out: end of data, not a pause, or the library
        // would sit paused instead of reading the answer.
        if (t->bodyOffered < t->bodySize) return CURL_READFUNC_PAUSE;
        if (t->bodySentAt < 0) t->bodySentAt = NowMicroseconds();
        return 0;
      }
      const std::size_t n = std::min(available, size * count);
      std::memcpy(buffer, t->windowBegin, n);
      t->windowBegin += n;
      t->bodyOffered += n;
      if (t->bodyOffered >= t->bodySize) t->bodySentAt = NowMicroseconds();
      return n;
    } catch (...) {
      t->KeepCallbackError();
      return CURL_READFUNC_ABORT;
    }
  }

  static int OnSeek(void* data, curl_off_t offset, int origin) {
    auto* t = static_cast<Transfer*>(data);
    return offset == 0 && origin == SEEK_SET && t->Rewind() ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
  }

  static size_t OnHeader(char* buffer, size_t size, size_t count, void* data) {
    auto* t = static_cast<Transfer*>(data);
    const std::size_t n = size * count;
    try {
      t->ActivityCheck();
      if (t->options.persistentSocket && t->tlsSession == nullptr) {
        const curl_tlssessioninfo* info = nullptr;
        const CURLcode rc = curl_easy_getinfo(t->easy.get(), CURLINFO_TLS_SSL_PTR, &info);
        if (rc != CURLE_OK) throw curl::Error(rc, curl_easy_strerror(rc));
        if (info != nullptr && info->backend == CURLSSLBACKEND_OPENSSL) t->tlsSession = info->internals;
      }
      const std::string_view line(buffer, n);
      if (line.substr(0, 5) == "HTTP/") {
        t->headEnded = false;
        t->answerSinceOut = true;
        t->statusLine.assign(line);
        t->headerBlock.clear();
      } else {
        t->headerBlock.append(line);
        // The end of a refusing head (300 and above) before the body was
        // through: the library stops sending then, so the rest of the body
        // must not be waited on. A server that answers 2xx early still reads on.
        if (line == "\r\n" || line == "\n") {
          try {
            const std::uint32_t code = StatusLineCode(MakeRef(t->statusLine));
            t->refusedEarly = code >= 300;
            t->headEnded = code >= 200;
            // The answer a driven transfer's owner waits for: not an
            // interim one, nor one the library follows elsewhere.
            const bool followed = t->options.followRedirects && code >= 300 && code < 400;
            if (t->driven && code >= 200 && !followed) {
              t->finalHead = true;
              t->finalHeadAt = NowMicroseconds();
            }
          } catch (const DebuggableException&) {
          }
        }
      }
      return n;
    } catch (...) {
      t->KeepCallbackError();
      return n + 1;
    }
  }

  static size_t OnWrite(char* buffer, size_t size, size_t count, void* data) {
    auto* t = static_cast<Transfer*>(data);
    const std::size_t n = size * count;
    try {
      t->ActivityCheck();
      // A driven transfer's owner wants the status only.
      if (t->driven) return n;
      if (!t->headersComplete && t->arrivalWriter) t->backChannelActive = t->BackChannelWanted();
      t->headersComplete = true;
      // The library reads on as long as the socket has data; without a limit a
      // fast server would have the whole body buffered here. Above the mark
      // the transfer pauses until the reader has taken what is buffered.
      if (t->Buffered() >= ResponseBufferHighWater) {
        t->receivePaused = true;
        return CURL_WRITEFUNC_PAUSE;
      }
      if (t->backChannelActive) t->SendArrival(n);
      // Drop what was read; the unread rest moves to the front.
      if (t->readCursor == t->responseBuffer.size()) {
        t->responseBuffer.clear();
        t->readCursor = 0;
      } else if (t->readCursor != 0) {
        t->responseBuffer.erase(t->responseBuffer.begin(), t->responseBuffer.begin() + t->readCursor);
        t->readCursor = 0;
      }
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(buffer);
      t->responseBuffer.insert(t->responseBuffer.end(), bytes, bytes + n);
      return n;
    } catch (...) {
      t->KeepCallbackError();
      return 0;
    }
  }

  static int OnSocket(void* data, curl_socket_t socket, curlsocktype) {
    auto* t = static_cast<Transfer*>(data);
    // Every connection sends the body from its first byte; a body that
    // outgrew the post buffer cannot be sent again, so the connection is given up.
    // A connection for the request to go out once more is not even made when
    // it may not go (OnRequestOut).
    if (!t->MayGoAgain() || !t->Rewind()) return CURL_SOCKOPT_ERROR;
    t->socket = socket;
    t->openSockets.push_back({socket, -1});
    t->newConnectionSinceOut = true;
    return CURL_SOCKOPT_OK;
  }

  // The local port of a connection's socket, learnt once, when the first
  // request goes out on it: a kept connection is then found without asking
  // the system again.
  void LearnLocalPorts() {
    for (OpenSocket& open : openSockets) {
      if (open.localPort >= 0) continue;
      sockaddr_storage address{};
      socklen_t length = sizeof address;
      if (getsockname(open.fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) continue;
      if (address.ss_family == AF_INET) open.localPort = ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
      if (address.ss_family == AF_INET6)
        open.localPort = ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    }
  }

  // Whether the server of the kept connection whose local port this is had
  // ended it already: anything to read on it before the request goes out
  // (its TLS close notify, its FIN, a reset) is the server's end. Such a
  // connection looks alive to the library while the close notify is unread,
  // and it sends on it.
  bool KeptConnectionClosed(int localPort) const {
    for (const OpenSocket& open : openSockets) {
      if (open.localPort != localPort) continue;
      pollfd ended{open.fd, POLLIN | POLLRDHUP, 0};
      return ::poll(&ended, 1, 0) > 0 && ended.revents != 0;
    }
    return false;
  }

  // Whether the request may go out (once more) in this transfer. Going out
  // again with no answer since is the library sending it again because the
  // connection it went out on ended without an answer. For a request that
  // changes something at its server that is sound only when the server had
  // closed that connection before the request went out, so that no byte of
  // it can have been taken: then it goes once more, on a new connection.
  // Otherwise the server may have taken it (a registration, an upload), and
  // the failure is reported instead. A GET or a HEAD goes again as the
  // library sends it.
  bool MayGoAgain() {
    if (requestsOut == 0 || answerSinceOut || idempotent) return true;
    if (outOnClosedConnection && !sentAgain) return true;
    if (!callbackError) {
      std::string text =
          "the connection ended without an answer after the request went out; the request is not sent again, as "
          "its server may have taken it";
      if (errorBuffer[0] != '\0') text += std::string(" (") + errorBuffer + ")";
      callbackError = std::make_exception_ptr(curl::Error(CURLE_GOT_NOTHING, text.c_str()));
    }
    return false;
  }

  // The request is about to go out on a connection, new or kept.
  static int OnRequestOut(void* data, char*, char*, int, int localPort) {
    auto* t = static_cast<Transfer*>(data);
    try {
      t->ActivityCheck();
      if (!t->MayGoAgain()) return CURL_PREREQFUNC_ABORT;
      if (t->requestsOut > 0 && !t->answerSinceOut) t->sentAgain = true;
      ++t->requestsOut;
      t->answerSinceOut = false;
      if (t->newConnectionSinceOut) {
        t->LearnLocalPorts();
        t->outOnClosedConnection = false;
      } else {
        t->outOnClosedConnection = t->KeptConnectionClosed(localPort);
      }
      t->newConnectionSinceOut = false;
      return CURL_PREREQFUNC_OK;
    } catch (...) {
      t->KeepCallbackError();
      return CURL_PREREQFUNC_ABORT;
    }
  }

  // What a driven transfer waits for, as the library tells it.
  static int OnMultiSocket(CURL*, curl_socket_t socket, int what, void* data, void*) {
    auto* t = static_cast<Transfer*>(data);
    try {
      const auto found =
          std::find_if(t->wanted.begin(), t->wanted.end(), [socket](const pollfd& p) { return p.fd == socket; });
      if (what == CURL_POLL_REMOVE) {
        if (found != t->wanted.end()) t->wanted.erase(found);
        return 0;
      }
      short events = 0;
      if ((what & CURL_POLL_IN) != 0) events |= POLLIN;
      if ((what & CURL_POLL_IN) != 0 && t->startedAt >= 0 && t->connectedAt < 0) t->connectedAt = NowMicroseconds();
      if ((what & CURL_POLL_OUT) != 0) events |= POLLOUT;
      if (found != t->wanted.end()) {
        found->events = events;
      } else {
        t->wanted.push_back(pollfd{socket, events, 0});
      }
      return 0;
    } catch (...) {
      return -1;
    }
  }

  static int OnMultiTimer(CURLM*, long timeoutMs, void* data) {
    auto* t = static_cast<Transfer*>(data);
    t->timerAt = timeoutMs < 0 ? -1 : NowMicroseconds() + static_cast<std::int64_t>(timeoutMs) * 1000;
    return 0;
  }

  // The library hands every close to this callback: the sockets of refused
  // connects, failed transfers and connections it gives up are closed here;
  // only the one a caller took over (persistentSocket) stays open.
  static int OnCloseSocket(void* data, curl_socket_t socket) {
    auto* t = static_cast<Transfer*>(data);
    std::erase_if(t->openSockets, [socket](const OpenSocket& open) { return open.fd == socket; });
    if (socket == t->keptSocket) return 0;
    if (socket == t->socket) t->socket = -1;
    return ::close(socket);
  }

  // The server's chain once more, against the further trust anchors alone,
  // with the checks of the first attempt (purpose, depth, time, host) but
  // never a partial chain: the chain must end at a self-signed certificate
  // of the anchors. On success the handshake's context takes the verified
  // chain and loses the first attempt's error, so the library and the
  // transfer see a verified server.
  static int VerifyAgainstTrustAnchors(X509_STORE_CTX* context, X509_STORE* anchors) {
    try {
      const X509StoreContextPtr second =
          MakeX509StoreContext(anchors, X509_STORE_CTX_get0_cert(context), X509_STORE_CTX_get0_untrusted(context));
      X509_STORE_CTX_set_default(second.get(), "ssl_server");
      X509_VERIFY_PARAM* parameters = X509_STORE_CTX_get0_param(second.get());
      if (X509_VERIFY_PARAM_set1(parameters, X509_STORE_CTX_get0_param(context)) != 1) return 0;
      X509_VERIFY_PARAM_clear_flags(parameters, X509_V_FLAG_PARTIAL_CHAIN);
      if (X509_verify_cert(second.get()) != 1) return 0;
      STACK_OF(X509)* chain = X509_STORE_CTX_get1_chain(second.get());
      if (chain == nullptr) return 0;
      X509_STORE_CTX_set0_verified_chain(context, chain);
      X509_STORE_CTX_set_error(context, X509_V_OK);
      X509_STORE_CTX_set_error_depth(context, 0);
      X509_STORE_CTX_set_current_cert(context, nullptr);
      return 1;
    } catch (...) {
      return 0;
    }
  }

  // A chain that the TLS library verified (against the usual CA store, else
  // against the further trust anchors), then the caller's hook as an extra
  // condition: a hook can only refuse a server, never accept an unverified one.
  static int OnVerifyCertificate(X509_STORE_CTX* context, void* data) {
    auto* t = static_cast<Transfer*>(data);
    if (t->options.pinnedCertificate != nullptr) {
      X509* presented = X509_STORE_CTX_get0_cert(context);
      const bool same = presented != nullptr && X509_cmp(presented, t->options.pinnedCertificate) == 0;
      X509_STORE_CTX_set_error(context, same ? X509_V_OK : X509_V_ERR_CERT_REJECTED);
      return same ? 1 : 0;
    }
    int ok = X509_verify_cert(context);
    if (ok != 1 && t->options.trustAnchors != nullptr) {
      const int firstError = X509_STORE_CTX_get_error(context);
      ok = VerifyAgainstTrustAnchors(context, t->options.trustAnchors);
      // A refusal reports why the usual store refused the server.
      if (ok != 1) X509_STORE_CTX_set_error(context, firstError);
    }
    if (ok == 1 && t->options.directOCSP) return CheckServerCertificateRevocation(context, t->options);
    if (ok == 1 && t->options.tlsHook != nullptr) {
      bool accepted = false;
      try {
        accepted = t->options.tlsHook(context, t->options.tlsHookData);
      } catch (...) {
        accepted = false;
      }
      if (!accepted) {
        X509_STORE_CTX_set_error(context, X509_V_ERR_CERT_REJECTED);
        ok = 0;
      }
    }
    return ok == 1 ? 1 : 0;
  }

  // The options every request of the sender has. They go on the handle
  // afresh for each request (BeginRequest resets it): the library keeps
  // state of its own in the handle from one request to the next, among it
  // how often it sent a request again because a kept connection had died,
  // which it never clears and past five turns into a failure.
  void SetFixedOptions() {
    CURL* e = easy.get();
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 1L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_READFUNCTION, &Transfer::OnRead);
    curl_easy_setopt(e, CURLOPT_READDATA, this);
    curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &Transfer::OnSeek);
    curl_easy_setopt(e, CURLOPT_SEEKDATA, this);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::OnWrite);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, &Transfer::OnSocket);
    curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, this);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Transfer::OnCloseSocket);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Transfer::OnRequestOut);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, this);
    const std::int64_t connectMs =
        std::clamp<std::int64_t>(options.connectTimeout / 1000, 0, std::numeric_limits<std::int32_t>::max());
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectMs));
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &Transfer::OnTLSContext);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, this);
    curl_easy_setopt(e, CURLOPT_SSLVERSION, 0L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errorBuffer);
    // Larger library buffers than its 16 KiB and 64 KiB defaults: each pump
    // step then moves more bytes per wakeup on fast links.
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 512L * 1024);
    curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024);
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(KeptConnectionMaxIdleSeconds));
    // No proxy from the environment: only the options name one. Without a
    // proxy's own method list, any method it offers; with no user, the
    // process's own identity.
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_PROXYAUTH, static_cast<unsigned long>(0xFFFFFEEFu));
    curl_easy_setopt(e, CURLOPT_PROXYUSERPWD, ":");
  }

  // Whether the server of some kept connection has ended it while it waited
  // for its next request: its end of the connection (a TLS close notify
  // first, or the TCP end, or a reset) is in. Between requests nothing else
  // comes on a connection, so anything to read says so. The library judges
  // a TLS connection with its close notify unread as alive and sends on it.
  bool AnyKeptConnectionEnded() const {
    for (const OpenSocket& open : openSockets) {
      if (open.fd == keptSocket) continue;
      pollfd ended{open.fd, POLLIN | POLLRDHUP, 0};
      if (::poll(&ended, 1, 0) > 0 && ended.revents != 0) return true;
    }
    return false;
  }

  static CURLcode OnTLSContext(CURL*, void* sslContext, void* data) {
    auto* t = static_cast<Transfer*>(data);
    auto* context = static_cast<SSL_CTX*>(sslContext);
    try {
      const HTTPRequestOptions& o = t->options;
      if (o.tlsHook != nullptr || o.directOCSP || o.trustAnchors != nullptr || o.pinnedCertificate != nullptr)
        SSL_CTX_set_cert_verify_callback(context, &OnVerifyCertificate, t);
      if (o.clientCertificate != nullptr && o.clientKey != nullptr) {
        SSL_CTX_use_certificate(context, o.clientCertificate);
        SSL_CTX_use_PrivateKey(context, o.clientKey);
        if (o.clientChainCertificate != nullptr) {
          X509* copy = X509_dup(o.clientChainCertificate);
          if (copy != nullptr && SSL_CTX_add_extra_chain_cert(context, copy) != 1) X509_free(copy);
        }
      }
      if (o.trustedCertificate != nullptr) {
        X509_STORE* store = SSL_CTX_get_cert_store(context);
        // OpenSSL 3 keeps one copy of a certificate added twice.
        X509_STORE_add_cert(store, o.trustedCertificate);
        if (o.strictCertificateChecks) X509_STORE_set_flags(store, X509_V_FLAG_X509_STRICT);
      } else if (o.strictCertificateChecks) {
        X509_STORE_set_flags(SSL_CTX_get_cert_store(context), X509_V_FLAG_X509_STRICT);
      }
      if (o.requireTLS13) {
        SSL_CTX_set_min_proto_version(context, TLS1_3_VERSION);
      } else {
        SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
        if (o.allowLegacyRenegotiation) SSL_CTX_set_options(context, SSL_OP_ALLOW_UNSAFE_LEGACY_RENEGOTIATION);
      }
      SSL_CTX_set_cipher_list(context, "HIGH:!ADH:!AECDH:!kDH:!kECDH:!PSK:!SRP");
      SSL_CTX_set_ciphersuites(context,
                               "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:"
                               "TLS_AES_128_CCM_SHA256:TLS_AES_128_CCM_8_SHA256");
      if (o.persistentSocket) SSL_CTX_set_options(context, SSL_OP_IGNORE_UNEXPECTED_EOF);
      return CURLE_OK;
    } catch (...) {
      return CURLE_FAILED_INIT;
    }
  }
};

HTTPRequestSender::HTTPRequestSender(const HTTPRequestOptions& options)
    : transfer_(std::make_unique<Transfer>(options)) {
  Transfer& t = *transfer_;
  t.easy = curl::CurlEasyInit();
  t.multi = curl::CurlMultiInit();
  const ConfigurationNumber postBufferBytes(2, "HTTPRequestSender", "PostBuffer", "Bytes", 1048576);
  t.postBufferLimit = postBufferBytes.Value();
  t.SetFixedOptions();
  OCSPCache::Instance().SetLifetimeHours();
}

HTTPRequestSender::~HTTPRequestSender() {
  // The easy handle leaves the multi handle before either is released.
  transfer_->added.Release();
  // The multi handle closes its connections as it goes, after the members
  // the driven transfer's callbacks write to: nobody listens any more.
  curl_multi_setopt(transfer_->multi.get(), CURLMOPT_SOCKETFUNCTION, nullptr);
  curl_multi_setopt(transfer_->multi.get(), CURLMOPT_TIMERFUNCTION, nullptr);
}

int HTTPRequestSender::Socket() const { return transfer_->socket; }

int HTTPRequestSender::TakeSocket() {
  transfer_->keptSocket = transfer_->socket;
  return transfer_->keptSocket;
}

void* HTTPRequestSender::TLSSession() const { return transfer_->tlsSession; }

void HTTPRequestSender::BeginRequest(HTTPMethod method, UStringRef<UTF8> url) {
  Transfer& t = *transfer_;
  const HTTPRequestOptions& o = t.options;
  t.ActivityCheck();
  t.headerName.clear();
  t.headerValue.clear();
  t.added.Release();
  // A kept connection its server has ended is never sent on, nor is the
  // request left to the library to send again once it meets the end: every
  // kept connection goes (a sender keeps the one to its server, rarely
  // more), and the request goes on a new one.
  if (t.AnyKeptConnectionEnded()) t.multi = curl::CurlMultiInit();
  curl_easy_reset(t.easy.get());
  t.SetFixedOptions();
  t.headers.Reset();
  t.writePosition = t.drained = 0;
  t.postBuffer.clear();
  t.bodySpilled = false;
  t.windowBegin = t.windowEnd = nullptr;
  t.headersComplete = t.transferDone = false;
  t.receivePaused = false;
  t.refusedEarly = false;
  t.addContentType = true;
  t.statusLine.clear();
  t.headerBlock.clear();
  t.bodySize = 0;
  t.bodyOffered = 0;
  t.bodySentAt = -1;
  t.finalHeadAt = -1;
  t.startedAt = -1;
  t.connectedAt = -1;
  t.responseBuffer.clear();
  t.readCursor = 0;
  t.deferredError = nullptr;
  t.callbackError = nullptr;
  t.errorBuffer[0] = '\0';
  t.driven = false;
  t.wholeBodyBegin = t.wholeBodyEnd = nullptr;
  t.finalHead = false;
  t.headEnded = false;
  t.requestsOut = 0;
  t.answerSinceOut = false;
  t.newConnectionSinceOut = false;
  t.outOnClosedConnection = false;
  t.sentAgain = false;
  t.idempotent = method == HTTPMethod::Get || method == HTTPMethod::Head;

  CURL* e = t.easy.get();
  // The handle was reset above: nothing of an earlier request (credentials,
  // a range, a proxy) goes out with this one.

  const std::string urlText(AsStringView(url));
  std::string base;
  std::string_view target;
  if (SplitRequestTarget(urlText, o, method, base, target)) {
    const std::string targetText(target);
    curl_easy_setopt(e, CURLOPT_URL, base.c_str());
    curl_easy_setopt(e, CURLOPT_REQUEST_TARGET, targetText.c_str());
  } else {
    curl_easy_setopt(e, CURLOPT_URL, urlText.c_str());
    curl_easy_setopt(e, CURLOPT_REQUEST_TARGET, nullptr);
  }
  // This is an HTTP client: a URL (or a redirect) in any other of the
  // library's schemes (gopher, dict, file, ...) would write bytes of the
  // URL's choosing to any port, or read local files.
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, nullptr);
  curl_easy_setopt(e, CURLOPT_UPLOAD, 0L);
  t.method = method;
  switch (method) {
    case HTTPMethod::Get:
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
      break;
    case HTTPMethod::Post:
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      break;
    case HTTPMethod::Put:
      curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
      break;
    case HTTPMethod::Head:
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
      break;
    case HTTPMethod::Delete:
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "DELETE");
      break;
    case HTTPMethod::Connect:
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "CONNECT");
      break;
    case HTTPMethod::Trace:
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "TRACE");
      break;
    case HTTPMethod::Options:
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "OPTIONS");
      break;
  }
  curl_easy_setopt(e, CURLOPT_USERAGENT, LocalText(o.userAgent.Ref()).c_str());
  if (!o.userName.IsEmpty()) curl_easy_setopt(e, CURLOPT_USERNAME, std::string(AsStringView(o.userName.Ref())).c_str());
  if (!o.password.IsEmpty()) curl_easy_setopt(e, CURLOPT_PASSWORD, std::string(AsStringView(o.password.Ref())).c_str());

  if (!o.proxyURL.IsEmpty()) {
    curl_easy_setopt(e, CURLOPT_PROXY, std::string(AsStringView(o.proxyURL.Ref())).c_str());
    if (!o.noProxy.IsEmpty()) curl_easy_setopt(e, CURLOPT_NOPROXY, std::string(AsStringView(o.noProxy.Ref())).c_str());
    if (o.proxyTunnel) curl_easy_setopt(e, CURLOPT_HTTPPROXYTUNNEL, 1L);
    const bool fips = EVP_default_properties_is_fips_enabled(nullptr) == 1;
    curl_easy_setopt(e, CURLOPT_PROXYAUTH,
                     static_cast<unsigned long>(ProxyAuthenticationFlags(o.proxyAuthMethods.Ref(), fips)));
  }
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, o.followRedirects ? 1L : 0L);
  if (o.followRedirects) curl_easy_setopt(e, CURLOPT_MAXREDIRS, 20L);

  // A CA file is used only when it is a regular, non-empty file (through a
  // link too); otherwise the transfer has none.
  bool caSet = false;
  if (o.caFile && !o.caFile->IsEmpty()) {
    const LocalPathString path = o.caFile->ToPathString();
    struct stat status;
    if (stat(path.CStr(), &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0) {
      curl_easy_setopt(e, CURLOPT_CAINFO, path.CStr());
      caSet = true;
    }
  }
  if (!caSet) curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
  // A pin is never turned off with the peer check.
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, o.verifyPeer || o.pinnedCertificate != nullptr ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, o.verifyHost && o.pinnedCertificate == nullptr ? 2L : 0L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYSTATUS, o.checkRevocation && !o.directOCSP ? 1L : 0L);

  if (!o.keepAlive && !o.proxyURL.IsEmpty()) curl::CurlSlistAppend(t.headers, "Connection: close");
  // Never wait for a 100 Continue.
  curl::CurlSlistAppend(t.headers, "Expect:");
}

DataReceiver& HTTPRequestSender::Header(UStringRef<UTF8> name) {
  Transfer& t = *transfer_;
  t.ActivityCheck();
  t.headerName.assign(AsStringView(name));
  t.headerValue.clear();
  return t.valueCollector;
}

void HTTPRequestSender::EndHeader() {
  Transfer& t = *transfer_;
  t.ActivityCheck();
  // A value of several lines is folded: each line end becomes CR LF and a
  // tab, so no line of it can pass for a header of its own. Trailing line
  // ends are dropped.
  std::string value;
  std::string_view raw = t.headerValue;
  while (!raw.empty() && (raw.back() == '\r' || raw.back() == '\n')) raw.remove_suffix(1);
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '\r' || c == '\n') {
      if (c == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
      value += "\r\n\t";
    } else if (c != '\0') {
      value += c;
    }
  }
  const UStringRef<UTF8> name = MakeRef(t.headerName);
  if (Ascii::EqualIgnoringCase(name, MakeRef("Accept-Encoding"))) {
    curl_easy_setopt(t.easy.get(), CURLOPT_ACCEPT_ENCODING, value.c_str());
    return;
  }
  if (Ascii::EqualIgnoringCase(name, MakeRef("Content-Type"))) t.addContentType = false;
  curl::CurlSlistAppend(t.headers, (t.headerName + ": " + value).c_str());
}

DataReceiver& HTTPRequestSender::Body(std::uint64_t size) {
  return BodyOfType(size, MakeRef("application/octet-stream"));
}

DataReceiver& HTTPRequestSender::BodyOfType(std::uint64_t size, UStringRef<UTF8> contentType) {
  Transfer& t = *transfer_;
  const HTTPRequestOptions& o = t.options;
  t.ActivityCheck();
  t.bodySize = size;
  CURL* e = t.easy.get();
  if ((t.method == HTTPMethod::Post || t.method == HTTPMethod::Put) && size != 0 && t.addContentType) {
    curl::CurlSlistAppend(t.headers, ("Content-Type: " + LocalText(contentType)).c_str());
  } else if (t.method == HTTPMethod::Post && t.addContentType) {
    // The library would announce a form body of its own otherwise.
    curl::CurlSlistAppend(t.headers, "Content-Type:");
  }
  if (!o.range.IsEmpty()) curl_easy_setopt(e, CURLOPT_RANGE, LocalText(o.range.Ref()).c_str());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headers.Get());
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
  curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
  if (o.signalSetting) curl_easy_setopt(e, CURLOPT_NOSIGNAL, static_cast<long>(*o.signalSetting));
  t.added = curl::CurlMultiAddHandle(t.multi.get(), e);
  t.running = 1;
  t.arrivalWriter.reset();
  t.backChannelActive = false;
  if (o.dynamicThrottle.enabled) {
    t.backChannelOutput.clear();
    t.backChannelReceived = 0;
    t.backChannelStart = NowMicroseconds();
    t.backChannelSink.SetTarget(&t.backChannelOutput);
    t.arrivalWriter = std::make_unique<ArrivalTimeWriter>(t.backChannelSink);
    t.arrivalWriter->Begin();
  }
  t.progress.Bind(t, *o.progressReceiver, size);
  return t.progress;
}

std::int64_t HTTPRequestSender::AnswerTook() const {
  // The library's own start-of-transfer time is no answer time for a POST
  // (it is taken as the body starts out), so the sender keeps its own.
  if (!transfer_ || transfer_->bodySentAt < 0 || transfer_->finalHeadAt < 0) return -1;
  return std::max<std::int64_t>(transfer_->finalHeadAt - transfer_->bodySentAt, 0);
}

std::int64_t HTTPRequestSender::SinceRequestWentOut() const {
  if (!transfer_ || transfer_->bodySentAt < 0) return -1;
  return std::max<std::int64_t>(NowMicroseconds() - transfer_->bodySentAt, 0);
}

std::int64_t HTTPRequestSender::ConnectTook() const {
  if (!transfer_ || transfer_->connectedAt < 0) return -1;
  return transfer_->connectedAt - transfer_->startedAt;
}

std::int64_t HTTPRequestSender::ConnectionStood() const {
  if (!transfer_ || transfer_->connectedAt < 0) return -1;
  return std::max<std::int64_t>(NowMicroseconds() - transfer_->connectedAt, 0);
}

std::uint32_t HTTPRequestSender::StatusCode() {
  transfer_->WaitForHeaders();
  return StatusLineCode(MakeRef(transfer_->statusLine));
}

UStringRef<UTF8> HTTPRequestSender::ReasonPhrase() {
  transfer_->WaitForHeaders();
  return StatusLineReason(MakeRef(transfer_->statusLine));
}

UStringRef<UTF8> HTTPRequestSender::HeaderBlock() {
  transfer_->WaitForHeaders();
  return MakeRef(transfer_->headerBlock);
}

bool HTTPRequestSender::AtEnd() {
  return !transfer_->deferredError && transfer_->transferDone && transfer_->Buffered() == 0;
}

void HTTPRequestSender::Read(ByteCursor& cursor) {
  Transfer& t = *transfer_;
  if (t.deferredError && t.Buffered() == 0) std::rethrow_exception(std::exchange(t.deferredError, nullptr));
  auto copy = [&] {
    const std::size_t n = std::min<std::size_t>(t.Buffered(), cursor.Remaining());
    std::memcpy(cursor.current, t.responseBuffer.data() + t.readCursor, n);
    cursor.current += n;
    t.readCursor += n;
  };
  std::uint8_t* const start = cursor.current;
  copy();
  try {
    while (!t.transferDone && !cursor.IsFull()) {
      while (t.Buffered() == 0 && !t.transferDone) t.PumpResponse();
      copy();
    }
  } catch (const StopRequest&) {
    throw;
  } catch (...) {
    // The bytes already in the cursor go to the caller first.
    if (cursor.current == start) throw;
    t.deferredError = std::current_exception();
  }
}

void HTTPRequestSender::Start(HTTPMethod method, UStringRef<UTF8> url, const HTTPRequestHeaders& headers,
                              const std::uint8_t* bodyBegin, const std::uint8_t* bodyEnd) {
  Transfer& t = *transfer_;
  BeginRequest(method, url);
  AddRequestHeaders(*this, headers);
  const HTTPRequestOptions& o = t.options;
  AddDownloadThrottleHeaders(*this, o.limitBytesPerSecond, o.throttleGroup.Ref(), o.dynamicThrottle);
  t.driven = true;
  t.wholeBodyBegin = bodyBegin;
  t.wholeBodyEnd = bodyEnd;
  t.wanted.clear();
  t.timerAt = -1;
  CURLM* m = t.multi.get();
  curl_multi_setopt(m, CURLMOPT_SOCKETFUNCTION, &Transfer::OnMultiSocket);
  curl_multi_setopt(m, CURLMOPT_SOCKETDATA, &t);
  curl_multi_setopt(m, CURLMOPT_TIMERFUNCTION, &Transfer::OnMultiTimer);
  curl_multi_setopt(m, CURLMOPT_TIMERDATA, &t);
  // A proxy's answer to CONNECT is no answer of the server's.
  curl_easy_setopt(t.easy.get(), CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  (void)Body(bodyBegin < bodyEnd ? static_cast<std::uint64_t>(bodyEnd - bodyBegin) : 0);
  t.windowBegin = bodyBegin;
  t.windowEnd = bodyEnd;
  // The first step goes at once: it opens the connection.
  t.timerAt = NowMicroseconds();
  t.startedAt = t.timerAt;
}

bool HTTPRequestSender::Step(std::span<const pollfd> ready) {
  Transfer& t = *transfer_;
  if (t.finalHead || t.transferDone) return true;
  t.options.interruptor->Check();
  for (const pollfd& p : ready) {
    if (p.revents == 0 || t.running == 0) continue;
    const bool waited = std::any_of(t.wanted.begin(), t.wanted.end(), [&](const pollfd& w) { return w.fd == p.fd; });
    if (!waited) continue;
    int events = 0;
    if ((p.revents & (POLLIN | POLLHUP)) != 0) events |= CURL_CSELECT_IN;
    if ((p.revents & POLLOUT) != 0) events |= CURL_CSELECT_OUT;
    if ((p.revents & (POLLERR | POLLNVAL)) != 0) events |= CURL_CSELECT_ERR;
    t.running = curl::CurlMultiSocketAction(t.multi.get(), p.fd, events);
  }
  if (t.running != 0 && t.timerAt >= 0 && NowMicroseconds() >= t.timerAt) {
    // The library's timers do not repeat: it sets the next one as it acts.
    t.timerAt = -1;
    t.running = curl::CurlMultiSocketAction(t.multi.get(), CURL_SOCKET_TIMEOUT, 0);
  }
  // Once the final head is in, the owner has its answer: the body is not
  // read, so a transfer that then ends short (the server closed or reset
  // the connection behind the head) is no failure of the exchange.
  if (t.running == 0 && !t.transferDone && !t.finalHead) t.CollectEnd();
  if (t.finalHead || t.transferDone) return true;
  // Judged only once what the sockets hold has been taken: bytes that came
  // while the carrier's thread could not run (a busy machine) are the
  // server's activity, and its answer waiting there is no silence.
  t.InactivityCheck();
  return false;
}

void HTTPRequestSender::WaitingFor(std::vector<pollfd>& sockets) const {
  sockets.insert(sockets.end(), transfer_->wanted.begin(), transfer_->wanted.end());
}

std::int64_t HTTPRequestSender::NextStepWithin() const {
  const Transfer& t = *transfer_;
  if (t.finalHead || t.transferDone) return 0;
  const std::int64_t now = NowMicroseconds();
  std::int64_t within = std::numeric_limits<std::int64_t>::max();
  if (t.timerAt >= 0) within = std::max<std::int64_t>(0, t.timerAt - now);
  // Just past the inactivity limit, when the check fails the transfer.
  if (t.options.inactivityTimeout != 0)
    within = std::min(within, std::max<std::int64_t>(0, t.lastActivity + t.options.inactivityTimeout - now) + 1000);
  return within;
}

void HTTPRequestSender::Perform(HTTPMethod method, UStringRef<UTF8> url, const HTTPRequestHeaders& headers,
                                DataReader& body, std::uint64_t bodyLength, HTTPResponseReceiver& receiver) {
  BeginRequest(method, url);
  AddRequestHeaders(*this, headers);
  const HTTPRequestOptions& o = transfer_->options;
  AddDownloadThrottleHeaders(*this, o.limitBytesPerSecond, o.throttleGroup.Ref(), o.dynamicThrottle);
  CopyData(body, Body(bodyLength));
  EndRequest();
  DeliverTo(receiver);
}
