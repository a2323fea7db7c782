#pragma once
// BulkClientRegisterPlugIn: the paths "BulkClientRegister" and
// "cgi-bin/zodudiveve/BulkClientRegister.exe", at which a child relay posts
// many client registrations in one JSON document (BulkRegistrationDocuments.h)
// instead of one ClientRegister request per client.
//
// Every entry becomes an ordinary registration again and goes through the
// same completion and checks as a single one (ClientRegisterPlugIn); then the
// whole batch goes to the parent in one POST to its bulk path. The parent
// answers one registration answer text per entry, in order; the relay reads
// the computer ID (line 2) and the wake-on-LAN adapter (line 9) from each,
// records every registration that got a computer ID (a refusal text has
// none), and hands the parent's texts back unchanged.
//
// Answers:
//   405, empty body                        a method other than POST
//   the refusal of the first registration  a requester not on loopback whose
//   that the checks refuse                 registration fails the checks;
//                                          nothing goes upstream
//   200 {"bodies":[...]} (application/json) the parent answered one text per
//                                          entry, whatever its status
//   502 "Unexpected number of responses    the parent answered another number
//        from parent relay"                of texts; nothing is recorded
//   413 "The request cannot be fulfilled   a "Content-Length" over the server's
//        because the maximum size for the  BodySizeLimit; judged before the body
//        HTTP body has been reached."      is read, or a document of more JSON
//                                          values than its entries hold
//                                          (MaxBulkRegistrationValues)
//   413 "Too many registrations in one     more entries than the ClientRegister
//        bulk request"                     setting BulkRegistrationEntryLimit
//                                          (default 10000), counted on the text
//                                          before it is parsed
//   503 "The relay is reading too many     the text or its tree finds no room in
//        requests at once; try again       the JSON readers' shared budget
//        later"                            (JSONMemoryBudget.h) while others are
//                                          read; nothing goes upstream
//   502 "Unable to forward the             the parent could not be asked, gave no
//        registration to the parent relay" answer in time (it may stay silent
//                                          30 s and 10 ms for each registration
//                                          of the batch), or answered something
//                                          that is no bulk answer; nothing is
//                                          recorded
// A body that is not a bulk document ends the request without an answer (the
// server logs the exception); nothing is recorded then either.
//
// Memory: the body text and its parsed document are taken from the JSON
// readers' shared budget and let go before the requests are rebuilt, and
// each entry is held in one form at a time on its way to the document for
// the parent.
//
// Threaded: the POST to the parent blocks the request's own thread; the
// request is its interruptor, so a stopping server ends the wait. The
// metrics route is ClientRegisterPlugIn's ("{path}?RequestType={type}").
#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/net/IPAddress.h"
#include "foundation/text/UString.h"
#include "http/server/HTTPHeaderMap.h"
#include "http/server/HTTPResponse.h"
#include "registration/BulkRegistrationDocuments.h"
#include "registration/ClientRegisterPlugIn.h"
#include "registration/RegistrationRequest.h"

// A registration travels as an object with two arrays, "headers" and
// "query", holding an object of two strings per pair: three values and
// three per pair. A relay writes at most eleven query pairs and the
// "x-veltro-zorezazo" headers of the client's request, a handful.
inline constexpr std::uint64_t MaxBulkEntryPairs = 32;
inline constexpr std::uint64_t BulkEntryValues = 3 + 3 * MaxBulkEntryPairs;
// The most JSON values a document of that many entries holds: its entries
// and the object and array around them.
constexpr std::uint64_t MaxBulkRegistrationValues(std::uint64_t entries) { return 2 + entries * BulkEntryValues; }

// One registration of a bulk request, rebuilt as the request it stands for.
struct BulkClientRequest {
  HTTPHeaderMap headers;
  // The peer of the connection that carried the bulk request (never an
  // X-Forwarded-For value); the same for every entry of one request.
  IPAddress clientAddress;
  // The far end of the DMZ tunnel whose stream carried it; none for a
  // request that came directly. The same for every entry too.
  std::optional<IPAddress> dmzTunnel;
  // The bulk request's own URL with the entry's query in place of its own.
  CopiedUString<UTF8> url;
};

class BulkClientRegisterPlugIn : public ClientRegisterPlugIn {
 public:
  // authenticationMode: 2 on an authenticating relay, else 0.
  BulkClientRegisterPlugIn(ClientRegistrationList& list, HTTPRequester& parentRequester,
                           RegistrationDeployment& deployment, std::int32_t authenticationMode);

  void HandleRequest(std::unique_ptr<legacy::HTTPPlugInInterface>& context) override;

  // `stop`: the request on the plug-in's thread (none where no server runs).
  HTTPResponse ProcessBulkRequest(::HTTPPlugInInterface& context, Interruptor* stop = nullptr);
  // Takes the requests over and lets each go once its registration is built.
  HTTPResponse RegisterClients(std::vector<BulkClientRequest> requests, bool customCA, Interruptor* stop = nullptr);
  // True when `answer` was filled from the parent's answer; the registrations
  // then carry the computer IDs and adapters that the parent reported. The
  // entries go once the document for the parent is written.
  bool ForwardToParent(std::vector<RegistrationRequest>& registrations, UStringRef<UTF8> parentURL,
                       HTTPResponse& answer, std::vector<ClientDataEntry> entries, Interruptor* stop = nullptr);
};

// What the relay reads from one registration answer text of the parent (lines
// cut at CR LF, trimmed, empty lines counted): line 2 as the computer ID (0
// when missing or no unsigned 32-bit number) and line 9 as the wake-on-LAN
// adapter (none when missing, empty or "No WakeOnLAN adapter selected.").
// A line 9 that is no adapter text raises the adapter parser's exception.
void ApplyParentRegistrationAnswer(UStringRef<UTF8> text, RegistrationRequest& registration);
