#include "http/server/ReadingHTTPConnection.h"

#include <algorithm>
#include <cstring>

#include "foundation/errors/LogSeam.h"
#include "platform/net/HTTPServerConfiguration.h"

namespace {

struct MethodName {
  const char* text;
  HTTPMethod method;
};

// The methods the relay serves, in the order they are tried.
constexpr MethodName AcceptedMethods[] = {
    {"GET", HTTPMethod::Get},       {"POST", HTTPMethod::Post},       {"PUT", HTTPMethod::Put},
    {"DELETE", HTTPMethod::Delete}, {"CONNECT", HTTPMethod::Connect},
};

bool IsTrimmed(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

// The longest Content-Length taken: 19 digits always fit in 64 bits.
constexpr std::size_t MaxLengthDigits = 19;

UStringRef<UTF8> Ref(const std::string& s, std::size_t from, std::size_t to) {
  auto* b = reinterpret_cast<const std::uint8_t*>(s.data());
  return UStringRef<UTF8>(b + from, b + to);
}

// Marks the parser done when an exception leaves a parse step.
class DoneOnThrow {
 public:
  explicit DoneOnThrow(bool& done) : done_(done), exceptions_(std::uncaught_exceptions()) {}
  ~DoneOnThrow() {
    if (std::uncaught_exceptions() > exceptions_) done_ = true;
  }

 private:
  bool& done_;
  int exceptions_;
};

}  // namespace

ReadingHTTPConnection::ReadingHTTPConnection(Socket&& socket, const HTTPServerConfiguration& configuration,
                                             std::int64_t now, const std::uint8_t* first, const std::uint8_t* last)
    : configuration_(configuration),
      request_(std::make_shared<HTTPRequestParameters>(std::move(socket))),
      lines_(*this),
      lastActivity_(now),
      requestStart_(now),
      headStart_(now) {
  lines_.Begin();
  const std::uint64_t have = first < last ? static_cast<std::uint64_t>(last - first) : 0;
  const std::uint64_t n = std::min<std::uint64_t>(have, HTTPRequestParameters::ReceiveBufferSize);
  std::uint8_t* buffer = request_->buffer.data();
  if (n) std::memcpy(buffer, first, n);
  unparsedBegin_ = buffer;
  unparsedEnd_ = buffer + n;
}

void ReadingHTTPConnection::ParseUnparsedBytes() {
  // The window was copied to the start of the buffer, where every chunk lies.
  const std::uint64_t n = static_cast<std::uint64_t>(unparsedEnd_ - unparsedBegin_);
  unparsedBegin_ = unparsedEnd_ = nullptr;
  if (n) FeedChunk(n);
}

void ReadingHTTPConnection::ReadFromSocket(std::int64_t now) {
  DoneOnThrow guard(done_);
  lastActivity_ = now;
  Socket& socket = request_->socket;
  std::uint64_t n;
  do {
    ByteCursor cursor(request_->buffer.data(), request_->buffer.data() + request_->buffer.size());
    n = socket.Read(cursor);
    if (n) FeedChunk(n);
  } while (!done_ && n != 0 && socket.HasPendingTLSData());
}

std::uint64_t ReadingHTTPConnection::Feed(const std::uint8_t* first, const std::uint8_t* last, std::int64_t now) {
  std::uint64_t taken = 0;
  if (done_) return 0;
  lastActivity_ = now;
  while (first < last && !done_) {
    const std::uint64_t n =
        std::min<std::uint64_t>(static_cast<std::uint64_t>(last - first), HTTPRequestParameters::ReceiveBufferSize);
    std::memcpy(request_->buffer.data(), first, n);
    first += n;
    taken += n;
    FeedChunk(n);
  }
  return taken;
}

void ReadingHTTPConnection::FeedChunk(std::uint64_t size) {
  if (done_) return;
  DoneOnThrow guard(done_);
  if (!headStarted_ && size > 0) {
    headStarted_ = true;
    if (!headClockRunning_) {
      headClockRunning_ = true;
      headStart_ = lastActivity_;
    }
  }
  std::uint8_t* buffer = request_->buffer.data();
  lines_.ReceiveRange(buffer, buffer + size);
  if (complete_) {
    // The empty line ended inside this chunk: what follows it stays in the
    // buffer as the first body bytes.
    request_->bodyBegin = request_->bodyRead = buffer + (bodyOffset_ - fedBefore_);
    request_->bodyEnd = buffer + size;
  } else {
    fedBefore_ += size;
  }
}

void ReadingHTTPConnection::MarkKeptAlive() {
  keptAlive_ = true;
  // Waiting for the next request is the client's right between requests
  // (bounded by the read time-out); the head's time starts when it begins.
  if (!headStarted_) headClockRunning_ = false;
}

void ReadingHTTPConnection::CheckReadTimeOut(std::int64_t now) {
  if (done_) return;
  // The read time-out starts again with every byte, so a client that sends
  // one byte now and then would hold the connection for ever: the head as a
  // whole gets its own deadline. On a new connection it counts from the
  // accept, as bytes of a TLS handshake reach the socket but not the parser.
  const bool headTooSlow = headClockRunning_ && now - headStart_ > configuration_.RequestHeadTimeOut;
  if (now - lastActivity_ > configuration_.ReadTimeOut || headTooSlow) {
    if (IsLogCategoryEnabled("debug")) {
      const auto address = request_->clientAddress.ToText();
      LogMessage(MakeRef("debug")) << "Closing HTTP connection on " << address.View();
    }
    done_ = true;
  }
}

void ReadingHTTPConnection::LineText(const std::uint8_t* begin, const std::uint8_t* end) {
  if (done_) return;
  const std::uint64_t n = static_cast<std::uint64_t>(end - begin);
  if (line_.size() + n > configuration_.MaxRequestLineLength) throw HTTPRequestError(414);
  line_.append(reinterpret_cast<const char*>(begin), n);
}

void ReadingHTTPConnection::LineEnd(std::uint64_t /*start*/, std::uint64_t end) {
  if (done_) return;
  if (!line_.empty()) {
    if (requestLineSeen_) {
      HeaderLine();
    } else {
      ParseRequestLine();
    }
    line_.clear();
    return;
  }
  // The empty line ends the head. With nothing pending (no header line at
  // all) the add refuses the request.
  AddPendingHeader();
  done_ = true;
  if (end > 0xFFFFFFFFull) throw RequiredValueWouldOverflow();
  CheckBodyFraming();
  bodyOffset_ = end;
  complete_ = true;
}

void ReadingHTTPConnection::CheckBodyFraming() {
  // Where the body ends must be read the same way by every hop in front of
  // the relay, or bytes one of them takes for body are a request for the
  // other. The relay frames a request body by Content-Length alone; a
  // transfer coding it does not decode would leave the body on the
  // connection, to be read as the next request.
  if (request_->headers.Has(MakeRef("Transfer-Encoding"))) throw HTTPRequestError(501);
  const HTTPHeaderMap::ValueList* lengths = request_->headers.Find(MakeRef("Content-Length"));
  if (lengths == nullptr) return;
  // Repeated fields or a list ("5, 5") are refused, whether or not the
  // values agree: a single decimal number only.
  if (lengths->size() != 1) throw HTTPRequestError(400);
  const std::string_view text = AsStringView(lengths->front().Ref());
  if (text.empty() || text.size() > MaxLengthDigits ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    throw HTTPRequestError(400);
  }
}

void ReadingHTTPConnection::ParseRequestLine() {
  // A refused line is kept as it came: the server tells what it refused.
  const auto refuse = [this](std::int32_t status) {
    request_->refusedLine = line_;
    return HTTPRequestError(status);
  };
  const std::size_t firstSpace = line_.find(' ');
  if (firstSpace == std::string::npos) throw refuse(400);
  const std::string_view methodText(line_.data(), firstSpace);
  bool known = false;
  for (const MethodName& m : AcceptedMethods) {
    if (methodText == m.text) {
      request_->method = m.method;
      known = true;
      break;
    }
  }
  if (!known) throw refuse(501);
  const std::size_t secondSpace = line_.find(' ', firstSpace + 1);
  if (secondSpace == std::string::npos) throw refuse(400);
  request_->url = CopiedUString<UTF8>(Ref(line_, firstSpace + 1, secondSpace));
  requestLineSeen_ = true;
}

void ReadingHTTPConnection::HeaderLine() {
  if (line_[0] == ' ' || line_[0] == '\t') {
    // A folded continuation keeps its leading blanks inside the value.
    pending_ += line_;
    if (pending_.capacity() > HTTPHeaderSizeLimit()) throw ExceptionPL(MakeRef(HTTPHeaderLimitMessage));
    return;
  }
  if (!pending_.empty()) AddPendingHeader();
  // The line is cleared once taken (LineEnd): its text moves over instead of
  // being copied, and the two strings keep each other's room.
  pending_.swap(line_);
}

void ReadingHTTPConnection::AddPendingHeader() {
  const std::size_t colon = pending_.find(':');
  if (colon == std::string::npos || colon == 0) throw HTTPRequestError(400);
  std::size_t from = colon + 1;
  std::size_t to = pending_.size();
  while (from < to && IsTrimmed(pending_[from])) ++from;
  while (to > from && IsTrimmed(pending_[to - 1])) --to;
  request_->headers.Add(Ref(pending_, 0, colon), Ref(pending_, from, to));
}

void ReadingHTTPConnection::Reclaim(const FairShareLimit& /*limit*/) noexcept {
  if (reclaimedList_ == nullptr) return;
  nextReclaimed_ = *reclaimedList_;
  *reclaimedList_ = this;
}
