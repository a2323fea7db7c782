#include "peershare/SkeinTrackerPlugIn.h"

#include <string>
#include <vector>

#include "foundation/errors/LogSeam.h"
#include "foundation/text/AsciiText.h"
#include "http/server/HTTPPlugInInterface.h"
#include "http/server/HTTPResponse.h"
#include "http/server/HTTPResponseWriter.h"
#include "peershare/SkeinLogText.h"
#include "peershare/SkeinRequestManager.h"
#include "registration/BoundComputer.h"

namespace {

const UStringRef<UTF8> TrackerPaths[] = {MakeRef("file-request-tracker"), MakeRef("site-request-tracker")};

// The body, read whole; false when it is longer than the limit.
bool ReadBody(DataReader& body, std::vector<std::uint8_t>& out) {
  std::uint8_t buffer[4096];
  while (body.HasData()) {
    ByteCursor cursor(buffer, buffer + sizeof buffer);
    body.Read(cursor);
    if (out.size() + cursor.Used() > SkeinTrackerPlugIn::BodyLimit) return false;
    out.insert(out.end(), buffer, buffer + cursor.Used());
  }
  return true;
}

bool IsSitePath(const URLInfo& url) {
  std::string_view path = AsStringView(url.Path());
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  path = path.substr(0, path.find('/'));
  return Ascii::EqualIgnoringCase(MakeRef(path), MakeRef("site-request-tracker"));
}

void SendResponse(legacy::HTTPPlugInInterface& context, const SkeinOutcome& outcome) {
  if (IsLogCategoryEnabled("debug")) {
    std::string line = "Sending: " + SkeinLogText(FormatSkeinMessage(outcome.answer).Ref());
    if (outcome.status != 200) {
      line += " - " + std::to_string(outcome.status) + " - " + std::string(AsStringView(outcome.statusText.Ref()));
    }
    LogLine("debug", line);
  }
  std::string body;
  StringReceiver receiver(&body);
  SerializeSkeinMessage(receiver, outcome.answer, outcome.answer.payloadType == SkeinPayloadType::GatherSite);
  HTTPHeaderMap headers;
  headers.Add(MakeRef("Content-Type"), MakeRef("application/octet-stream"));
  HTTPResponseWriter::WriteAll(context.GetResponseReceiver(), outcome.status, outcome.statusText.Ref(), headers,
                               MakeRef(body));
}

}  // namespace

SkeinTrackerPlugIn::SkeinTrackerPlugIn(SkeinRequestManager& requests, SkeinNotifier& notifier,
                                       GatheredSiteLookup gatheredSites, SkeinTrackerOptions options)
    : HTTPPlugIn(TrackerPaths, 2, true),
      requests_(requests),
      tracker_(requests, notifier, std::move(gatheredSites), std::move(options)) {}

void SkeinTrackerPlugIn::HandleRequest(std::unique_ptr<legacy::HTTPPlugInInterface>& context) {
  legacy::HTTPPlugInInterface& c = *context;
  if (c.GetMethod() != HTTPMethod::Post) {
    if (IsLogCategoryEnabled("debug")) LogLine("debug", "SkeinTrackerPlugIn: Only POSTs are allowed");
    HTTPResponseWriter::WriteResponse(c.GetResponseReceiver(), HTTPResponse(405, MakeRef("Only POSTs are allowed")));
    return;
  }
  std::vector<std::uint8_t> body;
  SkeinOutcome outcome;
  if (!ReadBody(c.GetBodyReader(), body)) {
    outcome.status = 400;
    outcome.statusText = CopiedUString<UTF8>(MakeRef("Error deserializing payload: message longer than " +
                                                     std::to_string(BodyLimit) + " bytes"));
    SendResponse(c, outcome);
    return;
  }
  SkeinExchange exchange;
  exchange.body = ByteRange(body.data(), body.data() + body.size());
  exchange.siteForm = c.GetURL().HasPath() && IsSitePath(c.GetURL());
  exchange.clientAddress = c.GetPeerAddress();
  exchange.isBoundComputer = [&c, this](std::uint64_t id) { return IsBoundComputer(c, requests_.Registrations(), id); };
  SendResponse(c, tracker_.ProcessMessage(exchange));
}
