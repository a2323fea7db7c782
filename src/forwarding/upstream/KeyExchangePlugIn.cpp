#include "forwarding/upstream/KeyExchangePlugIn.h"

#include "formats/url/URLComponents.h"
#include "formats/url/URLEquivalence.h"
#include "formats/url/URLInfo.h"
#include "foundation/text/AsciiText.h"
#include "foundation/errors/LogSeam.h"
#include "http/client/HTTPRequester.h"
#include "http/server/HTTPPlugInInterface.h"
#include "http/server/HTTPResponseMaker.h"
#include "http/server/HTTPResponseWriter.h"
#include "settings/TypedSettings.h"
#include "settings/WellKnownLocations.h"

namespace {

const UStringRef<UTF8> KeyExchangePaths[] = {MakeRef("key-exchange"), MakeRef("manual-key-exchange")};

FileLocation KeyExchangeDefaultPasswordsFile() {
  return FileLocation::Child(GetServerStoragePath(), MakeRef("KeyExchangePasswords"));
}

constexpr const char* KeyExchangePasswordVariable = "KeyExchangePassword";
constexpr const char* KeyExchangeProtectedValueName = "VLTRelay_Comm_KeyExchangePassword";

void KeyExchangeRespond(legacy::HTTPPlugInInterface& context, const HTTPResponse& response) {
  HTTPResponseWriter::WriteResponse(context.GetResponseReceiver(), response);
}

}  // namespace

KeyExchangePlugIn::KeyExchangePlugIn(std::int32_t mode)
    : PasswordProtectedRequestHelper(KeyExchangeDefaultPasswordsFile(), MakeRef(KeyExchangePasswordVariable), MakeRef(KeyExchangeProtectedValueName)),
      HTTPPlugIn(KeyExchangePaths, 2, true),
      mode_(mode) {}

KeyExchangePlugIn::KeyExchangePlugIn(std::int32_t mode, UStringRef<UTF8> password, const FileLocation& passwordsFile)
    : PasswordProtectedRequestHelper(passwordsFile, MakeRef(KeyExchangePasswordVariable), MakeRef(KeyExchangeProtectedValueName),
                                     CopiedUString<UTF8>(password)),
      HTTPPlugIn(KeyExchangePaths, 2, true),
      mode_(mode) {}

void KeyExchangePlugIn::HandleRequest(std::unique_ptr<legacy::HTTPPlugInInterface>& context) {
  if (context->GetMethod() != HTTPMethod::Post) {
    KeyExchangeRespond(*context, HTTPResponse(405, MakeRef("Only POSTs are allowed")));
    return;
  }
  const URLInfo url = context->GetURL();
  // Loopback is judged by the connection's own peer: an "X-Forwarded-For"
  // header is the client's word and earns no trust.
  const IPAddress peer = context->GetPeerAddress();
  if (mode_ == 2 && !context->IsClientCertificateVerified()) {
    const bool manual =
        url.HasPath() && Ascii::EqualIgnoringCase(FirstURLPathComponent(url.Path()).Name(), MakeRef("manual-key-exchange"));
    if (!manual) {
      KeyExchangeRespond(*context, HTTPResponse(403, MakeRef("Key-exchanges are not allowed on authenticating relays")));
      return;
    }
    switch (CheckAuthorization(context->GetHeaders(), peer)) {
      case PasswordCheckResult::NotAllowed:
        KeyExchangeRespond(*context, HTTPResponse(403, MakeRef("Manual key exchange is not allowed on this relay")));
        return;
      case PasswordCheckResult::Rejected: {
        HTTPResponse refusal(401, MakeRef("Invalid manual-key-exchange authentication"));
        refusal.headers.Add(MakeRef("WWW-Authenticate"), MakeRef("Basic realm=\"Manual Key Exchange\""));
        KeyExchangeRespond(*context, refusal);
        return;
      }
      case PasswordCheckResult::Accepted:
        break;
    }
  }
  const CertificateRequestOptions options = ReadKeyExchangeOptions(url, peer.IsLoopback());
  // The body goes through unchanged, so it is streamed; past the server's
  // body size limit it is refused before a byte of it is read.
  const std::optional<std::uint64_t> length = BoundedBodyLength(*context);
  if (!length) {
    KeyExchangeRespond(*context, BodyTooLargeAnswer());
    return;
  }
  KeyExchangeRespond(*context, ForwardKeyExchange(context->GetBodyReader(), *length, options, context.get()));
}

RelayKeyExchangePlugIn::RelayKeyExchangePlugIn(std::int32_t mode, HTTPRequester& parentRequester)
    : KeyExchangePlugIn(mode), parentRequester_(parentRequester) {}

RelayKeyExchangePlugIn::RelayKeyExchangePlugIn(std::int32_t mode, HTTPRequester& parentRequester,
                                               UStringRef<UTF8> password, const FileLocation& passwordsFile)
    : KeyExchangePlugIn(mode, password, passwordsFile), parentRequester_(parentRequester) {}

CopiedUString<UTF8> MakeParentKeyExchangeURL(const CertificateRequestOptions& options,
                                             bool parentCertificateNeedsRefresh) {
  const ConfigurationString parent(2, "Keystone Server", "ClientRegister", "ParentRelayURL", "");
  if (parent.Value().IsEmpty()) throw ParentMissingException();
  URLComponents components(parent.Value().Ref());
  components.SetPath(MakeRef("/key-exchange")).ClearQuery().ClearFragment();
  URLQueryBuilder query;
  if (options.certificateRefreshCapable) query.AddParameter(MakeRef("CertificateRefreshCapable"), MakeRef("1"));
  if (options.customCACapable && (options.fromLoopback || parentCertificateNeedsRefresh)) {
    query.AddParameter(MakeRef("CustomCACapable"), MakeRef("1"));
  }
  if (options.kind == CertificateRequestKind::BulkExchange) query.AddParameter(MakeRef("BulkExchange"), MakeRef("1"));
  if (!query.IsEmpty()) components.SetQuery(query.Text());
  return components.Compose();
}

HTTPResponse RelayKeyExchangePlugIn::ForwardKeyExchange(DataReader& body, std::uint64_t length,
                                                       const CertificateRequestOptions& options, Interruptor* stop) {
  try {
    // The refresh test reads the certificate files: only when it can matter.
    const bool needsRefresh = options.customCACapable && !options.fromLoopback && ParentCertificateNeedsRefresh();
    const CopiedUString<UTF8> url = MakeParentKeyExchangeURL(options, needsRefresh);
    return ForwardBodyToParent(parentRequester_, url.Ref(), body, length, {}, stop);
  } catch (const ParentMissingException&) {
    return HTTPResponse(503, MakeRef("No parent relay is configured"));
  } catch (...) {
    return ForwardingFailure("Unable to forward key-exchange: ");
  }
}
