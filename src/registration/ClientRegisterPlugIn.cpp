/*
 * Answers registrations of clients and child relays, and the small queries around them, chosen by
 * the RequestType parameter. A registration is parsed, completed from the peer address and the
 * settings, checked against the limits, sent on to the parent as a new URL, and recorded in list_
 * only after the parent reports Success. The registration of the relay's own agent, which comes
 * over loopback, goes to the control server instead, and while it runs the registrations of child
 * relays are turned away. One settings snapshot serves a whole registration, so its checks, its
 * forwarding and its answer agree.
 */
#include "registration/ClientRegisterPlugIn.h"

#include <openssl/x509.h>

#include <string>
#include <vector>

#include "formats/url/URLComponents.h"
#include "formats/url/URLInfo.h"
#include "foundation/errors/LogSeam.h"
#include "foundation/numbers/Numerals.h"
#include "foundation/net/WakeOnLANAdapterInfo.h"
#include "http/client/HTTPRequester.h"
#include "http/client/ParentRelayConfiguration.h"
#include "http/server/CGIParameterMgr.h"
#include "http/server/HTTPDateText.h"
#include "http/server/HTTPPlugInInterface.h"
#include "http/server/HTTPResponseMaker.h"
#include "http/server/HTTPResponseWriter.h"
#include "http/server/QueryParameters.h"
#include "crypto/setup/RandomNumbers.h"
#include "registration/BoundComputer.h"
#include "registration/ClientCommandSource.h"
#include "registration/ClientRegistrationList.h"
#include "sites/filelists/SiteURL.h"
#include "registration/RegistrationDeployment.h"

namespace {

constexpr const char* RegistrationPaths[] = {"ClientRegister", "cgi-bin/zodudiveve/ClientRegister.exe"};
constexpr const char* ParentRegistrationPath = "/cgi-bin/zodudiveve/clientregister.exe";
constexpr const char* ForwardedHeaderPrefix = "x-veltro-zorezazo";

const std::vector<UStringRef<UTF8>>& DefaultPaths() {
  // A static inside the function is built on first use, so the array is complete before the
  // constructor passes its address to the base class.
  static const std::vector<UStringRef<UTF8>> paths{MakeRef(RegistrationPaths[0]), MakeRef(RegistrationPaths[1])};
  return paths;
}

bool Is(UStringRef<UTF8> value, const char* name) { return EqualsIgnoringASCIICase(value, MakeRef(name)); }

// The request types that need the notification queues, which this relay
// does not keep yet; each bit of the plug-in's log mark is one of them.
struct UnavailableType {
  const char* name;
  // Each type needs a bit of its own: two types sharing one would also share a single log line.
  unsigned bit;
};
constexpr UnavailableType UnavailableTypes[] = {
    {"NotifyClient", 1u}, {"NotifyAllClients", 2u}, {"FetchCommands", 4u}};

// A header that the parent left out or sent empty is left out here too, so the client gets no
// empty field.
void CopyParentHeader(const HTTPResponse& parent, HTTPHeaderMap& headers, const char* name) {
  const auto value = parent.headers.FirstValue(MakeRef(name));
  if (value && !value->IsEmpty()) headers.Add(MakeRef(name), *value);
}

// Puts newValue behind the parent's value: "r:1(a)" with the divider " - " and "r:2(b)" becomes
// "r:1(a) - r:2(b)". When the parent sent no value nothing is added, so a chain is extended here
// but never started.
void ExtendParentHeader(const HTTPResponse& parent, HTTPHeaderMap& headers, const char* name,
                        UStringRef<UTF8> newValue, const char* divider) {
  const auto value = parent.headers.FirstValue(MakeRef(name));
  if (!value || value->IsEmpty()) return;
  const std::string text = std::string(AsStringView(*value)) + divider + std::string(AsStringView(newValue));
  headers.Add(MakeRef(name), MakeRef(text));
}

bool IsASCIISpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Splits at every separator, strips ASCII blanks, drops empty pieces.
std::vector<std::string> SplitTrimmed(std::string_view text, std::string_view separator) {
  // " a ,,b" split at "," gives "a" and "b": the empty piece is gone, and the pieces behind it
  // move up one index. Callers that pick a piece by index count only the non-empty ones. The
  // separator must not be empty, or start would never advance.
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(separator, start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = text.substr(start, end - start);
    while (!piece.empty() && IsASCIISpace(piece.front())) piece.remove_prefix(1);
    while (!piece.empty() && IsASCIISpace(piece.back())) piece.remove_suffix(1);
    if (!piece.empty()) pieces.emplace_back(piece);
    // For the last piece end is the size of the text, so start lands beyond it and the loop ends.
    start = end + separator.size();
  }
  return pieces;
}

// Replaces the piece at the zero-based index by the port and joins the pieces again. "1000000, 1,
// 52311" with ",", index 2 and port 52400 becomes "1000000,1,52400". A text with too few pieces
// gets no port, and blanks around the pieces are lost in either case.
CopiedUString<UTF8> SubstitutePiece(UStringRef<UTF8> text, std::string_view separator, std::size_t index,
                                    std::uint32_t port) {
  std::vector<std::string> pieces = SplitTrimmed(AsStringView(text), separator);
  if (pieces.size() > index) pieces[index] = std::to_string(port);
  std::string joined;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i != 0) joined.append(separator);
    joined += pieces[i];
  }
  return CopiedUString<UTF8>(MakeRef(joined));
}

}  // namespace

// Must be called from inside a catch block, as it works on the exception being handled. The
// rethrow comes first so that a stop or an abort passes on to the caller and is not turned into a
// 502 answer.
HTTPResponse AnswerParentExchangeFailure() {
  RethrowStopOrAbort();
  if (IsLogCategoryEnabled("debug"))
    LogMessage("debug") << "Unable to forward the registration to the parent relay: " << CurrentExceptionMessage();
  return HTTPResponse(502, MakeRef("Unable to forward the registration to the parent relay"));
}

namespace {

// The relay's own agent registers through the relay-control server; with
// that setting empty there is nowhere to send it, and the operator is told
// so in words rather than by a URL error of the transfer.
HTTPResponse AnswerControlServerMissing() {
  static constexpr char text[] =
      "Unable to forward the registration of this machine's agent: the relay control server "
      "(__Relay_Control_Server1) is not configured";
  if (IsLogCategoryEnabled("critical")) LogMessage("critical") << text;
  return HTTPResponse(502, MakeRef(text));
}

}  // namespace

// Without a path the base URL keeps its own; the query replaces the base's in every case. https
// set to false leaves the scheme as it is, so a base that already says https is not lowered to
// http.
CopiedUString<UTF8> ComposeRegistrationURL(UStringRef<UTF8> base, std::optional<UStringRef<UTF8>> path,
                                           UStringRef<UTF8> query, bool https) {
  URLComponents url(base);
  if (path) url.SetPath(*path);
  url.SetQuery(query);
  if (https) url.SetScheme(MakeRef("https"));
  return url.Compose();
}

ClientRegisterPlugIn::ClientRegisterPlugIn(ClientRegistrationList& list, HTTPRequester& parentRequester,
                                           RegistrationDeployment& deployment, std::int32_t authenticationMode)
    : ClientRegisterPlugIn(DefaultPaths().data(), DefaultPaths().size(), list, parentRequester, deployment,
                           authenticationMode) {}

// Takes the paths from the caller, so that a derived class can serve other paths with the same
// registration code.
ClientRegisterPlugIn::ClientRegisterPlugIn(const UStringRef<UTF8>* paths, std::size_t count,
                                           ClientRegistrationList& list, HTTPRequester& parentRequester,
                                           RegistrationDeployment& deployment, std::int32_t authenticationMode)
    : HTTPPlugIn(paths, count, true),
      list_(list),
      parentRequester_(parentRequester),
      deployment_(deployment),
      authenticationMode_(authenticationMode) {}

void ClientRegisterPlugIn::HandleRequest(std::unique_ptr<legacy::HTTPPlugInInterface>& context) {
  // The context is passed twice: as the request, and as the interruptor that can end the wait for
  // the parent.
  const HTTPResponse answer = AnswerRequest(*context, context.get());
  HTTPResponseWriter::WriteResponse(context->GetResponseReceiver(), answer);
}

CopiedUString<UTF8> ClientRegisterPlugIn::GetMetricsRoute(const URLInfo& url) const {
  // Metric series live until the process ends, so a request type names its
  // series only when it is one this plug-in knows, in its own spelling
  // (types are matched ignoring case); any other value, whatever a client
  // sends, is counted under the plain path.
  static constexpr const char* KnownTypes[] = {"RegisterMe",    "RegisterMe60",     "InvalidateAndReRegisterMe",
                                               "Version",       "GetComputerID",    "IsDescendant",
                                               "NotifyClient",  "NotifyAllClients", "FetchCommands"};
  if (url.HasQuery() && url.HasPath()) {
    for (const QueryParameter& p : ParseQueryParameters(url.Query())) {
      // The name must match exactly, and empty values are passed over. The first RequestType with
      // a value decides: an unknown one leaves the loop for the plain path, even if a known one
      // follows.
      if (AsStringView(p.name.Ref()) != "RequestType" || p.value.IsEmpty()) continue;
      const UStringRef<UTF8> path = FindRegisteredPath(url.Path());
      if (path.IsEmpty()) break;
      for (const char* known : KnownTypes) {
        if (!Is(p.value.Ref(), known)) continue;
        // The label is put together from the registered path and the table's spelling, never from
        // the client's text, so the number of different labels stays bounded.
        const std::string label = std::string(AsStringView(path)) + "?RequestType=" + known;
        return CopiedUString<UTF8>(MakeRef(label));
      }
      break;
    }
  }
  return HTTPPlugIn::GetMetricsRoute(url);
}

// Gathers the values that the different steps of a registration need. A hop limit of 0, which is
// the default, switches that limit off in CheckRegistrationLimits.
ClientRegisterPlugIn::RegistrationSettings ClientRegisterPlugIn::ReadRegistrationSettings() {
  RegistrationSettings read;
  read.maxChildren = ReadClientRegisterSetting("MaxChildCount", 0);
  read.maxRelayChildren = ReadClientRegisterSetting("MaxChildRelayCount", 0);
  read.minHopLimit = ReadClientRegisterSetting("MinHopEstimateLimit", 0);
  read.maxHopLimit = ReadClientRegisterSetting("MaxHopEstimateLimit", 0);
  read.udpMessagePort = ReadClientRegisterSetting("UDPMessagePort", 52311);
  read.parentURL = ReadParentRelayURL();
  read.requestOptions = DefaultRequestOptions();
  return read;
}

HTTPResponse ClientRegisterPlugIn::AnswerRequest(::HTTPPlugInInterface& context, Interruptor* stop) {
  const URLInfo& url = context.GetURL();
  const CGIParameterMgr parameters(url);
  // This comes before the method check: a POST without a RequestType gets this text with status
  // 200, and a POST with one gets 405.
  if (!parameters.HasParameter(MakeRef("RequestType")))
    return MakeAnswer(MakeRef("\r\nError: no query parameters specified -- unknown request type\r\n"),
                      HTTPHeaderMap(), nullptr);
  if (context.GetMethod() != HTTPMethod::Get) return HTTPResponse(405);

  const UStringRef<UTF8> type = parameters.GetValue(MakeRef("RequestType"));
  if (Is(type, "NotifyClient") || Is(type, "NotifyAllClients")) {
    return commands_ ? AnswerNotify(context, parameters) : AnswerUnavailableType(type);
  }
  if (Is(type, "RegisterMe") || Is(type, "RegisterMe60") || Is(type, "InvalidateAndReRegisterMe")) {
    const IPAddress& peer = context.GetPeerAddress();
    // Once the deployment sets a minimum relay level, a registration over plain HTTP is redirected
    // to HTTPS before any of it is parsed. Loopback peers are exempt, so the relay's own agent can
    // still register without TLS. The other request types are not redirected.
    if (!deployment_.MinimumSupportedRelayLevel().IsZero() && !context.IsSecure() && !peer.IsLoopback()) {
      HTTPResponse redirect = MakeHTTPSRedirectResponse(url, context.GetHeaders());
      redirect.AddClientStatusHeader();
      return redirect;
    }
    return HandleRegistration(url, peer, context.GetHeaders(), UsesCustomCertificateAuthority(context),
                              context.DMZTunnelFarEnd(), stop);
  }
  if (Is(type, "Version")) return AnswerVersion();
  if (Is(type, "GetComputerID")) return AnswerGetComputerID();
  if (Is(type, "FetchCommands")) return commands_ ? AnswerFetchCommands(context, parameters) : AnswerUnavailableType(type);
  if (Is(type, "IsDescendant")) return AnswerIsDescendant(parameters);
  return MakeAnswer(MakeRef("\r\nError: unknown request type\r\n"), HTTPHeaderMap(), nullptr);
}

// Clients poll for commands every few minutes, and dropping the connection
// made them retry at once and wrote a critical line per poll. They are told
// what any type this relay does not serve gets: the unknown-type answer,
// which a client takes as "nothing to do here". The administrator learns of
// it once per type.
HTTPResponse ClientRegisterPlugIn::AnswerUnavailableType(UStringRef<UTF8> type) {
  for (const UnavailableType& unavailable : UnavailableTypes) {
    if (!Is(type, unavailable.name)) continue;
    // fetch_or returns the bits from before the call, so among concurrent requests only the one
    // that finds the bit clear writes the line. The first "FetchCommands" sees 0 & 4 and logs;
    // later ones see 4 & 4 and stay silent.
    if ((unavailableLogged_.fetch_or(unavailable.bit) & unavailable.bit) == 0) {
      LogLine("critical", std::string("ClientRegister request type ") + unavailable.name +
                              " is not available in this relay yet: answered as an unknown request type");
    }
  }
  return MakeAnswer(MakeRef("\r\nError: unknown request type\r\n"), HTTPHeaderMap(), nullptr);
}

// Tells whether the client's certificate comes from a custom authority. A connection without a
// verified certificate, or without a certificate at all, counts as not custom.
bool ClientRegisterPlugIn::UsesCustomCertificateAuthority(::HTTPPlugInInterface& context) {
  if (!context.IsClientCertificateVerified()) return false;
  X509* certificate = context.GetPeerCertificate();
  if (certificate == nullptr) return false;
  const bool customCA = IsCustomClientCAInUse(certificate);
  X509_free(certificate);  // the socket hands out its own reference
  return customCA;
}

// The status is 200 for refusals too; the outcome stands in the body and in the headers that the
// caller passes. Pass the request only when this relay composes the answer itself, as it decides
// whether a relay chain is started.
HTTPResponse ClientRegisterPlugIn::MakeAnswer(UStringRef<UTF8> body, const HTTPHeaderMap& headers,
                                              const RegistrationRequest* request) {
  HTTPResponse answer(200, body);
  HTTPHeaderMap& h = answer.headers;
  h.Add(MakeRef("Server"), MakeRef(std::string("VeltroHTTPServer/") + RelayVersionText));
  const CopiedUString<UTF8> date = CurrentTimeText(true);
  if (!date.IsEmpty()) h.Add(MakeRef("Date"), date.Ref());
  h.Add(MakeRef("x-veltro-clientregister-version"), MakeRef(RelayVersionText));
  h.Add(MakeRef("x-veltro-localrelay-version"), MakeRef(RelayVersionText));
  h.Add(MakeRef("x-veltro-authenticating"), MakeRef(authenticationMode_ != 0 ? "true" : "false"));
  h.Add(MakeRef("x-corvin-site-gather-url"), deployment_.SiteURL().Ref());
  // Answers made from the parent's pass no request, because ExtendParentHeader has already added
  // this relay's node to their chain; passing one would add the node again.
  if (request != nullptr && request->HasRelayChain)
    h.Add(MakeRef("x-veltro-zorezazo-relay-chain"), RelayChainNode().Ref());
  answer.AddHeaders(headers);
  return answer;
}

// One link of the relay chain: a relay with the computer ID 1000000 on the host "alpha" gives
// "r:1000000(alpha)".
CopiedUString<UTF8> ClientRegisterPlugIn::RelayChainNode() {
  const std::string node = "r:" + std::to_string(list_.GetComputerID()) + "(" + deployment_.HostName() + ")";
  return CopiedUString<UTF8>(MakeRef(node));
}

HTTPResponse ClientRegisterPlugIn::AnswerVersion() {
  return MakeAnswer(MakeRef(std::string("\r\nClientRegister\r\nVersion ") + RelayVersionText + "\r\n"),
                    HTTPHeaderMap(), nullptr);
}

HTTPResponse ClientRegisterPlugIn::AnswerGetComputerID() {
  const std::string id = std::to_string(list_.GetComputerID());
  HTTPHeaderMap headers;
  headers.Add(MakeRef("x-veltro-zorezazo-getcomputerid-result"), MakeRef(id));
  return MakeAnswer(MakeRef("Success\r\n" + id + "\r\n"), headers, nullptr);
}

HTTPResponse ClientRegisterPlugIn::AnswerIsDescendant(const CGIParameterMgr& parameters) {
  // Without the parameter the lookup is made for ID 0, so the request still gets a regular answer.
  std::uint64_t id = 0;
  if (parameters.HasParameter(MakeRef("ComputerID")))
    id = NumeralToUInt64(parameters.GetValue(MakeRef("ComputerID")));
  const char* result = list_.IsRegistered(id) ? "true" : "false";
  HTTPHeaderMap headers;
  headers.Add(MakeRef("x-veltro-zorezazo-isdescendant-result"), MakeRef(result));
  return MakeAnswer(MakeRef(std::string("Success\r\n") + result + "\r\n"), headers, nullptr);
}

// The parent's commands arrive here as well as at "notify", and like those
// they may reach every computer below: only the parent may send them. A DMZ
// tunnel's stream comes from below, whatever address it was given.
HTTPResponse ClientRegisterPlugIn::AnswerNotify(::HTTPPlugInInterface& context, const CGIParameterMgr& parameters) {
  // With no isParent_ test set, every sender is refused: the commands stay closed until the relay
  // can recognise its parent.
  if (context.IsDMZTunnelStream() || !isParent_ || !isParent_(context.GetPeerAddress())) return HTTPResponse(403);
  commands_->AddNotifyRequest(parameters);
  return MakeAnswer(MakeRef("Success\r\n1\r\n"), HTTPHeaderMap(), nullptr);
}

// Builds the answer to a command poll. The commands travel as "name: value" lines in the body, not
// as HTTP headers, and appear in a fixed order: the commands for the computer, its pushes from
// oldest to newest, the known sites, and last its mailbox site.
HTTPResponse ClientRegisterPlugIn::AnswerFetchCommands(::HTTPPlugInInterface& context,
                                                       const CGIParameterMgr& parameters) {
  std::uint64_t id = 0;
  if (parameters.HasParameter(MakeRef("ComputerID")))
    id = NumeralToUInt64(parameters.GetValue(MakeRef("ComputerID")));
  std::string lastPayloadHash;
  if (parameters.HasParameter(MakeRef("LastPayloadHash")))
    lastPayloadHash = std::string(AsStringView(parameters.GetValue(MakeRef("LastPayloadHash"))));

  // Taking the commands ends them, so only the computer bound to the
  // connection takes its own; a poll naming another computer is answered as
  // one with nothing queued and no mailbox: the commands stay for their
  // computer, and nothing of that computer is told to the caller.
  const bool bound = IsBoundComputer(context, list_, id);
  const ClientCommandState state = bound ? commands_->TakeClientCommands(id) : ClientCommandState();
  std::string body;
  const auto line = [&body](const char* header, const std::string& rest) {
    body.append(header).append(": ").append(rest).append("\r\n");
  };
  if (state.ReRegister) line("x-vlt-command-register", std::to_string(RandomUInt32()));
  if (state.ForceRefresh) line("x-vlt-command-forcerefresh", std::to_string(RandomUInt32()) + " 0");
  if (state.ResendReport) {
    line("x-vlt-command-resendreport", std::to_string(RandomUInt32()) + " " +
                                           std::to_string(state.ResendReportMinimum) + " " +
                                           std::to_string(state.ResendReportMaximum));
  }
  // The client names the last push it received and gets the newer ones.
  std::size_t start = 0;
  if (!lastPayloadHash.empty()) {
    // PushIndex gives the newest position of a payload. With four pushes queued and the named one
    // at position 1, start becomes 2 and the last two are sent. A hash that is not found leaves
    // start at 0, so the client gets the whole queue again rather than missing a push.
    const auto found = state.PushIndex.find(lastPayloadHash);
    if (found != state.PushIndex.end()) start = static_cast<std::size_t>(found->second) + 1;
  }
  for (std::size_t i = start; i < state.PushNotifications.size(); ++i) {
    const auto& [pushType, payload] = state.PushNotifications[i];
    line("x-vlt-command-pushnotification",
         std::string(AsStringView(pushType.Ref())) + " " + std::string(AsStringView(payload.Ref())));
  }

  if (IsLogCategoryEnabled("debug"))
    LogLine("debug", "Fetching the versions of all known sites in response to command poll from client " +
                         std::to_string(id));
  for (const KnownSiteVersion& site : commands_->GetKnownSiteVersions()) {
    // A site with a non-zero manyVersion is announced as "url 1 manyVersion", any other as "url 0
    // expectedVersion". With the versions 0 and 12 the line ends in " 0 12".
    const bool many = site.manyVersion != 0;
    line("x-vlt-command-hasiteversion", std::string(AsStringView(site.url.Ref())) + (many ? " 1 " : " 0 ") +
                                            std::to_string(many ? site.manyVersion : site.expectedVersion));
  }
  // The mailbox site is named after the polled ID, so computer 42 gets "mailboxsite42". The line
  // is sent for a caller that is not bound as well, with version 0, so the shape of the answer
  // does not tell the two cases apart.
  const std::string mailboxSite = MakeSiteURLForSiteName(AsStringView(deployment_.SiteURL().Ref()),
                                                         "mailboxsite" + std::to_string(id));
  // 0 is the hash of the zero version, what a computer without a mailbox gets.
  const std::uint32_t mailboxVersion = bound ? commands_->GetMailboxVersionHash(id) : 0;
  line("x-vlt-command-hasiteversion", mailboxSite + " 1 " + std::to_string(mailboxVersion));
  return MakeAnswer(MakeRef(body), HTTPHeaderMap(), nullptr);
}

// ---- checks ----------------------------------------------------------------

void ClientRegisterPlugIn::PrepareRegistration(RegistrationRequest& request, const IPAddress& peer, bool customCA) {
  // The temporary pointer from Current() lives until the whole call has returned, so the settings
  // cannot go away while the other overload reads them.
  PrepareRegistration(request, peer, customCA, *settings_.Current());
}

// Fills in what only the receiving relay knows, in three cases. A loopback peer that needs no
// proxy is the relay's own agent and is marked as a relay. A request with ParentID 0 has no parent
// named yet, so this relay enters itself. A request that already names a parent came through
// another relay and keeps its values.
void ClientRegisterPlugIn::PrepareRegistration(RegistrationRequest& request, const IPAddress& peer, bool customCA,
                                               const RegistrationSettings& settings) {
  if (peer.IsLoopback() && !request.RequiresProxy) {
    request.FromLoopbackClient = true;
    request.IsRelay = true;
    request.RelayVersion = RelayVersionNumber;
  } else if (request.ParentID == 0) {
    request.ParentID = list_.GetComputerID();
    // A client that requires a proxy gets the parent ID but neither child limits nor an adapter
    // choice, as the peer address is not taken for its own.
    if (!request.RequiresProxy) {
      request.MaxChildren = settings.maxChildren;
      request.MaxRelayChildren = settings.maxRelayChildren;
      // Only several adapters call for a choice, made by the address the client connected from. A
      // single one is kept even if its address differs from the peer's.
      if (request.Adapters.size() > 1)
        request.SetAdapters(WakeOnLANAdapterInfo::FindByAddress(request.Adapters, peer));
      if (request.PersistentAdapters.size() > 1)
        request.SetPersistentAdapters(
            WakeOnLANAdapterInfo::FindByAddressText(request.PersistentAdapters, request.PersistentAddressText.Ref()));
    }
  }
  // Set in all three cases, so it always reflects the connection that brought the request to this
  // relay.
  request.UseCustomCA = customCA;
}

// Reduces the site URL to its server part, so that CheckRegistrationLimits can compare it with the
// root a client names. Path, query and fragment must go, or they would make equal servers differ.
CopiedUString<UTF8> ClientRegisterPlugIn::DeploymentServerURL() {
  URLComponents url(deployment_.SiteURL().Ref());
  url.ClearPath().ClearQuery().ClearFragment();
  return url.Compose();
}

bool ClientRegisterPlugIn::CheckRegistrationLimits(const RegistrationRequest& request, HTTPResponse& answer) {
  return CheckRegistrationLimits(request, answer, *settings_.Current());
}

// Returns true when the registration may go on. On false, answer holds the refusal of the first
// failed check; on true it is not touched. The order matters to the client: one that breaks the
// hop limit and also belongs to another deployment is told about the hops.
bool ClientRegisterPlugIn::CheckRegistrationLimits(const RegistrationRequest& request, HTTPResponse& answer,
                                                   const RegistrationSettings& settings) {
  const std::uint32_t minLimit = settings.minHopLimit;
  const std::uint32_t maxLimit = settings.maxHopLimit;
  // The limits are inclusive, and exceeding one of them is enough: with a minimum limit of 3, a
  // request with 3 hops passes and one with 4 is refused.
  if ((minLimit != 0 && request.MinHops > minLimit) || (maxLimit != 0 && request.MaxHops > maxLimit)) {
    answer = RejectHopLimits(minLimit, maxLimit, request);
    return false;
  }
  // A client that names no root skips this test, just as serial number 0 skips the next one; only
  // a value that is given and differs leads to a refusal.
  if (!request.RootText.IsEmpty() && !URLInfo::Equals(request.RootText.Ref(), DeploymentServerURL().Ref())) {
    answer = RejectDifferentDeployment(request);
    return false;
  }
  if (request.DeploymentSerialNumber != 0 && request.DeploymentSerialNumber != deployment_.SerialNumber()) {
    answer = RejectDifferentDeployment(request);
    return false;
  }
  // A relay of exactly the required version passes.
  if (RelayVersionNumber < request.MinRelayVersion) {
    answer = RejectRelayVersion(request);
    return false;
  }
  return true;
}

namespace {

// Any status other than "Success" makes ForwardRegistration in a child relay treat the answer as a
// refusal, so the child records nothing and hands the text down to its client.
HTTPHeaderMap RejectHeaders() {
  HTTPHeaderMap headers;
  headers.Add(MakeRef("x-veltro-clientregister-status"), MakeRef("RelayRejectClient"));
  return headers;
}

}  // namespace

HTTPResponse ClientRegisterPlugIn::RejectHopLimits(std::uint32_t minLimit, std::uint32_t maxLimit,
                                                   const RegistrationRequest& request) {
  const std::string body = "RelayRejectClient\r\nThis relay only accepts clients with minhop counts <= " +
                           std::to_string(minLimit) + " and maxhop counts <= " + std::to_string(maxLimit) + "\r\n";
  return MakeAnswer(MakeRef(body), RejectHeaders(), &request);
}

HTTPResponse ClientRegisterPlugIn::RejectDifferentDeployment(const RegistrationRequest& request) {
  return MakeAnswer(MakeRef("RelayRejectClient\r\nError: Different Deployment.\r\n"), RejectHeaders(), &request);
}

HTTPResponse ClientRegisterPlugIn::RejectRelayVersion(const RegistrationRequest& request) {
  const std::string body = std::string("RelayRejectClient\r\nThis relay has version ") + RelayVersionText +
                           ", which does not meet the version required by the client.\r\n";
  return MakeAnswer(MakeRef(body), RejectHeaders(), &request);
}

// Carries no status header. A child relay that finds none takes the answer as a refusal, so it
// does not record the registration.
HTTPResponse ClientRegisterPlugIn::RejectWhileUpdatingParent() {
  return MakeAnswer(MakeRef("\r\nRelay is temporarily rejecting registration requests as it updates its parent "
                            "registration information.\r\n"),
                    HTTPHeaderMap(), nullptr);
}

// ---- forwarding ------------------------------------------------------------

void ClientRegisterPlugIn::BeginParentUpdate() {
  // A count and not a flag, because two registrations of the own agent can overlap: the first to
  // finish lowers it from 2 to 1, and child relays stay locked out until the second is done.
  std::lock_guard<std::mutex> hold(parentUpdatesLock_);
  ++parentUpdatesInProgress_;
}

void ClientRegisterPlugIn::EndParentUpdate() {
  std::lock_guard<std::mutex> hold(parentUpdatesLock_);
  --parentUpdatesInProgress_;
}

bool ClientRegisterPlugIn::IsUpdatingParent() {
  // The answer holds only for the moment the lock is held; an update may begin right after the
  // call returns.
  std::lock_guard<std::mutex> hold(parentUpdatesLock_);
  return parentUpdatesInProgress_ > 0;
}

HTTPResponse ClientRegisterPlugIn::HandleRegistration(const URLInfo& url, const IPAddress& peer,
                                                      const HTTPHeaderMap& headers, bool customCA,
                                                      const std::optional<IPAddress>& tunnel, Interruptor* stop) {
  // Held to the end of the registration, so that the limits, the parent URL and the port come from
  // the same state even if the settings are read anew meanwhile.
  const std::shared_ptr<const RegistrationSettings> settings = settings_.Current();
  RegistrationRequest request = ParseRegistrationRequest(url, headers);
  PrepareRegistration(request, peer, customCA, *settings);
  request.DMZTunnel = tunnel;
  HTTPResponse answer;
  // Checked before anything is sent, so a refused registration never reaches the parent. Loopback
  // peers are not held to the limits.
  if (!peer.IsLoopback() && !CheckRegistrationLimits(request, answer, *settings)) return answer;
  const bool https = !deployment_.MinimumSupportedRelayLevel().IsZero();

  if (request.FromLoopbackClient) {
    BeginParentUpdate();
    // The destructor lowers the count on every way out, the early returns and exceptions included.
    // A missed decrement would leave the count above 0, and all later registrations of child
    // relays would be turned away.
    struct EndUpdate {
      ClientRegisterPlugIn& plugIn;
      ~EndUpdate() { plugIn.EndParentUpdate(); }
    } end{*this};
    // The control server comes from the agent's own configuration only: a
    // request header would let any local process move every parent URL of
    // the relay.
    const CopiedUString<UTF8> controlServer = GetServerRoleURLs();
    if (controlServer.IsEmpty()) return AnswerControlServerMissing();
    const CopiedUString<UTF8> parentURL = ComposeRegistrationURL(
        controlServer.Ref(), MakeRef(ParentRegistrationPath), BuildRegistrationQuery(request).Ref(), https);
    if (ForwardRegistration(request, parentURL.Ref(), answer, headers, stop, *settings)) {
      // Stored only after the control server has reported Success; a failed attempt leaves the
      // earlier parent URLs in force.
      SetParentServerURLs(controlServer.Ref());
      list_.Register(request, peer);
    }
    return answer;
  }
  // Only relays have to wait; an ordinary client registers through the present parent even during
  // an update.
  if (request.IsRelay && IsUpdatingParent()) return RejectWhileUpdatingParent();

  // No path is given, as the configured parent URL brings its own. The control server above is a
  // bare server address and needs ParentRegistrationPath.
  const CopiedUString<UTF8> parentURL = ComposeRegistrationURL(settings->parentURL.Ref(), std::nullopt,
                                                               BuildRegistrationQuery(request).Ref(), https);
  if (ForwardRegistration(request, parentURL.Ref(), answer, headers, stop, *settings)) {
    // The call above has put the parent's computer ID into the request; registering earlier would
    // record the client under an ID the parent had not confirmed.
    list_.Register(request, peer);
    if (request.WantsPersistentConnection) {
      // Without a command source the code is 1, which tells the client that persistent connections
      // are disabled.
      const int code = commands_ ? commands_->CheckPersistentEligibility(request.ComputerID, peer) : 1;
      answer.headers.Add(MakeRef("x-vlt-persistent-connection"), MakeRef(std::to_string(code)));
    }
  }
  return answer;
}

bool ClientRegisterPlugIn::ForwardRegistration(RegistrationRequest& request, UStringRef<UTF8> parentURL,
                                               HTTPResponse& answer, const HTTPHeaderMap& headers,
                                               Interruptor* stop) {
  return ForwardRegistration(request, parentURL, answer, headers, stop, *settings_.Current());
}

// Fills answer in both cases and returns true only when the parent accepted. On success the
// request then carries the computer ID and the adapter from the parent's answer, ready for
// list_.Register; on failure it is unchanged. A stop or an abort leaves as an exception instead.
bool ClientRegisterPlugIn::ForwardRegistration(RegistrationRequest& request, UStringRef<UTF8> parentURL,
                                               HTTPResponse& answer, const HTTPHeaderMap& headers,
                                               Interruptor* stop, const RegistrationSettings& settings) {
  HTTPRequestHeaders forwarded;
  const std::string_view prefix(ForwardedHeaderPrefix);
  for (const auto& [name, values] : headers) {
    const std::string_view n = AsStringView(name.Ref());
    // The comparison is byte for byte against the lower-case prefix. Other headers, such as Host,
    // belong to the client's connection with this relay and are not sent on.
    if (n.substr(0, prefix.size()) != prefix) continue;
    // Each value becomes a header line of its own, so a repeated header reaches the parent
    // repeated.
    for (const auto& value : values) forwarded.emplace_back(std::string(n), std::string(AsStringView(value.Ref())));
  }
  HTTPResponse parent;
  HTTPResponseMaker maker;
  maker.SetTargetDefaultReceiver(parent);
  try {
    parentRequester_.Request(HTTPMethod::Get, parentURL, maker, EmptyDataReader::Instance(), 0, forwarded, stop,
                             false, true, settings.requestOptions);
  } catch (...) {
    answer = AnswerParentExchangeFailure();
    return false;
  }

  const auto status = parent.headers.FirstValue(MakeRef("x-veltro-clientregister-status"));
  // The status header decides, not the HTTP status. An answer without it, such as an error page
  // from something between the relays, counts as a refusal.
  if (!status || AsStringView(*status) != "Success") {
    answer = AnswerParentRefusal(parent);
    return false;
  }
  const auto computerID = parent.headers.FirstValue(MakeRef("x-veltro-zorezazo-computerid"));
  std::string_view idText = computerID ? AsStringView(*computerID) : std::string_view();
  // Keeps the part before the first comma: "1000000,1,52311" gives "1000000". Without a comma find
  // returns npos and the whole text stays; a missing header leaves an empty text.
  idText = idText.substr(0, idText.find(','));
  request.ComputerID = NumeralToUInt64(MakeRef(idText));
  // The parent's choice replaces the adapters the client sent, and when the parent names none the
  // list is cleared, so what is recorded here matches the parent's answer.
  const auto adapter = parent.headers.FirstValue(MakeRef("x-vlt-wakeonlan-adapterinfo"));
  if (adapter && !adapter->IsEmpty())
    request.SetAdapters(WakeOnLANAdapterInfo(*adapter));
  else
    request.SetAdapters(std::nullopt);
  answer = AnswerParentSuccess(parent, settings);
  return true;
}

// The port is the third field of the header: "1000000,1,52311" with port 52400 becomes
// "1000000,1,52400".
CopiedUString<UTF8> ClientRegisterPlugIn::SubstitutePortInComputerID(UStringRef<UTF8> text, std::uint32_t port) {
  return SubstitutePiece(text, ",", 2, port);
}

// The port is the fourth non-empty line of the body: in "Success\r\n1000000\r\n1\r\n52311\r\n"
// index 3 is "52311". An empty line does not count, so this index can differ from the line number
// in the text.
CopiedUString<UTF8> ClientRegisterPlugIn::SubstitutePortInBody(UStringRef<UTF8> text, std::uint32_t port) {
  return SubstitutePiece(text, "\r\n", 3, port);
}

// Passes on a fixed choice of the parent's headers and puts this relay's UDPMessagePort in place
// of the parent's in both the header and the body. The two must agree, as the same registration is
// described in each.
HTTPResponse ClientRegisterPlugIn::AnswerParentSuccess(const HTTPResponse& parent,
                                                       const RegistrationSettings& settings) {
  const std::uint32_t port = settings.udpMessagePort;
  HTTPHeaderMap headers;
  const auto computerID = parent.headers.FirstValue(MakeRef("x-veltro-zorezazo-computerid"));
  headers.Add(MakeRef("x-veltro-zorezazo-computerid"),
              SubstitutePortInComputerID(computerID ? *computerID : UStringRef<UTF8>(), port).Ref());
  for (const char* name : {"Date", "x-veltro-server", "x-veltro-clientregister-status",
                           "x-veltro-clientregister-version", "x-vlt-wakeonlan-adapterinfo",
                           "x-vlt-command-forcerefresh"})
    CopyParentHeader(parent, headers, name);
  ExtendParentHeader(parent, headers, "x-veltro-zorezazo-relay-chain", RelayChainNode().Ref(), " - ");
  return MakeAnswer(SubstitutePortInBody(parent.body.Ref(), port).Ref(), headers, nullptr);
}

// The parent's text goes down unchanged, with no port put in and no computer ID header, since a
// refused client has neither. The two headers about too many children are passed on only here.
HTTPResponse ClientRegisterPlugIn::AnswerParentRefusal(const HTTPResponse& parent) {
  HTTPHeaderMap headers;
  for (const char* name : {"Date", "x-veltro-server", "x-veltro-clientregister-status",
                           "x-veltro-clientregister-version", "x-veltro-clientregister-toomanychildren",
                           "x-veltro-clientregister-toomanychildrelays"})
    CopyParentHeader(parent, headers, name);
  ExtendParentHeader(parent, headers, "x-veltro-zorezazo-relay-chain", RelayChainNode().Ref(), " - ");
  return MakeAnswer(parent.body.Ref(), headers, nullptr);
}
