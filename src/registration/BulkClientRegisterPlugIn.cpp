#include "registration/BulkClientRegisterPlugIn.h"

#include <algorithm>
#include <string>

#include "formats/json/JSONMemoryBudget.h"
#include "formats/json/JSONParser.h"
#include "formats/json/JSONValue.h"
#include "formats/url/URLComponents.h"
#include "formats/url/URLInfo.h"
#include "foundation/errors/LogSeam.h"
#include "foundation/numbers/Numerals.h"
#include "foundation/text/TextOperations.h"
#include "foundation/net/WakeOnLANAdapterInfo.h"
#include "http/client/HTTPRequester.h"
#include "http/server/CGIParameterMgr.h"
#include "http/server/HTTPPlugInInterface.h"
#include "http/server/RequestJSONShare.h"
#include "http/server/HTTPResponseMaker.h"
#include "http/server/HTTPResponseWriter.h"
#include "registration/ClientRegisterSettings.h"
#include "registration/ClientRegistrationList.h"
#include "registration/RegistrationDeployment.h"

namespace {

constexpr const char* BulkPaths[] = {"BulkClientRegister", "cgi-bin/zodudiveve/BulkClientRegister.exe"};
constexpr const char* NoAdapterText = "No WakeOnLAN adapter selected.";
constexpr const char* CountMismatchText = "Unexpected number of responses from parent relay";
constexpr const char* TooManyEntriesText = "Too many registrations in one bulk request";
constexpr const char* BusyText = "The relay is reading too many requests at once; try again later";
// Far above what a child relay gathers between two of its bulk requests.
constexpr std::uint32_t DefaultEntryLimit = 10000;

// The parent says nothing between taking a batch and answering it: it
// reads, checks and rebuilds every registration, passes the batch on to its
// own parent, which does the same, and records the answers. That silence
// grows with the batch and with how busy the relays above are: 10,000
// registrations keep a parent and its parent some 6 s on a quiet machine
// and 50 s on a loaded one. The usual limit on a silent server is for one
// that has stopped; held to it, a relay gave up on a batch its parent was
// still working on (and would record), and the whole batch failed. So each
// registration adds to the wait: 130 s for 10,000, more than twice the
// longest seen, while a parent that hangs is still given up on.
constexpr TimeInterval ParentWorkPerRegistration = 10'000;  // microseconds

TimeInterval ParentAnswerWait(std::size_t registrations) {
  return DefaultInactivityTimeout + static_cast<TimeInterval>(registrations) * ParentWorkPerRegistration;
}

const std::vector<UStringRef<UTF8>>& BulkPathList() {
  static const std::vector<UStringRef<UTF8>> paths{MakeRef(BulkPaths[0]), MakeRef(BulkPaths[1])};
  return paths;
}

std::vector<UStringRef<UTF8>> AnswerLines(UStringRef<UTF8> text) {
  return SplitUString(text, MakeRef("\r\n"), true, true);
}

// The request's own URL with the entry's parameters, in name order, as its
// query.
CopiedUString<UTF8> EntryURL(const URLInfo& requestURL, const ClientDataEntry& entry) {
  URLComponents url(requestURL);
  url.ClearQuery();
  URLQueryBuilder query;
  for (const auto& [name, value] : entry.Query)
    query.AddParameter(query.EncodeText(MakeRef(name)).Ref(), query.EncodeText(MakeRef(value)).Ref());
  url.SetQuery(query.Text());
  return url.Compose();
}

// The body whole, framed by its declared length, its bytes taken from the
// share as they arrive: what the header declares is only a bound, never
// what the request takes. The text's block is what is taken, the old and
// the new one together while the text moves into a larger one; `held`
// says what the text still holds once read.
std::string ReadBodyAsItArrives(DataReader& body, std::uint64_t declared, JSONBudgetShare& share,
                                std::uint64_t& held) {
  constexpr std::uint64_t FirstBlock = 64u << 10;
  std::string text;
  held = 0;
  std::uint8_t buffer[8192];
  while (body.HasData()) {
    ByteCursor cursor(buffer, buffer + sizeof buffer);
    body.Read(cursor);
    const std::uint64_t n = cursor.Used();
    if (text.size() + n > declared) throw HTTPBodyTooLarge();
    if (text.size() + n > text.capacity()) {
      const std::uint64_t wanted =
          std::min<std::uint64_t>(declared, std::max<std::uint64_t>({text.size() + n, 2 * text.capacity(), FirstBlock}));
      share.Take(wanted);
      text.reserve(static_cast<std::size_t>(wanted));
      if (text.capacity() > wanted) share.Take(text.capacity() - wanted);
      share.Give(held);
      held = text.capacity();
    }
    text.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
  }
  return text;
}

}  // namespace

void ApplyParentRegistrationAnswer(UStringRef<UTF8> text, RegistrationRequest& registration) {
  const std::vector<UStringRef<UTF8>> lines = AnswerLines(text);
  std::uint32_t id = 0;
  if (lines.size() < 2 || ParseUnsignedNumeral32(lines[1], id) != NumeralValid) id = 0;
  registration.ComputerID = id;
  if (lines.size() >= 9 && !lines[8].IsEmpty() && AsStringView(lines[8]) != NoAdapterText)
    registration.SetAdapters(WakeOnLANAdapterInfo(lines[8]));
  else
    registration.SetAdapters(std::nullopt);
}

BulkClientRegisterPlugIn::BulkClientRegisterPlugIn(ClientRegistrationList& list, HTTPRequester& parentRequester,
                                                   RegistrationDeployment& deployment,
                                                   std::int32_t authenticationMode)
    : ClientRegisterPlugIn(BulkPathList().data(), BulkPathList().size(), list, parentRequester, deployment, authenticationMode) {}

void BulkClientRegisterPlugIn::HandleRequest(std::unique_ptr<legacy::HTTPPlugInInterface>& context) {
  if (context->GetMethod() != HTTPMethod::Post) {
    HTTPResponseWriter::WriteResponse(context->GetResponseReceiver(), HTTPResponse(405));
    return;
  }
  const HTTPResponse answer = ProcessBulkRequest(*context, context.get());
  HTTPResponseWriter::WriteResponse(context->GetResponseReceiver(), answer);
}

HTTPResponse BulkClientRegisterPlugIn::ProcessBulkRequest(::HTTPPlugInInterface& context, Interruptor* stop) {
  // A batch has no natural size, but the server's body limit still bounds
  // what one request may make this relay hold in memory: past it the body is
  // refused from its declared length, unread. Read per request, like the
  // registration settings: one read is nothing beside the POST to the parent.
  const std::uint64_t bodyLimit = ReadBodySizeLimitSetting();
  const std::uint64_t declared = context.GetHeaders().GetNumber(MakeRef("Content-Length"));
  if (declared > bodyLimit) return HTTPResponse(413, HTTPBodyTooLarge().Message());
  std::vector<ClientDataEntry> entries;
  try {
    // The text and its tree are taken from the JSON readers' shared budget,
    // which requests read at the same time share: past it the relay is too
    // busy for this one now, whatever its size. The tree goes before its
    // share, and both before the requests are built.
    RequestJSONShare share(context);
    SharingPtr<JSONValue> document;
    std::uint64_t textHeld = 0;
    {
      const std::string body = ReadBodyAsItArrives(context.GetBodyReader(), declared, share, textHeld);
      const UStringRef<UTF8> text = MakeRef(std::string_view(body));
      // Each entry grows many times over on its way through the parser and
      // the rebuilt requests: the count is judged on the text, before any
      // of that.
      const std::uint32_t entryLimit = ReadClientRegisterSetting("BulkRegistrationEntryLimit", DefaultEntryLimit);
      const std::uint64_t entryCount = CountBulkRegistrationEntries(text, entryLimit);
      if (entryCount > entryLimit) return HTTPResponse(413, MakeRef(TooManyEntriesText));
      // The entries are counted, but not what they hold: the tree is bounded
      // too, at the values of that many entries.
      try {
        document = ParseJSON(text, MaxBulkRegistrationValues(entryCount), share);
      } catch (const JSONTooManyValues&) {
        return HTTPResponse(413, HTTPBodyTooLarge().Message());
      }
    }
    share.Give(textHeld);  // the text is gone
    ReadBulkRegistrationRequest(document, entries);
  } catch (const JSONMemoryBudgetSpent&) {
    return HTTPResponse(503, MakeRef(BusyText));
  }

  const IPAddress& peer = context.GetPeerAddress();
  const std::optional<IPAddress> tunnel = context.DMZTunnelFarEnd();
  const bool customCA = UsesCustomCertificateAuthority(context);
  std::vector<BulkClientRequest> requests;
  requests.reserve(entries.size());
  for (ClientDataEntry& entry : entries) {
    BulkClientRequest request;
    for (const auto& [name, value] : entry.Headers) request.headers.Add(MakeRef(name), MakeRef(value));
    request.clientAddress = peer;
    request.dmzTunnel = tunnel;
    request.url = EntryURL(context.GetURL(), entry);
    requests.push_back(std::move(request));
    entry = ClientDataEntry();  // one form of each entry at a time
  }
  entries = std::vector<ClientDataEntry>();
  return RegisterClients(std::move(requests), customCA, stop);
}

HTTPResponse BulkClientRegisterPlugIn::RegisterClients(std::vector<BulkClientRequest> requests, bool customCA,
                                                       Interruptor* stop) {
  const IPAddress requester = requests.empty() ? IPAddress() : requests.front().clientAddress;
  const std::optional<IPAddress> tunnel = requests.empty() ? std::nullopt : requests.front().dmzTunnel;
  std::vector<RegistrationRequest> registrations;
  std::vector<ClientDataEntry> entries;
  registrations.reserve(requests.size());
  entries.reserve(requests.size());
  for (BulkClientRequest& request : requests) {
    // The rebuilt request goes once its registration and entry are made.
    const BulkClientRequest taken = std::move(request);
    request = BulkClientRequest();
    const URLInfo url(taken.url.Ref());
    RegistrationRequest registration =
        ParseRegistrationRequest(url.HasQuery() ? url.Query() : UStringRef<UTF8>(), taken.headers);
    PrepareRegistration(registration, taken.clientAddress, customCA);
    ClientDataEntry entry;
    BuildBulkRegistrationEntry(registration, entry, taken.headers);
    entries.push_back(std::move(entry));
    if (!taken.clientAddress.IsLoopback()) {
      HTTPResponse refusal;
      if (!CheckRegistrationLimits(registration, refusal)) return refusal;
    }
    registrations.push_back(std::move(registration));
  }

  URLComponents parent(ReadBulkClientRegisterURL().Ref());
  if (!Deployment().MinimumSupportedRelayLevel().IsZero()) parent.SetScheme(MakeRef("https"));
  const CopiedUString<UTF8> parentURL = parent.Compose();

  requests = std::vector<BulkClientRequest>();

  HTTPResponse answer;
  bool matched = false;
  try {
    matched = ForwardToParent(registrations, parentURL.Ref(), answer, std::move(entries), stop);
  } catch (...) {
    // Unreachable, silent past the time-outs, or an answer that is no bulk
    // answer: nothing is recorded, and the child is told so.
    return AnswerParentExchangeFailure();
  }
  if (!matched) {
    // Answering nothing (status 0) would leave the child guessing; the
    // parent's answer was unusable, so the gateway status says so.
    return HTTPResponse(502, MakeRef(CountMismatchText));
  }
  for (RegistrationRequest& registration : registrations) {
    // A batch never carries this relay's own client (that one registers
    // through ClientRegister): the loopback mark must not make an entry's
    // computer ID the relay's own.
    registration.FromLoopbackClient = false;
    // An answer without a computer ID is the parent's refusal (or nothing
    // readable): there is no computer to record, and computer 0 is none.
    if (registration.ComputerID == 0) continue;
    registration.DMZTunnel = tunnel;
    RegistrationList().Register(registration, requester);
  }
  return answer;
}

bool BulkClientRegisterPlugIn::ForwardToParent(std::vector<RegistrationRequest>& registrations,
                                               UStringRef<UTF8> parentURL, HTTPResponse& answer,
                                               std::vector<ClientDataEntry> entries, Interruptor* stop) {
  HTTPResponse parent;
  {
    const CopiedUString<UTF8> document = WriteBulkRegistrationRequest(entries);
    entries = std::vector<ClientDataEntry>();  // the document says it all now
    HTTPResponseMaker maker;
    maker.SetTargetDefaultReceiver(parent);
    ParentRequester().ForwardWithConnectTimeout(parentURL, document.Begin(), document.End(), maker, {}, stop,
                                                ParentAnswerWait(registrations.size()));
  }

  // The parent's status and headers say nothing that the texts do not. An
  // answer is one text per registration, in an array in an object: more
  // values than that are no answer to match, and are not read.
  std::vector<CopiedUString<UTF8>> texts;
  bool tooMany = false;
  try {
    // The parent's answer to this relay's own request: the tree's traffic.
    JSONBudgetShare share(SharedJSONBudget(), PeerStanding::Judged(IPAddress(), PeerRank::Own));
    ReadBulkRegistrationAnswer(ParseJSON(parent.body.Ref(), 2 + registrations.size(), share), texts);
  } catch (const JSONTooManyValues&) {
    tooMany = true;
  }
  if (tooMany || texts.size() != registrations.size()) {
    if (IsLogCategoryEnabled("debug"))
      LogMessage("debug") << "Unexpected number of responses from parent relay. Expected: "
                          << std::to_string(registrations.size())
                          << " Actual: " << (tooMany ? std::string("more") : std::to_string(texts.size()));
    return false;
  }
  for (std::size_t i = 0; i < texts.size(); ++i) ApplyParentRegistrationAnswer(texts[i].Ref(), registrations[i]);
  answer = MakeJSONResponse(200, WriteBulkRegistrationAnswer(texts).Ref());
  return true;
}
