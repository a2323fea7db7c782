#include "http/client/HTTPExchange.h"

#include <string_view>
#include <vector>

#include "http/client/HTTPRequestOptions.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && (IsBlank(s.back()) || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

}  // namespace

void AddRequestHeaders(HTTPRequestReceiver& request, const HTTPRequestHeaders& headers) {
  for (const auto& [name, value] : headers) {
    DataReceiver& v = request.Header(MakeRef(name));
    v.ReceiveAll(value);
    request.EndHeader();
  }
}

void AddDownloadThrottleHeaders(HTTPRequestReceiver& request, std::uint64_t limitBytesPerSecond,
                                UStringRef<UTF8> throttleGroup, const DynamicThrottleSettings& dynamic) {
  HTTPRequestHeaders headers;
  if (limitBytesPerSecond != 0) headers.emplace_back("x-vlt-download-bytespersecond", std::to_string(limitBytesPerSecond));
  if (!throttleGroup.IsEmpty()) headers.emplace_back("x-vlt-download-throttlegroup", std::string(AsStringView(throttleGroup)));
  if (dynamic.enabled) {
    headers.emplace_back("x-vlt-dynamic-enabled", "1");
    headers.emplace_back("x-vlt-dynamic-maxbytespersecond", std::to_string(dynamic.maxBytesPerSecond));
    headers.emplace_back("x-vlt-dynamic-minbytespersecond", std::to_string(dynamic.minBytesPerSecond));
    headers.emplace_back("x-vlt-dynamic-percentage", std::to_string(dynamic.percentage));
  }
  AddRequestHeaders(request, headers);
}

std::uint32_t ParseStatusCode(UStringRef<UTF8> statusLine) {
  const std::string_view line = AsStringView(statusLine);
  if (line.size() <= 4 || line.substr(0, 5) != "HTTP/") throw NoHTTPStatusCode();
  std::size_t i = line.find_first_of(" \t");
  if (i == std::string_view::npos) throw NoHTTPStatusCode();
  while (i < line.size() && IsBlank(line[i])) ++i;
  std::uint64_t code = 0;
  std::size_t digits = 0;
  for (; i < line.size() && line[i] >= '0' && line[i] <= '9' && digits < 10; ++i, ++digits) {
    code = code * 10 + static_cast<std::uint64_t>(line[i] - '0');
  }
  if (digits == 0 || code > 0xFFFFFFFFu) throw NoHTTPStatusCode();
  return static_cast<std::uint32_t>(code);
}

UStringRef<UTF8> ParseReasonPhrase(UStringRef<UTF8> statusLine) {
  const std::string_view line = AsStringView(statusLine);
  std::size_t i = line.find_first_of(" \t");
  if (i == std::string_view::npos) return UStringRef<UTF8>();
  while (i < line.size() && IsBlank(line[i])) ++i;
  while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
  while (i < line.size() && IsBlank(line[i])) ++i;
  return MakeRef(Trim(line.substr(i)));
}

void ReceiveHeaderBlock(HTTPResponseReceiver& receiver, UStringRef<UTF8> block) {
  std::string_view rest = AsStringView(block);
  std::string name, value;
  bool pending = false;
  auto flush = [&] {
    if (pending) receiver.Header(MakeRef(name), MakeRef(value));
    pending = false;
  };
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    if (IsBlank(line.front())) {
      if (!pending) throw HTTPResponseHeaderError(MakeRef("Response header continues no header"));
      value += ' ';
      value += Trim(line);
      continue;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      throw HTTPResponseHeaderError(MakeRef("Response header line without a name and a colon"));
    }
    flush();
    name.assign(Trim(line.substr(0, colon)));
    value.assign(Trim(line.substr(colon + 1)));
    pending = true;
  }
  flush();
}

void HTTPResponseReader::DeliverTo(HTTPResponseReceiver& receiver) {
  const UStringRef<UTF8> reason = ReasonPhrase();
  receiver.Status(StatusCode(), reason);
  ReceiveHeaderBlock(receiver, HeaderBlock());
  // Begin, the body in large pieces, End (CopyData's 4 KiB steps would cost
  // a pump step each on a fast download).
  DataReader& body = BodyReader();
  DataReceiver& sink = receiver.EndOfHeaders();
  std::vector<std::uint8_t> buffer(256 * 1024);
  sink.Begin();
  while (body.HasData()) {
    ByteCursor cursor(buffer.data(), buffer.data() + buffer.size());
    body.Read(cursor);
    sink.ReceiveRange(buffer.data(), cursor.current);
  }
  sink.End();
  receiver.End();
}
