#pragma once
// HTTPRequester: the one interface through which the relay sends an HTTP(S)
// request and receives the answer. Every convenience operation ends in the
// request core, Request, which chooses between HTTPS and HTTP by the options'
// httpsMode, consults the server-certificate status cache before connecting,
// retries once with direct OCSP when a server staples no status, falls back
// from HTTPS to HTTP when asked to, and logs the outcome. The transfer itself
// is the virtual Send; the base sends one request over a fresh sender.
//
//   HTTPRequester requester;
//   HTTPResponse answer = requester.SendTextRequest(url, false, headers, options);
//
// Fallback never follows a failed certificate check: an HTTPS server whose
// certificate was refused or is known revoked is never retried over plain HTTP.
#include <openssl/types.h>
#include <poll.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "crypto/setup/CryptoOwners.h"
#include "foundation/streams/ByteStreams.h"
#include "foundation/errors/Exceptions.h"
#include "foundation/system/Interruptor.h"
#include "foundation/text/UString.h"
#include "http/client/HTTPExchange.h"
#include "http/client/HTTPRequestOptions.h"
#include "http/server/HTTPResponse.h"
#include "platform/locations/FileLocation.h"

class HTTPRequestSender;

// StartedExchange: one request under way that no thread waits on. Its owner
// waits with poll() for the sockets it names, at most until its next step is
// due, and steps it until the step says the status is known; so one thread
// can carry many exchanges with slow servers. Dropping it ends the exchange
// and closes its connection.
//
//   std::unique_ptr<StartedExchange> exchange = requester.StartRequest(...);
//   std::vector<pollfd> sockets;
//   while (!exchange->Step(sockets)) {
//     sockets.clear();
//     exchange->WaitingFor(sockets);
//     poll(sockets.data(), sockets.size(), exchange->NextStepWithin() / 1000);
//   }
class StartedExchange {
 public:
  virtual ~StartedExchange() = default;
  // Moves it on without waiting, acting on what poll reported in `ready`;
  // true once the status is known (Status). Raises the exchange's failure:
  // no connection, a refused certificate, no byte moving for the
  // inactivity time, a stop.
  virtual bool Step(std::span<const pollfd> ready) = 0;
  // The status of the answer, once Step answered true.
  virtual std::uint32_t Status() = 0;
  // Once Step answered true: microseconds from the request going out (its
  // connection made) to the answer's first byte; -1 where not known.
  virtual std::int64_t AnswerTook() const { return -1; }
  // Microseconds since the whole request went out (its connection made),
  // while it waits for the answer; -1 before it went out, or not known.
  virtual std::int64_t SinceRequestWentOut() const { return -1; }
  // Once it failed: microseconds its connection took to make, and how long
  // it then stood until the failure; -1 when none was made (refused, or not
  // known).
  virtual std::int64_t ConnectTook() const { return -1; }
  virtual std::int64_t ConnectionStood() const { return -1; }
  // The sockets it waits on, with their poll events, appended to `sockets`.
  virtual void WaitingFor(std::vector<pollfd>& sockets) const = 0;
  // Microseconds until it must be stepped though no socket is ready.
  virtual std::int64_t NextStepWithin() const = 0;

  // Wakes the thread that carries exchanges; called on any thread, it must
  // neither wait nor throw.
  class Waker {
   public:
    virtual void Wake() noexcept = 0;

   protected:
    ~Waker() = default;
  };
  // An exchange may be ended from another thread: the place of one that
  // waits on its server is taken back when the relay's transfers are full
  // and that server holds most of them (TransferRoom::TakeWaitingOn). It
  // then wakes `waker` (at once when that happened before), so that its
  // carrier steps it without waiting for its sockets, and that step raises
  // TransferReclaimed. The waker must outlive the exchange.
  virtual void SetWaker(Waker* waker) noexcept { (void)waker; }
};

// The exchange of `sender`, whose request it starts with the body moved in;
// `keeper` holds the sender and whatever it borrows (its options and what
// they point at) for as long as the exchange lasts.
std::unique_ptr<StartedExchange> StartSenderExchange(std::shared_ptr<void> keeper, HTTPRequestSender& sender,
                                                     HTTPMethod method, UStringRef<UTF8> url,
                                                     const HTTPRequestHeaders& headers, std::string body);

// The relay's client identity as loaded from its files.
struct ClientCertificateSet {
  X509Ptr certificate;
  X509Ptr caCertificate;  // sent as the extra chain certificate
  EVPKeyPtr key;
};

// Accepts an answer only with status 200 (UnexpectedHTTPResponse, with the
// code and reason phrase, for any other) and hands its body to the wrapped
// receiver; without one the body is dropped.
class HTTP200ResponseReceiver : public HTTPResponseReceiver {
 public:
  HTTP200ResponseReceiver() = default;
  explicit HTTP200ResponseReceiver(DataReceiver& body) : body_(&body) {}
  void Status(std::uint32_t code, UStringRef<UTF8> reason) override;
  DataReceiver& EndOfHeaders() override;

 private:
  DataReceiver* body_ = nullptr;
};

class HTTPRequester {
 public:
  virtual ~HTTPRequester() = default;

  // One transfer. The base builds a sender over the options, sends and
  // streams the answer into the receiver; no connection outlives the call.
  virtual void Send(HTTPMethod method, UStringRef<UTF8> url, HTTPResponseReceiver& receiver, DataReader& body,
                    std::uint64_t bodyLength, const HTTPRequestHeaders& headers, Interruptor* interruptor,
                    bool downstream, bool applyTLS13Policy, const HTTPRequestOptions& options);

  // Starts one request with its whole body and hands it over, under way, to
  // the caller, who drives it (StartedExchange); nothing is sent before its
  // first step. Nothing waits here either: a requester that bounds the
  // transfers it holds refuses one it has no room for at once
  // (TransferRoomFull). The base sends it over a fresh sender with a copy of
  // the options, whose interruptor must outlive the exchange.
  virtual std::unique_ptr<StartedExchange> StartRequest(HTTPMethod method, UStringRef<UTF8> url, std::string body,
                                                        const HTTPRequestHeaders& headers,
                                                        const HTTPRequestOptions& options);

  // The request core; works on a copy of the options.
  void Request(HTTPMethod method, UStringRef<UTF8> url, HTTPResponseReceiver& receiver, DataReader& body,
               std::uint64_t bodyLength, const HTTPRequestHeaders& headers, Interruptor* interruptor,
               bool downstream, bool applyTLS13Policy, const HTTPRequestOptions& options);

  void GetText(UStringRef<UTF8> url, HTTPResponseReceiver& receiver, const HTTPRequestHeaders& headers,
               Interruptor* interruptor, bool applyTLS13Policy, const HTTPRequestOptions& options);
  void Head(UStringRef<UTF8> url, HTTPResponseReceiver& receiver, const HTTPRequestHeaders& headers,
            Interruptor* interruptor, bool applyTLS13Policy, const HTTPRequestOptions& options);
  // The operations below require status 200 (UnexpectedHTTPResponse otherwise).
  HTTPResponse SendTextRequest(UStringRef<UTF8> url, bool downstream, const HTTPRequestHeaders& headers,
                                     const HTTPRequestOptions& options);
  HTTPResponse PostText(UStringRef<UTF8> url, const std::uint8_t* bodyBegin, const std::uint8_t* bodyEnd,
                              const HTTPRequestHeaders& headers, Interruptor* interruptor, bool downstream,
                              const HTTPRequestOptions& options);
  HTTPResponse PostFromReader(UStringRef<UTF8> url, DataReader& reader, std::uint64_t length,
                                    const HTTPRequestHeaders& headers, const HTTPRequestOptions& options);
  HTTPResponse PostFile(UStringRef<UTF8> url, const FileLocation& file, const HTTPRequestHeaders& headers,
                              const HTTPRequestOptions& options);
  // A POST with the default options; `inactivityTimeout` (not 0) is how long
  // the server may go without a byte moving, its answer's wait included.
  void ForwardWithConnectTimeout(UStringRef<UTF8> url, const std::uint8_t* bodyBegin, const std::uint8_t* bodyEnd,
                                 HTTPResponseReceiver& receiver, const HTTPRequestHeaders& headers,
                                 Interruptor* interruptor, TimeInterval inactivityTimeout = DefaultInactivityTimeout);
};

// One-call requests. Each sends one request through the requester's Send
// (no HTTPS fallback or revocation pre-check of Request), with the options
// and extra headers given, and returns when the answer has been delivered.
// A body-carrying POST or PUT without a "Content-Type" among the headers goes
// out as "application/octet-stream". The forms taking a DataReceiver require
// status 200 (UnexpectedHTTPResponse otherwise; the body is then not
// delivered). A range whose end lies before its start is an empty body.
void SendHTTPRequestFromRange(HTTPRequester& requester, HTTPMethod method, UStringRef<UTF8> url,
                              const std::uint8_t* bodyBegin, const std::uint8_t* bodyEnd,
                              HTTPResponseReceiver& receiver, const HTTPRequestOptions& options,
                              const HTTPRequestHeaders& headers = {});
// The body is the whole file, opened for reading; its size is the file's.
void SendHTTPRequestFromFile(HTTPRequester& requester, HTTPMethod method, UStringRef<UTF8> url,
                             const FileLocation& file, HTTPResponseReceiver& receiver,
                             const HTTPRequestOptions& options, const HTTPRequestHeaders& headers = {});

void SendGET(HTTPRequester& requester, UStringRef<UTF8> url, HTTPResponseReceiver& receiver,
             const HTTPRequestOptions& options, const HTTPRequestHeaders& headers = {});
void SendGET(HTTPRequester& requester, UStringRef<UTF8> url, DataReceiver& body, const HTTPRequestOptions& options,
             const HTTPRequestHeaders& headers = {});
void SendPOST(HTTPRequester& requester, UStringRef<UTF8> url, const std::uint8_t* bodyBegin,
              const std::uint8_t* bodyEnd, HTTPResponseReceiver& receiver, const HTTPRequestOptions& options,
              const HTTPRequestHeaders& headers = {});
void SendPOST(HTTPRequester& requester, UStringRef<UTF8> url, const std::uint8_t* bodyBegin,
              const std::uint8_t* bodyEnd, DataReceiver& body, const HTTPRequestOptions& options,
              const HTTPRequestHeaders& headers = {});
void SendPUT(HTTPRequester& requester, UStringRef<UTF8> url, const std::uint8_t* bodyBegin,
             const std::uint8_t* bodyEnd, HTTPResponseReceiver& receiver, const HTTPRequestOptions& options,
             const HTTPRequestHeaders& headers = {});
void SendPUT(HTTPRequester& requester, UStringRef<UTF8> url, const std::uint8_t* bodyBegin,
             const std::uint8_t* bodyEnd, DataReceiver& body, const HTTPRequestOptions& options,
             const HTTPRequestHeaders& headers = {});
void SendDELETE(HTTPRequester& requester, UStringRef<UTF8> url, HTTPResponseReceiver& receiver,
                const HTTPRequestOptions& options, const HTTPRequestHeaders& headers = {});
void SendDELETE(HTTPRequester& requester, UStringRef<UTF8> url, DataReceiver& body,
                const HTTPRequestOptions& options, const HTTPRequestHeaders& headers = {});
void SendPOSTFile(HTTPRequester& requester, UStringRef<UTF8> url, const FileLocation& file,
                  HTTPResponseReceiver& receiver, const HTTPRequestOptions& options,
                  const HTTPRequestHeaders& headers = {});
void SendPOSTFile(HTTPRequester& requester, UStringRef<UTF8> url, const FileLocation& file, DataReceiver& body,
                  const HTTPRequestOptions& options, const HTTPRequestHeaders& headers = {});
void SendPUTFile(HTTPRequester& requester, UStringRef<UTF8> url, const FileLocation& file,
                 HTTPResponseReceiver& receiver, const HTTPRequestOptions& options,
                 const HTTPRequestHeaders& headers = {});
void SendPUTFile(HTTPRequester& requester, UStringRef<UTF8> url, const FileLocation& file, DataReceiver& body,
                 const HTTPRequestOptions& options, const HTTPRequestHeaders& headers = {});
// GET with status 200 required; the body replaces the file only once it is
// complete (a failed transfer leaves the old file and no temporary one).
void GETIntoFile(HTTPRequester& requester, UStringRef<UTF8> url, const FileLocation& file,
                 const HTTPRequestOptions& options, const HTTPRequestHeaders& headers = {});

// The defaults requests to the parent start from: connect time-out from
// _HTTPRequestSender_Connect_TimeoutSeconds (default 10 s), 30 s inactivity,
// peer and host verified, redirects followed, httpsMode 3.
HTTPRequestOptions DefaultRequestOptions();

// The site name of a URL: the last component of its path ("" for none).
CopiedUString<UTF8> SiteNameOfURL(UStringRef<UTF8> url);

// Client certificate files. Each loader gives a set only when all its files
// exist; read errors are raised. A key file that others than its owner may
// read is used, with a critical log line.
std::optional<ClientCertificateSet> LoadClientTLSMaterial(const FileLocation& certificate,
                                                          const FileLocation& caCertificate,
                                                          const FileLocation& key);
std::optional<ClientCertificateSet> LoadCurrentClientTLSMaterial();
std::optional<ClientCertificateSet> LoadLegacyClientTLSMaterial();
std::optional<ClientCertificateSet> LoadOriginalClientTLSMaterial();
// The certificate carries the private extension "VLT Used Custom Certificate
// Authority" with a value from 1 to 4294967295; false on any error.
bool IsCustomClientCAInUse(X509* certificate) noexcept;
bool ParentCertificateNeedsRefresh();

// Test seam: the clock of the fallback report set (microseconds since 1970).
void SetFallbackReportClockForTesting(std::int64_t (*clock)());
