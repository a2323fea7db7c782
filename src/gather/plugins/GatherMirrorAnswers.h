#pragma once
// The answers the gather plug-ins share: the HTML status page whose code
// travels in "x-vlt-gather-mirror-status", the success header set of a site
// answer, the streaming of a site file with its length, the site headers a
// client or child relay sends, and the URL under which a file of the www
// root is served.
//
//   WriteGatherStatusPage(context.GetResponseReceiver(), isAgent, GatherSiteNotYetAvailable,
//                         MakeRef("Site not yet available: initiating first gather of site."));
//
// Status pages carry only the relay's own texts and HTML-escaped values.
#include <cstdint>

#include "foundation/errors/Exceptions.h"
#include "gather/plugins/PlugInRefusal.h"
#include "foundation/text/UString.h"
#include "http/server/HTTPResponse.h"
#include "platform/locations/FileLocation.h"

class HTTPHeaderMap;
class HTTPPlugInInterface;
class HTTPResponseReceiver;

// The codes of "x-vlt-gather-mirror-status".
enum GatherAnswerCode : std::int32_t {
  GatherAnswered = 1,
  GatherUnknownCommand = 6,
  GatherMissingParameter = 7,
  GatherIncorrectMethod = 9,
  GatherSiteNotYetAvailable = 19,
  GatherVersionMismatch = 22,
};

inline constexpr const char* GatherMirrorStatusHeader = "x-vlt-gather-mirror-status";

// A refused gather request: the message and code of its status page.
class VLTGatherError : public PlugInRefusal {
 public:
  using PlugInRefusal::PlugInRefusal;
};

// False after answering 401: a browser request made from another site's
// page (its Referer or Origin does not name this host) must not make the
// relay gather or tell it anything.
[[nodiscard]] bool AcceptRequestOrigin(HTTPPlugInInterface& context);
// For a request that failed unexpectedly: logs the current exception's text
// under the component and, unless part of the answer is out already (then
// only the connection can end it), answers 500 with `body`.
void AnswerUnexpectedFailure(HTTPPlugInInterface& context, const char* component, UStringRef<UTF8> body);

// Product agents and relays name the product in a user agent longer than
// five bytes; browsers do not.
[[nodiscard]] bool IsProductAgent(UStringRef<UTF8> userAgent);

// The page: 404 for an agent unless the code is 1 (an agent takes a failure
// as "not found", a browser sees a normal page), else 200; text/html, the
// code header unless the code is 0. `message` is written as given.
[[nodiscard]] HTTPResponse BuildGatherStatusPage(bool isAgent, std::int32_t code, UStringRef<UTF8> message);
void WriteGatherStatusPage(HTTPResponseReceiver& receiver, bool isAgent, std::int32_t code, UStringRef<UTF8> message);

// The ten headers of a site answer (date, no-cache, text/plain, HSTS, the
// directory server date, "x-vlt-gather-mirror-status: 1,{version}"),
// written after a status line already out.
void WriteGatherSuccessHeaders(HTTPResponseReceiver& receiver, std::uint32_t version);
// The same ten headers on a record (the map keeps both Cache-Control values).
void AddGatherSuccessHeaders(HTTPHeaderMap& headers, std::uint32_t version);

// Writes "content-length" with the file's size and then its bytes, in pieces
// of at most 2,048 bytes, never the whole file in memory. FileItemError
// before anything is written when the file is gone.
void StreamFileWithContentLength(HTTPResponseReceiver& receiver, const FileLocation& file);

// What a client or child relay says about the site it holds. Each header is
// read in its dash spelling, else its underscore spelling (names in any
// case); empty when absent.
struct ClientSiteHeaders {
  CopiedUString<UTF8> clientSiteVersion;
  CopiedUString<UTF8> clientSiteManyVersion;
  CopiedUString<UTF8> childSiteVersion;
  CopiedUString<UTF8> clientValid;
  CopiedUString<UTF8> directory;
  CopiedUString<UTF8> userAgent;
  CopiedUString<UTF8> lastServerDate;
};
[[nodiscard]] ClientSiteHeaders ParseClientSiteHeaders(const HTTPHeaderMap& headers);

// The URL under which `target`, inside `base` (the www root), is served:
// its path below the base resolved against `serverURL`, with a trailing
// "/" for a directory. Names are joined as they are. FileIOError when the
// target is not inside the base.
[[nodiscard]] CopiedUString<UTF8> GetRootServerURL(const FileLocation& base, const FileLocation& target,
                                                   bool isDirectory, UStringRef<UTF8> serverURL);
