#pragma once
// The access log: one line per dispatched request, in one file per local day
// ("20250105.log") in the directory that HttpLogDirectoryPath names, and a
// cleanup pass at most once a day that deletes day files older than
// HttpLogExpirationDays (or dated in the future).
//
//   2025-01-05 09:08:07 +0100 -- 10.1.2.3 GET /x?User=u&Password=XXXXX
//
// Logging is silent: a request never fails because of it, and a line that
// cannot be written is lost alone. URLs are redacted (QueryParameters.h), so
// a password in a query never reaches the file.
//
// Lines are written by the server thread that dispatches requests, one at a
// time; the object takes no lock.
#include <cstdint>

#include "encoding/DateTime.h"
#include "foundation/net/IPAddress.h"
#include "foundation/text/UStringRef.h"
#include "http/server/HTTPRequest.h"
#include "platform/locations/FileLocation.h"

struct HTTPServerConfiguration;
class URLInfo;

class HTTPAccessLog {
 public:
  // The start of 1904: long enough ago that the first line runs a pass.
  static constexpr TimePoint NeverCleaned = -2082844800000000;

  // Writes the line for a request at `now` in the zone `zone`. Never throws.
  void Write(const HTTPServerConfiguration& configuration, HTTPMethod method, const URLInfo& url,
             UStringRef<UTF8> address, TimePoint now, ZoneOffset zone) noexcept;
  // The cleanup pass: at most once per day (the time is taken before the
  // pass, so a failing pass waits a day too). Never throws.
  void Clean(const HTTPServerConfiguration& configuration, const FileLocation& directory, TimePoint now,
             ZoneOffset zone) noexcept;

 private:
  TimePoint lastCleanup_ = NeverCleaned;
};

// The process-wide access log over the running server's configuration:
// parses the URL text and writes the line at the current time. Never throws.
void LogHTTPRequest(const HTTPServerConfiguration& configuration, HTTPMethod method, UStringRef<UTF8> url,
                    const IPAddress& client) noexcept;

// The current wall-clock time as a TimePoint (microseconds since 1970 UTC).
TimePoint CurrentTimePoint() noexcept;
