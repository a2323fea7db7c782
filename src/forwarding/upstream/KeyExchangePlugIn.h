#pragma once
// The key exchange: a managed computer obtains its client certificate by
// POSTing a key-exchange body to "key-exchange" (or, with a password,
// "manual-key-exchange"). KeyExchangePlugIn decides whether the relay takes
// the request at all and checks the manual exchange's password;
// RelayKeyExchangePlugIn passes the body, unchanged, to the parent's
// "/key-exchange" and hands the parent's status and body back.
//
//   table.Register(std::make_unique<RelayKeyExchangePlugIn>(mode, *objects.parentRequester));
//
// Answers (each with "x-veltro-zorezazo-status"):
//   405 "Only POSTs are allowed"                                   any other method
//   403 "Key-exchanges are not allowed on authenticating relays"   authenticating relay, no verified
//                                                                  client certificate, "key-exchange"
//   403 "Manual key exchange is not allowed on this relay"         ... "manual-key-exchange", no password of any kind
//   401 "Invalid manual-key-exchange authentication"               ... wrong or missing credentials
//                                                                  (with a Basic challenge)
//   413 "The request cannot be fulfilled because the maximum size   a "Content-Length" over the
//        for the HTTP body has been reached."                       BodySizeLimit setting, judged
//                                                                  before the body is read
//   503 "No parent relay is configured"                            no ParentRelayURL
//   500 "Unable to forward key-exchange: {msg}"                    the parent could not be asked
//   otherwise the parent's status and body.
// On an ordinary relay every POST is forwarded, on either path.
#include <cstdint>
#include <memory>
#include <optional>

#include "foundation/errors/Exceptions.h"
#include "foundation/streams/ByteStreams.h"
#include "foundation/system/Interruptor.h"
#include "foundation/text/UString.h"
#include "http/server/HTTPPlugIn.h"
#include "http/server/HTTPResponse.h"
#include "platform/locations/FileLocation.h"
#include "forwarding/upstream/CertificateRequestOptions.h"
#include "forwarding/upstream/PasswordProtectedRequestHelper.h"

#include "forwarding/upstream/PlugInRequestForwarder.h"

class HTTPRequester;

class KeyExchangePlugIn : public PasswordProtectedRequestHelper, public HTTPPlugIn {
 public:
  // The one the relay uses: the one-time passwords file "KeyExchangePasswords"
  // under the server storage folder (MissingRegistrySetting without one),
  // the password from the settings.
  explicit KeyExchangePlugIn(std::int32_t mode);
  KeyExchangePlugIn(std::int32_t mode, UStringRef<UTF8> password, const FileLocation& passwordsFile);

  void HandleRequest(std::unique_ptr<legacy::HTTPPlugInInterface>& context) override;
  // The connection check never demands a client certificate here: the
  // handler decides.
  std::int32_t ClientCertificateClass() const override { return 1; }

  // The complete answer for the client; the body is the client's, unchanged,
  // `length` bytes read from `body` as they are sent. `stop` is the request:
  // a stopping server ends the wait for the parent.
  virtual HTTPResponse ForwardKeyExchange(DataReader& body, std::uint64_t length,
                                          const CertificateRequestOptions& options, Interruptor* stop) = 0;

  std::int32_t Mode() const { return mode_; }

 private:
  std::int32_t mode_;
};

class RelayKeyExchangePlugIn : public KeyExchangePlugIn, public PlugInRequestForwarder {
 public:
  RelayKeyExchangePlugIn(std::int32_t mode, HTTPRequester& parentRequester);
  // Tests: a given password and file instead of the settings'.
  RelayKeyExchangePlugIn(std::int32_t mode, HTTPRequester& parentRequester, UStringRef<UTF8> password,
                         const FileLocation& passwordsFile);

  // Throws only the stop of the request.
  HTTPResponse ForwardKeyExchange(DataReader& body, std::uint64_t length, const CertificateRequestOptions& options,
                                  Interruptor* stop) override;

 private:
  HTTPRequester& parentRequester_;
};

// The parent's key-exchange URL for the options: ParentRelayURL with the
// path "/key-exchange" and only the flags that apply as its query
// ("CertificateRefreshCapable", "CustomCACapable" when the request came from
// loopback or the parent certificate needs a refresh, "BulkExchange"; each
// "=1"). ParentMissingException without a parent URL.
CopiedUString<UTF8> MakeParentKeyExchangeURL(const CertificateRequestOptions& options, bool parentCertificateNeedsRefresh);
