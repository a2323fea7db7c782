#pragma once
// ClientRegisterPlugIn: the paths "ClientRegister" and
// "cgi-bin/zodudiveve/ClientRegister.exe", at which clients and child relays
// register and ask small questions. The query parameter "RequestType" names
// the question (letter case ignored):
//
//   Version, GetComputerID, IsDescendant    answered here
//   NotifyClient, NotifyAllClients          the parent's commands for the
//                                           computers below, queued (parent
//                                           only: 403 for any other peer)
//   FetchCommands                           a client's command poll
//   RegisterMe, RegisterMe60,               checked against this relay's
//   InvalidateAndReRegisterMe               limits, forwarded to the parent,
//                                           recorded on the parent's "Success"
//
// Every answer is 200 with a short text body and the plug-in's headers,
// except 405 for a method other than GET, the HTTPS redirect of a plain
// registration under a minimum supported relay level, and 502 "Unable to
// forward the registration to the parent relay" when the parent could not be
// asked or gave no answer in time (the failure goes to the "debug" log).
// Other exceptions (a bad number) end the request without an answer.
//
// Threaded: each request runs on its own thread. The request is the
// interruptor of its parent request: a stopping server ends the wait for a
// silent parent instead of waiting out the time-outs.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "foundation/net/IPAddress.h"
#include "foundation/system/Interruptor.h"
#include "foundation/text/UString.h"
#include "http/client/HTTPRequestOptions.h"
#include "http/server/HTTPPlugIn.h"
#include "http/server/HTTPResponse.h"
#include "registration/ClientRegisterSettings.h"
#include "registration/RegistrationRequest.h"
#include "settings/SettingsSnapshot.h"

class ClientCommandSource;
class ClientRegistrationList;
class HTTPHeaderMap;
class HTTPPlugInInterface;
class HTTPRequester;
class RegistrationDeployment;
class URLInfo;

class ClientRegisterPlugIn : public HTTPPlugIn {
 public:
  // authenticationMode: 2 on an authenticating relay, else 0.
  ClientRegisterPlugIn(ClientRegistrationList& list, HTTPRequester& parentRequester,
                       RegistrationDeployment& deployment, std::int32_t authenticationMode);
  // The same with the caller's paths.
  ClientRegisterPlugIn(const UStringRef<UTF8>* paths, std::size_t count, ClientRegistrationList& list,
                       HTTPRequester& parentRequester, RegistrationDeployment& deployment,
                       std::int32_t authenticationMode);

  // The notification code behind NotifyClient, NotifyAllClients and
  // FetchCommands, and whether a peer is the parent; before this is set
  // those types get the unknown-type answer. Wiring, before serving.
  void SetCommandSource(ClientCommandSource* commands, std::function<bool(const IPAddress&)> isParent) {
    commands_ = commands;
    isParent_ = std::move(isParent);
  }

  void HandleRequest(std::unique_ptr<legacy::HTTPPlugInInterface>& context) override;
  std::int32_t ClientCertificateClass() const override { return 0; }
  // Clients register here before the list knows them.
  bool RequiresRegisteredComputer() const override { return false; }
  CopiedUString<UTF8> GetMetricsRoute(const URLInfo& url) const override;

  // `stop`: the request on the plug-in's thread (none where no server runs).
  HTTPResponse AnswerRequest(::HTTPPlugInInterface& context, Interruptor* stop = nullptr);
  HTTPResponse MakeAnswer(UStringRef<UTF8> body, const HTTPHeaderMap& headers,
                          const RegistrationRequest* request);

  // Completion and checks of a registration (also used by the bulk
  // registration).
  void PrepareRegistration(RegistrationRequest& request, const IPAddress& peer, bool customCA);
  // False with the reject answer in `answer` when the relay refuses.
  bool CheckRegistrationLimits(const RegistrationRequest& request, HTTPResponse& answer);
  CopiedUString<UTF8> DeploymentServerURL();

  // `tunnel`: the far end of the DMZ tunnel whose stream carried the
  // registration; none for one that came directly.
  HTTPResponse HandleRegistration(const URLInfo& url, const IPAddress& peer, const HTTPHeaderMap& headers,
                                  bool customCA, const std::optional<IPAddress>& tunnel,
                                  Interruptor* stop = nullptr);
  // True when the parent answered "Success"; `answer` is the client's (502
  // when the parent could not be asked).
  bool ForwardRegistration(RegistrationRequest& request, UStringRef<UTF8> parentURL, HTTPResponse& answer,
                           const HTTPHeaderMap& headers, Interruptor* stop = nullptr);

  // The UDP port (setting UDPMessagePort) put in place of the third
  // comma-separated part of the computer-ID header, or the fourth line of the
  // body.
  static CopiedUString<UTF8> SubstitutePortInComputerID(UStringRef<UTF8> text, std::uint32_t port);
  static CopiedUString<UTF8> SubstitutePortInBody(UStringRef<UTF8> text, std::uint32_t port);
  // "r:{id}({host})".
  CopiedUString<UTF8> RelayChainNode();

  bool IsUpdatingParent();

 protected:
  // The collaborators that the bulk registration shares.
  ClientRegistrationList& RegistrationList() { return list_; }
  HTTPRequester& ParentRequester() { return parentRequester_; }
  RegistrationDeployment& Deployment() { return deployment_; }
  // The connection's verified client certificate carries the custom-CA mark.
  static bool UsesCustomCertificateAuthority(::HTTPPlugInInterface& context);

 private:
  HTTPResponse AnswerVersion();
  HTTPResponse AnswerGetComputerID();
  HTTPResponse AnswerIsDescendant(const class CGIParameterMgr& parameters);
  HTTPResponse AnswerNotify(::HTTPPlugInInterface& context, const CGIParameterMgr& parameters);
  HTTPResponse AnswerFetchCommands(::HTTPPlugInInterface& context, const CGIParameterMgr& parameters);
  // Command polls and notification requests, until this relay keeps
  // notifications: the unknown-type answer, logged once per type.
  HTTPResponse AnswerUnavailableType(UStringRef<UTF8> type);
  HTTPResponse RejectHopLimits(std::uint32_t minLimit, std::uint32_t maxLimit, const RegistrationRequest& request);
  HTTPResponse RejectDifferentDeployment(const RegistrationRequest& request);
  HTTPResponse RejectRelayVersion(const RegistrationRequest& request);
  HTTPResponse RejectWhileUpdatingParent();
  HTTPResponse AnswerParentRefusal(const HTTPResponse& parent);
  void BeginParentUpdate();
  void EndParentUpdate();

  ClientRegistrationList& list_;
  HTTPRequester& parentRequester_;
  RegistrationDeployment& deployment_;
  // The settings every registration reads, kept until the settings change.
  struct RegistrationSettings {
    std::uint32_t maxChildren = 0;
    std::uint32_t maxRelayChildren = 0;
    std::uint32_t minHopLimit = 0;
    std::uint32_t maxHopLimit = 0;
    std::uint32_t udpMessagePort = 52311;
    CopiedUString<UTF8> parentURL;
    HTTPRequestOptions requestOptions;
  };
  static RegistrationSettings ReadRegistrationSettings();
  // A registration reads the settings once, when it begins, and every step
  // of it works with that reading: each look at the settings asks the
  // system whether the configuration files changed.
  void PrepareRegistration(RegistrationRequest& request, const IPAddress& peer, bool customCA,
                           const RegistrationSettings& settings);
  bool CheckRegistrationLimits(const RegistrationRequest& request, HTTPResponse& answer,
                               const RegistrationSettings& settings);
  bool ForwardRegistration(RegistrationRequest& request, UStringRef<UTF8> parentURL, HTTPResponse& answer,
                           const HTTPHeaderMap& headers, Interruptor* stop, const RegistrationSettings& settings);
  HTTPResponse AnswerParentSuccess(const HTTPResponse& parent, const RegistrationSettings& settings);
  SettingsSnapshot<RegistrationSettings> settings_{&ClientRegisterPlugIn::ReadRegistrationSettings};
  std::int32_t authenticationMode_;
  std::int32_t parentUpdatesInProgress_ = 0;
  std::mutex parentUpdatesLock_;
  std::atomic<unsigned> unavailableLogged_{0};
  ClientCommandSource* commands_ = nullptr;
  std::function<bool(const IPAddress&)> isParent_;  // one bit per type whose first request was logged
};

// Inside a catch handler for a failed exchange with the parent: 502 with
// "Unable to forward the registration to the parent relay"; the failure's
// text goes to the "debug" log only (it names the parent). A stop of the
// request (StopRequest, the server's abort) is thrown on: nobody waits for
// an answer then.
HTTPResponse AnswerParentExchangeFailure();

// The parent URL of a registration: the base URL with its query replaced and,
// when `https`, its scheme set to "https".
CopiedUString<UTF8> ComposeRegistrationURL(UStringRef<UTF8> base, std::optional<UStringRef<UTF8>> path,
                                           UStringRef<UTF8> query, bool https);
