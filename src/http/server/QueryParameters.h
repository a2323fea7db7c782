#pragma once
// Query strings: splitting a query into decoded (name, value) pairs, and the
// redacted form of a request URL that every log line showing a URL uses, so
// that a password given in a query never reaches a log file.
//
//   ParseQueryParameters(MakeRef("a+b=%41%42;c=1"));   // (a b, AB), (c, 1)
//   RedactURLTextForLog(MakeRef("/x?User=u&Password=p"));   // "/x?User=u&Password=XXXXX"
//
// The parse is the relay's own: '&' and ';' both separate, the first '='
// splits name and value, text between separators without '=' is dropped
// except a bare last name, '+' is a space, then %XX escapes are decoded.
#include <utility>
#include <vector>

#include "foundation/text/UString.h"
#include "foundation/text/UStringRef.h"

class URLInfo;

struct QueryParameter {
  CopiedUString<UTF8> name;
  CopiedUString<UTF8> value;
};
using QueryParameterList = std::vector<QueryParameter>;

// The pairs in the order they stand; names may repeat. The query is given
// without its leading '?'.
[[nodiscard]] QueryParameterList ParseQueryParameters(UStringRef<UTF8> query);

// Names that contain "Password" (that case exactly) or equal one of
// "SavedReportCode", "domainpass", "emailServerClientID",
// "emailServerClientSecret", "emailServerTenantID". Tested on decoded names.
[[nodiscard]] bool IsSensitiveParameterName(UStringRef<UTF8> name) noexcept;

// The value that stands for a sensitive one in logs.
inline constexpr const char* RedactedValueText = "XXXXX";

// The URL for a log line: without a query unchanged; with one, the query
// rebuilt from the parsed pairs (so normalised: '&' separators, escapes in
// the query builder's form) with every sensitive value replaced by "XXXXX".
// A password in the user information ("user:secret@") is replaced as well.
[[nodiscard]] CopiedUString<UTF8> RedactURLForLog(const URLInfo& url);
// Parses the text as a URL first (the URL parser's exceptions pass).
[[nodiscard]] CopiedUString<UTF8> RedactURLTextForLog(UStringRef<UTF8> url);
