#include "http/server/HeaderBlockParsing.h"

#include <cstdio>

#include <boost/system/system_error.hpp>

#include "foundation/numbers/Numerals.h"
#include "http/server/HTTPResponseWriter.h"

namespace {

constinit const vx::HttpRequestParseCategory g_category;

const char* KnownMessage(int code) noexcept {
  switch (code) {
    case vx::HttpParseOk: return "ok";
    case vx::HttpParseIncomplete: return "incomplete";
    case vx::HttpParseUnsupported: return "unsupported";
    case vx::HttpParseSyntax: return "syntax";
    case vx::HttpParseHeaderLimitReached: return "header limit reached";
    default: return nullptr;
  }
}

[[noreturn]] void Fail(int code) {
  throw boost::system::system_error(boost::system::error_code(code, g_category));
}

// RFC 7230 token characters.
bool IsNameCharacter(std::uint8_t c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

bool IsValueCharacter(std::uint8_t c) { return c >= 0x21 && c <= 0xFE; }
bool IsBlank(std::uint8_t c) { return c == ' ' || c == '\t'; }

template <class Deliver>
void ParseBlock(const std::uint8_t* p, const std::uint8_t* last, Deliver&& deliver) {
  while (p < last) {
    if (last - p >= 2 && *p == '\r') {
      if (p[1] == '\n') return;  // the empty line ends the block
      ++p;
      continue;
    }
    const std::uint8_t* nameBegin = p;
    while (p < last && IsNameCharacter(*p)) ++p;
    if (p == last) Fail(vx::HttpParseIncomplete);
    if (p == nameBegin) Fail(vx::HttpParseSyntax);
    const std::uint8_t* nameEnd = p;
    if (*p != ':') Fail(vx::HttpParseSyntax);
    ++p;
    if (p == last) Fail(vx::HttpParseIncomplete);
    while (p < last && IsBlank(*p)) ++p;
    if (p == last) Fail(vx::HttpParseIncomplete);
    const std::uint8_t* valueBegin = p;
    if (!IsValueCharacter(*p)) {
      // Nothing on this line: the value continues on the next one, starting
      // with this line's CR LF and the next line's first byte as it is.
      if (last - p < 2) Fail(vx::HttpParseIncomplete);
      if (p[0] != '\r' || p[1] != '\n') Fail(vx::HttpParseSyntax);
      p += 2;
      if (p == last) Fail(vx::HttpParseIncomplete);
      ++p;
    }
    while (p < last && (IsValueCharacter(*p) || IsBlank(*p))) ++p;
    if (last - p < 2) Fail(vx::HttpParseIncomplete);
    if (p[0] != '\r' || p[1] != '\n') Fail(vx::HttpParseSyntax);
    const std::uint8_t* valueEnd = p;
    while (valueEnd > valueBegin && IsBlank(valueEnd[-1])) --valueEnd;
    deliver(UStringRef<UTF8>(nameBegin, nameEnd), UStringRef<UTF8>(valueBegin, valueEnd));
    p += 2;
  }
}

bool HasHTTPPrefix(UStringRef<UTF8> line) {
  static constexpr char Prefix[] = "http/";
  if (line.Length() <= 4) return false;
  for (int i = 0; i < 5; ++i) {
    std::uint8_t c = line[i];
    if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
    if (c != static_cast<std::uint8_t>(Prefix[i])) return false;
  }
  return true;
}

// The position of the code: past the first blank run after the protocol.
std::uint64_t CodeStart(UStringRef<UTF8> line) {
  std::uint64_t i = 5;
  const std::uint64_t n = line.Length();
  while (i < n && !IsBlank(line[i])) ++i;
  while (i < n && IsBlank(line[i])) ++i;
  return i;
}

}  // namespace

std::string vx::HttpRequestParseCategory::message(int code) const {
  if (const char* known = KnownMessage(code)) return known;
  return "Unknown error " + std::to_string(code);
}

const char* vx::HttpRequestParseCategory::message(int code, char* buffer, std::size_t length) const noexcept {
  if (const char* known = KnownMessage(code)) return known;
  if (buffer == nullptr || length == 0) return "Unknown error";
  std::snprintf(buffer, length, "Unknown error %d", code);
  return buffer;
}

const vx::HttpRequestParseCategory& HttpRequestParseCategory() noexcept { return g_category; }

void ParseHeaderBlockInto(HTTPResponseReceiver& receiver, const std::uint8_t* first, const std::uint8_t* last) {
  ParseBlock(first, last, [&](UStringRef<UTF8> name, UStringRef<UTF8> value) { receiver.Header(name, value); });
}

HTTPHeaderMap ParseHeaderBlockToMap(const std::uint8_t* first, const std::uint8_t* last) {
  HTTPHeaderMap map;
  ParseBlock(first, last, [&](UStringRef<UTF8> name, UStringRef<UTF8> value) { map.Add(name, value); });
  return map;
}

std::uint32_t StatusLineCode(UStringRef<UTF8> line) {
  if (!HasHTTPPrefix(line)) throw NoHTTPStatusCode();
  std::uint64_t i = CodeStart(line);
  const std::uint64_t start = i;
  while (i < line.Length() && line[i] >= '0' && line[i] <= '9') ++i;
  return NumeralToUInt32(line.Slice(start, i));
}

UStringRef<UTF8> StatusLineReason(UStringRef<UTF8> line) noexcept {
  if (!HasHTTPPrefix(line)) return UStringRef<UTF8>();
  const std::uint64_t n = line.Length();
  std::uint64_t i = CodeStart(line);
  while (i < n && line[i] >= '0' && line[i] <= '9') ++i;
  while (i < n && IsBlank(line[i])) ++i;
  std::uint64_t j = i;
  while (j < n && line[j] != '\r' && line[j] != '\n') ++j;
  return line.Slice(i, j);
}
