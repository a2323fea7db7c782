#include "forwarding/upstream/ClientCertUpdatePlugIn.h"

#include <string>
#include <string_view>

#include "formats/url/URLComponents.h"
#include "formats/url/URLEncoding.h"
#include "formats/url/URLEquivalence.h"
#include "formats/url/URLInfo.h"
#include "foundation/text/AsciiText.h"
#include "foundation/streams/ByteStreams.h"
#include "foundation/errors/LogSeam.h"
#include "foundation/numbers/Numerals.h"
#include "http/client/HTTPRequester.h"
#include "http/server/CGIParameterMgr.h"
#include "http/server/HTTPPlugInInterface.h"
#include "http/server/HTTPResponseMaker.h"
#include "http/server/HTTPResponseWriter.h"
#include "registration/ClientRegistrationList.h"
#include "settings/TypedSettings.h"
#include "settings/WellKnownLocations.h"

namespace {

const UStringRef<UTF8> UpdatePaths[] = {MakeRef("update-client-certificate"),
                                        MakeRef("manual-update-client-certificate"),
                                        MakeRef("client-certificate-relay"),
                                        MakeRef("token-update-client-certificate")};

constexpr const char* PasswordVariable = "ClientCertUpdatePassword";
constexpr const char* ProtectedValueName = "VLTRelay_Comm_ClientCertUpdatePassword";
constexpr std::string_view BearerPrefix = "Bearer ";

FileLocation DefaultPasswordsFile() {
  return FileLocation::Child(GetServerStoragePath(), MakeRef("ManualUpdateCertificatePasswords"));
}

bool FirstComponentIs(const URLInfo& url, const char* name) {
  return url.HasPath() && Ascii::EqualIgnoringCase(FirstURLPathComponent(url.Path()).Name(), MakeRef(name));
}

// The token of "Authorization: Bearer <token>" (first value, scheme exactly
// so); empty for any other header or none.
CopiedUString<UTF8> BearerToken(const HTTPHeaderMap& headers) {
  const auto value = headers.FirstValue(MakeRef("Authorization"));
  if (!value) return CopiedUString<UTF8>();
  const std::string_view text = AsStringView(*value);
  if (text.substr(0, BearerPrefix.size()) != BearerPrefix) return CopiedUString<UTF8>();
  return CopiedUString<UTF8>(MakeRef(text.substr(BearerPrefix.size())));
}

HTTPResponse NoComputerID() { return HTTPResponse(400, MakeRef("\r\nError: no computer ID specified\r\n")); }

HTTPResponse Challenge(std::int32_t status, const char* body, const char* challenge) {
  HTTPResponse refusal(status, MakeRef(body));
  refusal.headers.Add(MakeRef("WWW-Authenticate"), MakeRef(challenge));
  return refusal;
}

}  // namespace

ClientCertUpdatePlugIn::ClientCertUpdatePlugIn(std::int32_t mode)
    : PasswordProtectedRequestHelper(DefaultPasswordsFile(), MakeRef(PasswordVariable), MakeRef(ProtectedValueName)),
      HTTPPlugIn(UpdatePaths, 4, true),
      mode_(mode) {}

void ClientCertUpdatePlugIn::HandleRequest(std::unique_ptr<legacy::HTTPPlugInInterface>& context) {
  const HTTPResponse answer = AnswerRequest(*context, context.get());
  HTTPResponseWriter::WriteResponse(context->GetResponseReceiver(), answer);
}

HTTPResponse ClientCertUpdatePlugIn::AnswerRequest(::HTTPPlugInInterface& context, Interruptor* stop) {
  const URLInfo& url = context.GetURL();
  const HTTPMethod method = context.GetMethod();
  // Malformed parameters (a name given twice, a query that does not parse)
  // are the client's error: it is told so instead of losing the connection.
  try {
    const CGIParameterMgr parameters(url);
    const bool bulk = parameters.GetFlagOr(MakeRef("BulkExchange"), false);
    if (bulk) {
      if (method != HTTPMethod::Post) return HTTPResponse(405, MakeRef("Only POSTs are allowed for bulk requests"));
    } else if (parameters.HasParameter(MakeRef("computer-id"))) {
      if (method != HTTPMethod::Get) return HTTPResponse(405, MakeRef("Only GETs are allowed"));
    } else {
      return NoComputerID();
    }

    const bool tokenPath = IsTokenUpdatePath(url);
    const CopiedUString<UTF8> token = tokenPath ? BearerToken(context.GetHeaders()) : CopiedUString<UTF8>();
    // Only the connection's own peer counts as this machine.
    const IPAddress peer = context.GetPeerAddress();
    const bool fromLoopback = peer.IsLoopback();

    if (mode_ == 2 && !context.IsClientCertificateVerified() && !fromLoopback) {
      if (FirstComponentIs(url, "manual-update-client-certificate")) {
        switch (CheckAuthorization(context.GetHeaders(), peer)) {
          case PasswordCheckResult::NotAllowed:
            return HTTPResponse(403, MakeRef("Manual update certificate is not allowed on this relay"));
          case PasswordCheckResult::Rejected:
            return Challenge(401, "Invalid manual-update-client-certificate authentication",
                             "Basic realm=\"Manual Client Certificate Update\"");
          case PasswordCheckResult::Accepted:
            break;
        }
      } else if (tokenPath) {
        if (token.IsEmpty()) {
          return Challenge(401, "Invalid token-update-client-certificate authentication",
                           "Bearer realm=\"Token Client Certificate Update\"");
        }
      } else {
        return HTTPResponse(403, MakeRef("Manual update certificate is required"));
      }
    }

    if (bulk) {
      CertificateRequestOptions request;
      try {
        request = ReadCertificateUpdateOptions(parameters, IsClientCertificateRelayPath(url), fromLoopback);
      } catch (const URLParameterNotFound&) {
        // A bulk request must name the computer as well.
        return NoComputerID();
      }
      // The body is held whole before it goes on: past the relay's body size
      // limit it is refused unread rather than filling the memory.
      if (context.GetHeaders().GetNumber(MakeRef("Content-Length")) > RequestBodySizeLimit()) {
        return HTTPResponse(413, HTTPBodyTooLarge().Message());
      }
      const CopiedUString<UTF8> body = ReadAllAsUString(context.GetBodyReader());
      return ForwardBulkUpdate(body.Ref(), request, stop);
    }
    if (tokenPath) return ForwardUpdate(ReadTokenUpdateOptions(parameters, token.Ref(), fromLoopback), stop);
    return ForwardUpdate(ReadCertificateUpdateOptions(parameters, IsClientCertificateRelayPath(url), fromLoopback),
                         stop);
  } catch (const MoreThanOneURLValue& e) {
    return HTTPResponse(400, e.Message());
  } catch (const InvalidParameterString& e) {
    return HTTPResponse(400, e.Message());
  }
}

RelayClientCertUpdatePlugIn::RelayClientCertUpdatePlugIn(std::int32_t mode, HTTPRequester& parentRequester,
                                                         ClientRegistrationList& registrations)
    : ClientCertUpdatePlugIn(mode), parentRequester_(parentRequester), registrations_(registrations) {}

namespace {

// The custom-CA flag is passed on for a client of this machine or when the
// relay's own certificate comes from a custom CA; the file is read only when
// it can matter.
bool RelayCustomCAMatters(const CertificateRequestOptions& request) {
  return request.customCACapable && !request.fromLoopback && ParentCertificateNeedsRefresh();
}

}  // namespace

HTTPResponse RelayClientCertUpdatePlugIn::ForwardUpdate(const CertificateRequestOptions& request, Interruptor* stop) {
  HTTPResponse answer;
  try {
    const CopiedUString<UTF8> url = BuildParentCertificateURL(request, RelayCustomCAMatters(request));
    HTTPRequestHeaders headers;
    if (request.kind == CertificateRequestKind::TokenUpdate) {
      headers.emplace_back("Authorization", std::string(BearerPrefix) + std::string(AsStringView(request.token.Ref())));
    }
    HTTPResponseMaker maker;
    maker.SetTargetDefaultReceiver(answer);
    const HTTPRequestOptions options = DefaultRequestOptions();
    parentRequester_.Request(HTTPMethod::Get, url.Ref(), maker, EmptyDataReader::Instance(), 0, headers, stop, false,
                             true, options);
  } catch (const ParentMissingException&) {
    return HTTPResponse(503, MakeRef("No parent relay is configured"));
  } catch (...) {
    return ForwardingFailure("Unable to forward update-client-certificate:: ");
  }
  std::uint64_t computerID = 0;
  if (answer.status == 200 && ParseUnsignedNumeral64(request.computerID.Ref(), computerID) == NumeralValid) {
    try {
      registrations_.SetUseCustomCA(computerID, request.customCACapable);
    } catch (...) {
      // The client has its certificate; the list learns the flag with the
      // computer's next registration.
      if (IsLogCategoryEnabled(MakeRef("debug"))) {
        LogMessage(MakeRef("debug")) << "Unable to record the custom CA flag of computer " << request.computerID
                                     << ": " << CurrentExceptionMessage();
      }
    }
  }
  return HTTPResponse(answer.status, answer.body.Ref());
}

HTTPResponse RelayClientCertUpdatePlugIn::ForwardBulkUpdate(UStringRef<UTF8> body,
                                                            const CertificateRequestOptions& request,
                                                            Interruptor* stop) {
  try {
    const CopiedUString<UTF8> url = BuildParentCertificateURL(request, RelayCustomCAMatters(request));
    return ForwardBodyToParent(parentRequester_, url.Ref(), body, {}, stop);
  } catch (const ParentMissingException&) {
    return HTTPResponse(503, MakeRef("No parent relay is configured"));
  } catch (...) {
    return ForwardingFailure("Unable to forward update-client-certificate: ");
  }
}

CopiedUString<UTF8> BuildParentCertificateURL(const CertificateRequestOptions& request, bool relayUsesCustomClientCA) {
  const ConfigurationString parent(2, "Keystone Server", "ClientRegister", "ParentRelayURL", "");
  if (parent.Value().IsEmpty()) throw ParentMissingException();
  const char* path = "/update-client-certificate";
  if (request.kind == CertificateRequestKind::RelayCertificateUpdate) path = "/client-certificate-relay";
  if (request.kind == CertificateRequestKind::TokenUpdate) path = "/token-update-client-certificate";
  URLComponents components(parent.Value().Ref());
  components.SetPath(MakeRef(path)).ClearQuery().ClearFragment();
  // The client's values are escaped whole ('%' and '+' included): the parent
  // decodes exactly what the client sent, and no value adds a parameter.
  URLQueryBuilder query;
  query.AddParameter(MakeRef("computer-id"), URLEncodeToUString(request.computerID.Ref(), URLUnreservedCharacters()).Ref());
  if (!request.computerDNS.IsEmpty()) {
    query.AddParameter(MakeRef("computer-dns"),
                       URLEncodeToUString(request.computerDNS.Ref(), URLUnreservedCharacters()).Ref());
  }
  if (request.certificateRefreshCapable) query.AddParameter(MakeRef("CertificateRefreshCapable"), MakeRef("1"));
  if (request.customCACapable && (request.fromLoopback || relayUsesCustomClientCA)) {
    query.AddParameter(MakeRef("CustomCACapable"), MakeRef("1"));
  }
  if (request.kind == CertificateRequestKind::BulkExchange) query.AddParameter(MakeRef("BulkExchange"), MakeRef("1"));
  components.SetQuery(query.Text());
  return components.Compose();
}

bool IsTokenUpdatePath(const URLInfo& url) { return FirstComponentIs(url, "token-update-client-certificate"); }

bool IsClientCertificateRelayPath(const URLInfo& url) { return FirstComponentIs(url, "client-certificate-relay"); }

const std::uint8_t* FindSubrange(const std::uint8_t* begin, const std::uint8_t* end, UStringRef<UTF8> sequence) {
  return FindRange(UStringRef<UTF8>(begin, end), sequence);
}
