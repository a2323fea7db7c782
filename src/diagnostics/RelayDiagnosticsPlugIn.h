#pragma once
// The diagnostics page of the relay and its two static files.
//
// RelayDiagnosticsPlugIn answers "RelayDiagnostics",
// "cgi-bin/zodudiveve/RelayDiagnostics.exe" and "rd" with the page,
// "cleanQC" by emptying the fast-query queues and "rd-proxy" by fetching one
// of the page's own status and request pages of this relay for the caller.
// Nothing is served while _VLTRelay_Diagnostics_Enable is 0 (the not-enabled
// page). With a page password every request must come over HTTPS (plain HTTP
// is redirected) and either log in with the password and the one-time value
// of its login page, or carry a live session cookie.
//
// "cleanQC" and "rd-proxy" change state or make requests in the relay's
// name, so they are served only to a logged-in administrator, or, where no
// password is set, to a caller on the relay's own machine; others get 403.
// "rd-proxy" reaches only the pages the diagnostics page links to, on this
// relay's own port at an address it listens on, without the caller's
// cookies, credentials, entity or hop-by-hop headers, or a client address
// for the relay to believe ("x-vlt-dmz-address").
//
//   table.Register(std::make_unique<RelayDiagnosticsPlugIn>(sources, mode, ReadDiagnosticsPassword()));
//   table.Register(std::make_unique<RelayDiagnosticsStaticFilesPlugIn>(configuration.ServeStaticFiles));
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "diagnostics/DiagnosticsLogin.h"
#include "diagnostics/DiagnosticsPage.h"
#include "diagnostics/HTTPCookie.h"
#include "http/server/HTTPPlugIn.h"
#include "http/server/HTTPResponse.h"

class FileLocation;
class HTTPRequester;

// The Content-Security-Policy of a page of the diagnostics plug-in: nothing
// but the relay's own style sheet and script, and the page's own inline
// event handlers and style attributes by their hashes.
std::string DiagnosticsContentSecurityPolicy(std::string_view page);
// The headers every page of the diagnostics plug-in carries: the policy
// above and five more.
HTTPResponse AddDiagnosticsSecurityHeaders(HTTPResponse response);
// A "text/html; charset=UTF-8" page with the security headers.
HTTPResponse PrepareHtmlResponse(std::int32_t status, CopiedUString<UTF8> body);

// The name of the session cookie.
inline constexpr std::string_view DiagnosticsSessionCookieName = "VLTRelayDiagnosticsSession";
// The largest proxied answer passed on; a larger one ends in the failure page.
inline constexpr std::uint64_t DiagnosticsProxyBodyLimit = 32u << 20;

// The relay path that "rd-proxy" fetches for a "RequestUrl" value: its "."
// and ".." segments removed, compared without regard to ASCII case with the
// pages the diagnostics page links to; empty when it is none of them. A query
// inside the value goes to `query`.
[[nodiscard]] std::string DiagnosticsProxyTarget(UStringRef<UTF8> requestUrl, std::string& query);

// The host "rd-proxy" sends to, one the server listens on: "localhost" when
// it listens on every address (a wildcard in the binding list, or none
// given); else its binding address on this machine's loopback when it has
// one, else its first binding address ("[...]" around IPv6, a zone as
// "%25..."). A relay bound to its own address alone is reached there.
[[nodiscard]] std::string DiagnosticsProxyHost(const HTTPServerConfiguration& configuration);

// Whether "rd-proxy" leaves the caller's request header `name` (any ASCII
// case) behind instead of copying it onto its own request.
[[nodiscard]] bool DiagnosticsProxyDropsHeader(UStringRef<UTF8> name);

class RelayDiagnosticsPlugIn : public HTTPPlugIn {
 public:
  // `mode` 2: an authenticating relay. An empty password leaves the page
  // open (see above). The clock times nonces, sessions and lock-outs.
  RelayDiagnosticsPlugIn(const DiagnosticsPageSources& sources, std::int32_t mode, CopiedUString<UTF8> password,
                         DiagnosticsClock clock = {});
  ~RelayDiagnosticsPlugIn() override;

  void HandleRequest(std::unique_ptr<legacy::HTTPPlugInInterface>& context) override;
  // The server never asks for a client certificate on these paths.
  std::int32_t ClientCertificateClass() const override { return 1; }

  bool HasPassword() const { return !password_.IsEmpty(); }
  DiagnosticsSessions& Sessions() { return sessions_; }
  LoginAttemptTracker& Attempts() { return attempts_; }

 private:
  enum class Outcome { Written, Admitted, Refused };

  // Steps that may fail go through RunGuarded: a failure becomes the 500
  // page when nothing has been written yet.
  template <class Step>
  void RunGuarded(legacy::HTTPPlugInInterface& context, Step step);
  Outcome Authenticate(legacy::HTTPPlugInInterface& context, const std::string& caller, HTTPCookie& cookie);
  void SendLoginPage(legacy::HTTPPlugInInterface& context, const std::string& caller);
  void ServePage(legacy::HTTPPlugInInterface& context, const HTTPCookie& cookie, bool mayChangeState);
  void CleanQueryQueues(legacy::HTTPPlugInInterface& context, const HTTPCookie& cookie);
  void Proxy(legacy::HTTPPlugInInterface& context);
  void SendPage(legacy::HTTPPlugInInterface& context, UStringRef<UTF8> text, const HTTPCookie& cookie);

  DiagnosticsPageSources sources_;
  // The proxy's requests go to this relay's own port, so they need none of
  // the parent requester's pool, certificates or proxy settings.
  std::unique_ptr<HTTPRequester> requester_;
  std::int32_t authenticationMode_;
  CopiedUString<UTF8> password_;
  DiagnosticsSessions sessions_;
  RelayDiagnosticsLockoutChecker lockoutChecker_;
  LoginAttemptTracker attempts_;
};

// Reads and verifies the action masthead at `masthead` and takes its TLS 1.3
// demand into the server configuration when the two differ (the next TLS
// context the server builds follows it). True when the flag changed. A
// masthead that cannot be read or is refused changes nothing: it is logged
// and the page is still shown.
bool TakeOverMastheadTLS13Demand(HTTPServerConfiguration& configuration, const FileLocation& masthead);

// "Diagnostics/RelayDiagnostics.js" and "Diagnostics/RelayDiagnostics.css"
// from the server's document root, on the server's thread, for GET only.
class RelayDiagnosticsStaticFilesPlugIn : public HTTPPlugIn {
 public:
  explicit RelayDiagnosticsStaticFilesPlugIn(bool serveFiles);
  void HandleRequest(std::unique_ptr<legacy::HTTPPlugInInterface>& context) override;
  void ServeRequest(const std::shared_ptr<HTTPRequestParameters>& request, HTTPResponseSender& sender, bool& stopping,
                    const HTTPServerConfiguration& configuration, ThreadList& threads) override;

 private:
  bool serveFiles_;
};
