#include "diagnostics/RelayDiagnosticsPlugIn.h"
#include "diagnostics/DiagnosticsUnits.h"

#include <algorithm>
#include <array>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "crypto/digests/OneShotDigests.h"
#include "formats/url/URLEncoding.h"
#include "formats/url/URLInfo.h"
#include "forwarding/queries/FastQueryStore.h"
#include "foundation/streams/Codecs.h"
#include "foundation/text/AsciiText.h"
#include "http/client/HTTPRequester.h"
#include "http/server/CGIParameterMgr.h"
#include "http/server/HTTPPlugInInterface.h"
#include "http/server/HTTPRequest.h"
#include "http/server/HTTPResponseSender.h"
#include "http/server/HTTPResponseWriter.h"
#include "platform/net/HTTPServerConfiguration.h"
#include "platform/net/ListeningSocket.h"
#include "settings/TypedSettings.h"
#include "sites/masthead/Masthead.h"
#include "sites/masthead/MastheadLocation.h"
#include "sites/masthead/MastheadParameters.h"

using namespace diagnostics_units;

namespace {

const UStringRef<UTF8> PlugInPaths[] = {
    MakeRef("RelayDiagnostics"), MakeRef("cgi-bin/zodudiveve/RelayDiagnostics.exe"), MakeRef("rd"),
    MakeRef("cleanQC"), MakeRef("rd-proxy")};
const UStringRef<UTF8> StaticFilePaths[] = {MakeRef("Diagnostics/RelayDiagnostics.js"),
                                                MakeRef("Diagnostics/RelayDiagnostics.css")};

// The relay pages the diagnostics page links to or posts to.
constexpr std::string_view ProxyTargets[] = {
    "cgi-bin/zodudiveve/VLTGatherMirrorNew.exe",   "cgi-bin/zodudiveve/VLTGatherMirrorNew.exe/-gatherall",
    "cgi-bin/zodudiveve/VLTMirrorRequest.exe",     "cgi-bin/zodudiveve/VLTMirrorRequest.exe/-textreport",
    "cgi-bin/zodudiveve/ClientRegister.exe",
};

// Request headers that stay behind when a request is proxied: hop-by-hop
// headers, headers describing a body the proxied GET does not carry, what
// identifies the caller to this relay (its cookies and credentials), and
// the client address a DMZ relay names for the requests it passes inward
// (a caller must not name one through the proxy).
constexpr std::string_view DroppedProxyHeaders[] = {
    "Connection",     "Keep-Alive",       "Proxy-Authenticate", "Proxy-Authorization", "Proxy-Connection",
    "TE",             "Trailer",          "Transfer-Encoding",  "Upgrade",             "Expect",
    "Content-Length", "Content-Type",     "Content-Encoding",   "Content-Range",       "Content-MD5",
    "Content-Language", "Content-Location", "Host",             "Cookie",              "Authorization",
    "X-Forwarded-For", "x-vlt-dmz-address",
};

constexpr std::int64_t ProxyInactivityTimeout = 30000000;

void Write(legacy::HTTPPlugInInterface& context, const HTTPResponse& response) {
  HTTPResponseWriter::WriteResponse(context.GetResponseReceiver(), response);
}

void WriteIfNotStarted(legacy::HTTPPlugInInterface& context, const HTTPResponse& response) {
  if (!context.IsResponseStarted()) Write(context, response);
}

std::string LastPathComponent(const URLInfo& url) {
  const std::string_view path = AsStringView(url.Path());
  const std::size_t slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return std::string(AsStringView(URLDecode(MakeRef(last)).Ref()));
}

// Collects the proxied answer: status, content type and a bounded body.
class ProxyAnswer : public HTTPResponseReceiver, public DataReceiver {
 public:
  void Status(std::uint32_t code, UStringRef<UTF8>) override { status = code; }
  void Header(UStringRef<UTF8> name, UStringRef<UTF8> value) override {
    if (Ascii::EqualIgnoringCase(name, MakeRef("Content-Type"))) contentType = CopiedUString<UTF8>(value);
  }
  DataReceiver& EndOfHeaders() override { return *this; }
  void ReceiveRange(const std::uint8_t* begin, const std::uint8_t* end) override {
    const std::size_t n = static_cast<std::size_t>(end - begin);
    if (body.size() + n > DiagnosticsProxyBodyLimit) {
      throw ExceptionPL(MakeRef("The proxied page is larger than the diagnostics page passes on."));
    }
    body.append(reinterpret_cast<const char*>(begin), n);
  }

  std::uint32_t status = 0;
  CopiedUString<UTF8> contentType;
  std::string body;
};

// The hash source of an inline text as a policy names it.
std::string HashSource(std::string_view text) {
  const std::string digest = DigestOfBytes(EVP_sha256(), text);
  return "'sha256-" + Base64Encode(ByteRange(std::string_view(digest))) + "'";
}

// 'self', and when the page has inline attributes of the kind, their
// hashes: those attributes and nothing else inline may run or apply.
std::string SourceList(const std::set<std::string>& inline_) {
  std::string list = "'self'";
  if (inline_.empty()) return list;
  list += " 'unsafe-hashes'";
  for (const std::string& text : inline_) list += " " + HashSource(text);
  return list;
}

bool IsAttributeNameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

}  // namespace

std::string DiagnosticsContentSecurityPolicy(std::string_view page) {
  // The pages are the relay's own text, every attribute value in double
  // quotes and outside text escaped: an inline event handler is an
  // attribute "on..." and an inline style the attribute "style". A value
  // holding a character reference is left out (its hash would be of the
  // decoded text); the pages hold none.
  std::set<std::string> scripts;
  std::set<std::string> styles;
  for (std::size_t at = page.find("=\""); at != std::string_view::npos; at = page.find("=\"", at + 2)) {
    std::size_t nameBegin = at;
    while (nameBegin > 0 && IsAttributeNameCharacter(page[nameBegin - 1])) --nameBegin;
    if (nameBegin == 0 || (page[nameBegin - 1] != ' ' && page[nameBegin - 1] != '\t')) continue;
    const std::size_t valueEnd = page.find('"', at + 2);
    if (valueEnd == std::string_view::npos) break;
    const std::string_view value = page.substr(at + 2, valueEnd - at - 2);
    if (value.find('&') != std::string_view::npos) continue;
    const std::string name = Ascii::ToLowerStdString(MakeRef(page.substr(nameBegin, at - nameBegin)));
    if (name.size() > 2 && name.compare(0, 2, "on") == 0) scripts.emplace(value);
    if (name == "style") styles.emplace(value);
  }
  return "default-src 'none'; script-src " + SourceList(scripts) + "; style-src " + SourceList(styles) +
         "; connect-src 'self'; form-action 'self'; base-uri 'none'; frame-ancestors 'self'";
}

HTTPResponse AddDiagnosticsSecurityHeaders(HTTPResponse response) {
  // Only the page's own style sheet, script and inline attributes apply:
  // text that found its way into the page, or a file of the relay's origin,
  // cannot run with the administrator's session.
  const std::string policy = DiagnosticsContentSecurityPolicy(AsStringView(response.body.Ref()));
  response.headers.Add(MakeRef("Content-Security-Policy"), MakeRef(policy));
  response.headers.Add(MakeRef("X-Frame-Options"), MakeRef("SAMEORIGIN"));
  response.headers.Add(MakeRef("X-Content-Type-Options"), MakeRef("nosniff"));
  response.headers.Add(MakeRef("Cache-Control"), MakeRef("no-cache"));
  response.headers.Add(MakeRef("Pragma"), MakeRef("no-cache"));
  response.headers.Add(MakeRef("Expires"), MakeRef("0"));
  return response;
}

HTTPResponse PrepareHtmlResponse(std::int32_t status, CopiedUString<UTF8> body) {
  HTTPResponse response;
  response.status = status;
  response.body = std::move(body);
  response.headers.Add(MakeRef("Content-Type"), MakeRef("text/html; charset=UTF-8"));
  return AddDiagnosticsSecurityHeaders(std::move(response));
}

std::string DiagnosticsProxyTarget(UStringRef<UTF8> requestUrl, std::string& query) {
  std::string_view text = AsStringView(requestUrl);
  query.clear();
  if (const std::size_t mark = text.find('?'); mark != std::string_view::npos) {
    query = std::string(text.substr(mark + 1));
    text = text.substr(0, mark);
  }
  // Decoded first, so an encoded ".." is removed like a plain one.
  const std::string decoded(AsStringView(URLDecode(MakeRef(text)).Ref()));
  std::vector<std::string_view> segments;
  std::string_view rest = decoded;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
      continue;
    }
    segments.push_back(segment);
  }
  std::string path;
  for (std::string_view s : segments) {
    if (!path.empty()) path += '/';
    path.append(s);
  }
  for (std::string_view target : ProxyTargets) {
    if (Ascii::EqualIgnoringCase(MakeRef(path), MakeRef(target))) return std::string(target);
  }
  return {};
}

bool DiagnosticsProxyDropsHeader(UStringRef<UTF8> name) {
  for (std::string_view dropped : DroppedProxyHeaders) {
    if (Ascii::EqualIgnoringCase(name, MakeRef(dropped))) return true;
  }
  return false;
}

std::string DiagnosticsProxyHost(const HTTPServerConfiguration& configuration) {
  // The server has logged what it could not take from the list already.
  std::vector<IPAddress> addresses = BindingAddresses(configuration, false);
  for (IPAddress& address : addresses) {
    address.UnmapIPv4();
    const std::uint8_t* bytes = address.Bytes();
    if (std::all_of(bytes, bytes + 16, [](std::uint8_t b) { return b == 0; })) return "localhost";
  }
  if (addresses.empty()) return "localhost";
  const auto loopback =
      std::find_if(addresses.begin(), addresses.end(), [](const IPAddress& a) { return a.IsLoopback(); });
  const IPAddress& chosen = loopback != addresses.end() ? *loopback : addresses.front();
  std::string host(chosen.ToText().View());
  if (chosen.IsIPv4()) return host;
  if (chosen.HasZone()) {
    host += "%25" + std::string(AsStringView(URLEncodeToUString(chosen.Zone(), URLUnreservedCharacters()).Ref()));
  }
  return "[" + host + "]";
}

RelayDiagnosticsPlugIn::RelayDiagnosticsPlugIn(const DiagnosticsPageSources& sources, std::int32_t mode,
                                               CopiedUString<UTF8> password, DiagnosticsClock clock)
    : HTTPPlugIn(PlugInPaths, std::size(PlugInPaths), true),
      sources_(sources),
      requester_(std::make_unique<HTTPRequester>()),
      authenticationMode_(mode),
      password_(std::move(password)),
      sessions_(clock),
      attempts_(lockoutChecker_, clock) {}

RelayDiagnosticsPlugIn::~RelayDiagnosticsPlugIn() = default;

template <class Step>
void RelayDiagnosticsPlugIn::RunGuarded(legacy::HTTPPlugInInterface& context, Step step) {
  try {
    step();
  } catch (...) {
    RethrowStopOrAbort();
    // The message may repeat request data (a parameter name, a path), so it
    // is escaped like any other outside text.
    WriteIfNotStarted(context, PrepareHtmlResponse(500, FailurePage(CurrentExceptionMessage().Ref())));
  }
}

void RelayDiagnosticsPlugIn::HandleRequest(std::unique_ptr<legacy::HTTPPlugInInterface>& holder) {
  legacy::HTTPPlugInInterface& context = *holder;
  sessions_.PurgeExpired();
  if (ConfigurationNumber(2, "VLTRelay", "Diagnostics", "Enable", 0).Value() == 0) {
    WriteIfNotStarted(context, PrepareHtmlResponse(200, NotEnabledPage()));
    return;
  }
  HTTPCookie cookie;
  if (!HasPassword()) {
    // Without a password the page is open to every caller; what changes
    // state stays with callers on this machine.
    const bool local = context.GetPeerAddress().IsLoopback();
    RunGuarded(context, [&] { ServePage(context, cookie, local); });
    return;
  }
  if (!context.IsSecure()) {
    Write(context, MakeHTTPSRedirectResponse(context.GetURL(), context.GetHeaders()));
    return;
  }
  // Keyed by the connection's own peer, never by a header the caller writes.
  const std::string caller(context.GetPeerAddress().ToText().View());
  const Outcome outcome = Authenticate(context, caller, cookie);
  if (outcome == Outcome::Written) return;
  RunGuarded(context, [&] {
    if (outcome == Outcome::Admitted) {
      ServePage(context, cookie, true);
    } else {
      SendLoginPage(context, caller);
    }
  });
}

RelayDiagnosticsPlugIn::Outcome RelayDiagnosticsPlugIn::Authenticate(legacy::HTTPPlugInInterface& context,
                                                                     const std::string& caller, HTTPCookie& cookie) {
  const HTTPHeaderMap& headers = context.GetHeaders();
  const std::optional<UStringRef<UTF8>> contentType = headers.FirstValue(MakeRef("Content-type"));
  const CGIParameterMgr form(context.GetBodyReader(), contentType ? *contentType : MakeRef(""));
  const UStringRef<UTF8> given = form.GetValueIfPresent(MakeRef("password"));
  const UStringRef<UTF8> nonce = form.GetValueIfPresent(MakeRef("rnd"));

  if (!given.IsEmpty() && !nonce.IsEmpty()) {
    if (attempts_.IsLockedOut(caller)) {
      Write(context, PrepareHtmlResponse(401, LockoutPage()));
      return Outcome::Written;
    }
    (void)SessionToken(nonce, 0);  // InvalidSessionToken for an overlong value
    if (!sessions_.HasNonce(caller, nonce)) {
      Write(context, AddDiagnosticsSecurityHeaders(MakeHTMLErrorResponse(400)));
      return Outcome::Written;
    }
    if (!CheckDiagnosticsPassword(password_.Ref(), given)) {
      attempts_.RecordFailure(caller);
      return Outcome::Refused;
    }
    // Taken, not only found: of two logins posting one nonce at once, one
    // gets the session.
    if (!sessions_.RemoveNonce(caller, nonce)) {
      Write(context, AddDiagnosticsSecurityHeaders(MakeHTMLErrorResponse(400)));
      return Outcome::Written;
    }
    const CopiedUString<UTF8> token = MakeRandomToken();
    sessions_.AddSession(token.Ref());
    attempts_.Reset(caller);
    cookie.SetName(MakeRef(DiagnosticsSessionCookieName))
        .SetValue(token.Ref())
        .SetSecure(true)
        .SetHttpOnly(true)
        .SetSameSiteStrict(true)
        .SetMaxAge(DiagnosticsSessions::Lifetime / MicrosecondsPerSecond);
    return Outcome::Admitted;
  }

  for (const HTTPCookie& sent : ParseCookies(headers)) {
    if (AsStringView(sent.Name().Ref()) != DiagnosticsSessionCookieName) continue;
    const std::int64_t left = sessions_.SessionSecondsLeft(sent.Value().Ref());
    if (left <= 0) return Outcome::Refused;
    // Sent again with its protections and the life it has left, so the
    // browser never holds a weaker copy of the session.
    cookie.SetName(sent.Name().Ref())
        .SetValue(sent.Value().Ref())
        .SetSecure(true)
        .SetHttpOnly(true)
        .SetSameSiteStrict(true)
        .SetMaxAge(left);
    return Outcome::Admitted;
  }
  return Outcome::Refused;
}

void RelayDiagnosticsPlugIn::SendLoginPage(legacy::HTTPPlugInInterface& context, const std::string& caller) {
  if (attempts_.IsLockedOut(caller)) {
    Write(context, PrepareHtmlResponse(401, LockoutPage()));
    return;
  }
  if (context.IsResponseStarted()) return;
  const CopiedUString<UTF8> nonce = MakeRandomToken();
  // Recorded before the page leaves, so a quick answer finds it.
  sessions_.AddNonce(caller, nonce.Ref());
  Write(context, PrepareHtmlResponse(200, BuildLoginPage(nonce.Ref())));
}

void RelayDiagnosticsPlugIn::ServePage(legacy::HTTPPlugInInterface& context, const HTTPCookie& cookie,
                                       bool mayChangeState) {
  const std::string name = LastPathComponent(context.GetURL());
  if (Ascii::EqualIgnoringCase(MakeRef(name), MakeRef("cleanQC"))) {
    if (!mayChangeState) {
      WriteIfNotStarted(context, PrepareHtmlResponse(403, NotAllowedPage()));
      return;
    }
    CleanQueryQueues(context, cookie);
    return;
  }
  if (Ascii::EqualIgnoringCase(MakeRef(name), MakeRef("rd-proxy"))) {
    if (authenticationMode_ == 2 && !HasPassword()) {
      Write(context, PrepareHtmlResponse(403, UnavailablePage()));
      return;
    }
    if (!mayChangeState) {
      WriteIfNotStarted(context, PrepareHtmlResponse(403, NotAllowedPage()));
      return;
    }
    Proxy(context);
    return;
  }
  TakeOverMastheadTLS13Demand(sources_.serverConfiguration, GetActionMastheadPath());
  const CopiedUString<UTF8> page = BuildDiagnosticsPage(sources_);
  SendPage(context, page.Ref(), cookie);
}

bool TakeOverMastheadTLS13Demand(HTTPServerConfiguration& configuration, const FileLocation& masthead) {
  bool demanded = false;
  try {
    Masthead current;
    current.LoadFromFile(masthead, ActionSiteMastheads);
    demanded = MastheadParameters(current.Headers).RequireTLS13;
  } catch (...) {
    LogMessage("critical") << "The diagnostics page could not read the action masthead: "
                           << CurrentExceptionMessage().Ref();
    return false;
  }
  if (demanded == LoadRequireTLS13(configuration)) return false;
  StoreRequireTLS13(configuration, demanded);
  return true;
}

void RelayDiagnosticsPlugIn::CleanQueryQueues(legacy::HTTPPlugInInterface& context, const HTTPCookie& cookie) {
  // No query is younger than the smallest time and none fits in 0 bytes, so
  // every queued query goes.
  GetFastQueryStore().RemoveExpired(std::numeric_limits<std::int64_t>::min(), 0);
  GetFastResultStore().Clear();
  SendPage(context, MakeRef("Query Queues correctly cleaned up."), cookie);
}

void RelayDiagnosticsPlugIn::Proxy(legacy::HTTPPlugInInterface& context) {
  CGIParameterMgr parameters(context.GetURL());
  const CopiedUString<UTF8> requestUrl = parameters.TakeValueIfPresent(MakeRef("RequestUrl"));
  std::string embeddedQuery;
  const std::string target = DiagnosticsProxyTarget(requestUrl.Ref(), embeddedQuery);
  if (target.empty()) {
    WriteIfNotStarted(context, PrepareHtmlResponse(403, NotAllowedPage()));
    return;
  }
  if (!embeddedQuery.empty()) parameters.LoadParameters(MakeRef(embeddedQuery));
  const CopiedUString<UTF8> query = parameters.QueryText();
  std::string url = context.IsSecure() ? "https" : "http";
  url += "://" + DiagnosticsProxyHost(sources_.serverConfiguration) + ":" +
         std::to_string(sources_.serverConfiguration.PortNumber) + "/" + target;
  if (!query.IsEmpty()) url += "?" + std::string(AsStringView(query.Ref()));

  HTTPRequestHeaders headers;
  for (const auto& [name, values] : context.GetHeaders()) {
    if (DiagnosticsProxyDropsHeader(name.Ref())) continue;
    for (const CopiedUString<UTF8>& value : values) {
      headers.emplace_back(std::string(AsStringView(name.Ref())), std::string(AsStringView(value.Ref())));
    }
  }
  HTTPRequestOptions options = DefaultRequestOptions();
  options.inactivityTimeout = ProxyInactivityTimeout;
  options.followRedirects = false;
  // The target is this relay's own port at its own address, whose
  // certificate may be one it made for itself.
  options.verifyPeer = false;
  options.verifyHost = false;

  ProxyAnswer answer;
  SendGET(*requester_, MakeRef(url), static_cast<HTTPResponseReceiver&>(answer), options, headers);

  HTTPResponse response;
  response.status = static_cast<std::int32_t>(answer.status);
  response.SetBody(MakeRef(answer.body));
  if (!answer.contentType.IsEmpty()) response.headers.Add(MakeRef("Content-Type"), answer.contentType.Ref());
  response.headers.Add(MakeRef("X-Frame-Options"), MakeRef("SAMEORIGIN"));
  response.headers.Add(MakeRef("X-Content-Type-Options"), MakeRef("nosniff"));
  WriteIfNotStarted(context, response);
}

void RelayDiagnosticsPlugIn::SendPage(legacy::HTTPPlugInInterface& context, UStringRef<UTF8> text,
                                      const HTTPCookie& cookie) {
  HTTPHeaderMap headers;
  headers.Add(MakeRef("Content-Type"), MakeRef("text/html"));
  if (HasPassword()) BuildSetCookieHeader(headers, cookie);
  if (context.IsResponseStarted()) return;
  HTTPResponse response;
  response.status = 200;
  response.SetBody(text);
  response.AddHeaders(headers);
  Write(context, AddDiagnosticsSecurityHeaders(std::move(response)));
}

RelayDiagnosticsStaticFilesPlugIn::RelayDiagnosticsStaticFilesPlugIn(bool serveFiles)
    : HTTPPlugIn(StaticFilePaths, std::size(StaticFilePaths), false), serveFiles_(serveFiles) {}

void RelayDiagnosticsStaticFilesPlugIn::HandleRequest(std::unique_ptr<legacy::HTTPPlugInInterface>&) {
  VLT_REQUIRE(false);
}

void RelayDiagnosticsStaticFilesPlugIn::ServeRequest(const std::shared_ptr<HTTPRequestParameters>& request,
                                                     HTTPResponseSender& sender, bool&, const HTTPServerConfiguration&,
                                                     ThreadList&) {
  if (!serveFiles_) {
    sender.SendResponse(request, MakeHTMLErrorResponse(501), false);
    return;
  }
  if (request->method != HTTPMethod::Get) {
    sender.SendResponse(request, MakeHTMLErrorResponse(405), false);
    return;
  }
  const URLInfo url(request->url.Ref());
  sender.ServeFileUnderRoot(request, url.Path(), MakeRef("utf-8"), false, false);
}
