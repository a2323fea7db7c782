#pragma once
// The transfers of a site gather. Every download of a gather (the request for
// the signed site directory, file lists, archives, diff sites) is one GET to
// the parent whose body goes into a file; every way it can fail leaves as
// one of two exceptions:
//   GatherCancelled   the relay is stopping (its stop event is signalled);
//   GatherURLFailure  anything else, with the transfer library's error code
//                     (2 for a failure that was not a transfer error), so the
//                     caller can tell a network hiccup worth retrying from a
//                     refusal.
//
//   HTTPRequestOptions options = MakeGatherRequestOptions(interruptor);
//   GetURLFromBase(MakeRef(url), target, MakeRef(""), stopEvent, requester, options);
//
// An answer whose status is not 2xx is a failure too (code 22, "http failure
// code {status}"): an error page is never taken for site content, and the
// gather state recognises the parent's "not found" by that text.
#include <cstdint>

#include "foundation/errors/Exceptions.h"
#include "foundation/system/Interruptor.h"
#include "foundation/text/UString.h"
#include "http/client/HTTPRequestOptions.h"
#include "platform/locations/FileLocation.h"

class Event;
class HTTPRequester;
class HeaderHandler;

// The relay version the gatherer presents in its User-Agent.
inline constexpr const char* GatherClientVersion = "11.0.7.61";

VLT_DECLARE_EXCEPTION(GatherCancelled, DebuggableException);

// "GetURL failure on {url}: {msg}" with the transfer error code.
class GatherURLFailure : public NonDumpableExceptionPL {
 public:
  GatherURLFailure(UStringRef<UTF8> url, UStringRef<UTF8> message, std::int32_t code);
  // A new failure with the same message and code.
  static GatherURLFailure Again(const GatherURLFailure& other) {
    return GatherURLFailure(other.Message(), other.code_);
  }
  std::int32_t Code() const { return code_; }

 private:
  GatherURLFailure(UStringRef<UTF8> fullMessage, std::int32_t code)
      : NonDumpableExceptionPL(fullMessage), code_(code) {}
  std::int32_t code_;
};

// Transfer error codes that a network hiccup gives and a later try may
// cure: 5 and 6 (names not resolved), 7 (no connection), 28 (timed out, also
// the inactivity limit), 55 and 56 (send and receive errors).
bool IsRetriedTransferCode(std::int32_t code);

// The options of every gather transfer, built anew for each: the connect
// time-out of the HTTPRequestSender Connect TimeoutSeconds setting (default
// 10 s), a 30 s inactivity limit and the given interruptor (borrowed).
HTTPRequestOptions MakeGatherRequestOptions(Interruptor& interruptor);

// One GET whose body replaces the destination file; the handler writes the
// extra request headers and reads the answer's head. The destination may
// hold a partial body after a failure.
//
// A body of more than maxBodyBytes (0: no limit) is cut there: a parent
// that streams without end must not fill the disk. The cut is logged
// ("critical"), the partial file removed, and the failure's text reads
// "answer larger than {maxBodyBytes} bytes" (code 2, not retried).
void GetURL(UStringRef<UTF8> url, const FileLocation& destination, HeaderHandler& handler, Event& stopEvent,
            HTTPRequester& requester, const HTTPRequestOptions& options, std::uint64_t maxBodyBytes = 0);
// GetURL with the "Time" query parameter (local time, whole seconds since
// 1970) appended, so no cache between the relay and its parent answers.
void GetURLWithTime(UStringRef<UTF8> url, const FileLocation& destination, HeaderHandler& handler, Event& stopEvent,
                    HTTPRequester& requester, const HTTPRequestOptions& options, std::uint64_t maxBodyBytes = 0);
// GetURL with a plain handler; with a base URL the name after the URL's last
// '/' is fetched from the base instead.
void GetURLFromBase(UStringRef<UTF8> url, const FileLocation& destination, UStringRef<UTF8> base, Event& stopEvent,
                    HTTPRequester& requester, const HTTPRequestOptions& options, std::uint64_t maxBodyBytes = 0);

// The URL with "Time={seconds}" appended to its query.
CopiedUString<UTF8> AddTimeParameter(UStringRef<UTF8> url, std::int64_t seconds);
// The base followed directly by the URL's part after its last '/' (the whole
// URL when it has none); the URL itself for an empty base.
CopiedUString<UTF8> URLFromBase(UStringRef<UTF8> url, UStringRef<UTF8> base);
