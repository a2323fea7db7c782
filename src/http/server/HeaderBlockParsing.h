#pragma once
// Parsing a complete block of header text in one pass (the head of a
// parent's answer, header text kept for an outgoing request), and reading
// the code and the reason phrase of a response's status line.
//
//   ParseHeaderBlockInto(receiver, begin, end);        // receiver.Header per field
//   HTTPHeaderMap m = ParseHeaderBlockToMap(begin, end);
//   StatusLineCode(MakeRef("HTTP/1.1 404 Not Found"));   // 404
//   StatusLineReason(MakeRef("HTTP/1.1 404 Not Found")); // "Not Found"
//
// Names are RFC 7230 token characters; a value is the bytes 0x21 to 0xFE with
// blanks between them, trailing blanks dropped. An empty value continues on
// the next line (the value then begins with that CR LF); a line that starts
// with a blank after a non-empty value is refused. A block ends at an empty
// line or at the end of the text.
//
// Failures are boost::system::system_error with a code of
// HttpRequestParseCategory(): 1 "incomplete" (the text ends inside a field),
// 3 "syntax" (a byte the grammar does not allow there).
#include <cstdint>
#include <string>

#include <boost/system/error_category.hpp>

#include "foundation/errors/Exceptions.h"
#include "foundation/text/UStringRef.h"
#include "http/server/HTTPHeaderMap.h"

class HTTPResponseReceiver;

// A status line that does not start with "HTTP/" (any case).
VLT_DECLARE_EXCEPTION(NoHTTPStatusCode, DebuggableException);

namespace vx {

enum HttpRequestParseCode : int {
  HttpParseOk = 0,
  HttpParseIncomplete = 1,
  HttpParseUnsupported = 2,
  HttpParseSyntax = 3,
  HttpParseHeaderLimitReached = 4,
};

// The category "vx::HttpRequestParse": messages "ok", "incomplete",
// "unsupported", "syntax", "header limit reached", else "Unknown error <n>".
class HttpRequestParseCategory : public boost::system::error_category {
 public:
  constexpr HttpRequestParseCategory() noexcept = default;
  const char* name() const noexcept override { return "vx::HttpRequestParse"; }
  std::string message(int code) const override;
  const char* message(int code, char* buffer, std::size_t length) const noexcept override;
};

}  // namespace vx

// The one instance (constant-initialised, never destroyed).
const vx::HttpRequestParseCategory& HttpRequestParseCategory() noexcept;

// Calls receiver.Header(name, value) for each field, in order. Fields
// delivered before a failure stay delivered.
void ParseHeaderBlockInto(HTTPResponseReceiver& receiver, const std::uint8_t* first, const std::uint8_t* last);
// A new map from the block through HTTPHeaderMap::Add, so the header size
// limit applies; on failure no map results.
[[nodiscard]] HTTPHeaderMap ParseHeaderBlockToMap(const std::uint8_t* first, const std::uint8_t* last);

// The status code: NoHTTPStatusCode without the "HTTP/" prefix, NotANumeral
// without digits, NumeralTooLarge above 4294967295.
std::uint32_t StatusLineCode(UStringRef<UTF8> line);
// The reason phrase as a range inside the line, possibly empty; never throws.
UStringRef<UTF8> StatusLineReason(UStringRef<UTF8> line) noexcept;
