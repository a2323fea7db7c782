#include "gather/plugins/VLTMirrorRequestPlugIn.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <string_view>

#include "downloads/cache/DownloadSettingsProvider.h"
#include "downloads/cache/DownloadState.h"
#include "downloads/upstream/DownloadPings.h"
#include "encoding/CaseMapping.h"
#include "encoding/DateTime.h"
#include "foundation/numbers/Numerals.h"
#include "foundation/streams/PercentEncoding.h"
#include "gather/plugins/MirrorDownloadStatus.h"
#include "gather/plugins/MirrorRequestReports.h"
#include "http/server/HTTPPlugInInterface.h"
#include "http/server/HTTPResponse.h"
#include "http/server/HTTPResponseWriter.h"
#include "http/server/QueryParameters.h"
#include "settings/TypedSettings.h"
#include "sites/archives/ZlibFilters.h"

namespace {

const std::array<UStringRef<UTF8>, 2> kPaths = {MakeRef("VLTMirrorRequest"),
                                                MakeRef("cgi-bin/zodudiveve/VLTMirrorRequest.exe")};
const char kComponent[] = "VLTMirrorRequest: ";
constexpr std::uint32_t kDefaultThreadLimit = 1;

using CommandHandler = void (*)(VLTMirrorRequestPlugIn&, HTTPPlugInInterface&);

struct MirrorRequestCommand {
  const char* command;
  CommandHandler handler;
};

void AnswerInvalidMirrorCommand(VLTMirrorRequestPlugIn&, HTTPPlugInInterface& context) {
  WriteMirrorStatusPage(context.GetResponseReceiver(), MakeRef("invalid command"), MirrorInvalidCommand);
}

// Sorted by the bytes of the command, for the binary search below.
constexpr std::array<MirrorRequestCommand, 8> MirrorRequestCommandTable = {{
    {"", [](VLTMirrorRequestPlugIn& p, HTTPPlugInInterface& c) { p.MirrorRequestStatusPage(c); }},
    {"-compressedtextreport", [](VLTMirrorRequestPlugIn& p, HTTPPlugInInterface& c) { p.MirrorRequestXMLReport(c, true); }},
    {"-report", [](VLTMirrorRequestPlugIn& p, HTTPPlugInInterface& c) { p.MirrorRequestStatusPage(c); }},
    {"-retry", [](VLTMirrorRequestPlugIn& p, HTTPPlugInInterface& c) { p.MirrorRequestRetry(c); }},
    {"-textreport", [](VLTMirrorRequestPlugIn& p, HTTPPlugInInterface& c) { p.MirrorRequestXMLReport(c, false); }},
    {"-version", [](VLTMirrorRequestPlugIn& p, HTTPPlugInInterface& c) { p.AnswerMirrorRequestVersion(c); }},
    {"vltmirrorrequest", [](VLTMirrorRequestPlugIn& p, HTTPPlugInInterface& c) { p.MirrorRequestStatusPage(c); }},
    {"vltmirrorrequest.exe", [](VLTMirrorRequestPlugIn& p, HTTPPlugInInterface& c) { p.MirrorRequestStatusPage(c); }},
}};

CommandHandler FindCommand(std::string_view command) {
  const auto found = std::lower_bound(
      MirrorRequestCommandTable.begin(), MirrorRequestCommandTable.end(), command,
      [](const MirrorRequestCommand& row, std::string_view key) { return std::string_view(row.command) < key; });
  if (found != MirrorRequestCommandTable.end() && std::string_view(found->command) == command) return found->handler;
  return &AnswerInvalidMirrorCommand;
}

UStringRef<UTF8> RequestPath(HTTPPlugInInterface& context) {
  const URLInfo& url = context.GetURL();
  return url.HasPath() ? url.Path() : UStringRef<UTF8>();
}

// The text after the last '/' of the path.
UStringRef<UTF8> LastComponent(UStringRef<UTF8> path) {
  const std::string_view text = AsStringView(path);
  const std::size_t slash = text.rfind('/');
  return slash == std::string_view::npos ? path : MakeRef(text.substr(slash + 1));
}

std::uint32_t ReadThreadLimit() {
  try {
    return ConfigurationNumber(2, "HTTPServer", "ThreadLimit", "VLTMirrorRequest", kDefaultThreadLimit).Value();
  } catch (...) {
    return kDefaultThreadLimit;
  }
}

}  // namespace

std::uint32_t ParseRetryActionID(UStringRef<UTF8> query) {
  const QueryParameterList parameters = ParseQueryParameters(query);
  const QueryParameter* id = nullptr;
  for (const QueryParameter& parameter : parameters) {
    const std::string_view name = AsStringView(parameter.name.Ref());
    if (name.size() == 2 && (name[0] | 0x20) == 'i' && (name[1] | 0x20) == 'd') id = &parameter;
  }
  if (id == nullptr || id->value.IsEmpty()) throw MirrorDownloadError("Missing action id.", MirrorMissingParameter);
  const std::uint32_t actionID = NumeralToUInt32OrDefault(id->value.Ref(), 0);
  if (actionID == 0) throw MirrorDownloadError("Invalid action id.", MirrorMissingParameter);
  return actionID;
}

void WriteMirrorStatusPage(HTTPResponseReceiver& receiver, UStringRef<UTF8> message, std::int32_t code) {
  HTTPResponse response;
  response.status = 200;
  response.headers.Add(MakeRef("Content-Type"), MakeRef("text/html"));
  response.headers.Add(MakeRef("x-vlt-download-mirror-status"), MakeRef(std::to_string(code)));
  std::string body = "<HTML><HEAD>\r\n<TITLE>Configuration message</TITLE>\r\n</HEAD><BODY>\r\n<P>\r\n";
  body += AsStringView(message);
  body += "\r\n</BODY></HTML>\r\n";
  response.SetBody(MakeRef(body));
  HTTPResponseWriter::WriteResponse(receiver, response);
}

VLTMirrorRequestPlugIn::VLTMirrorRequestPlugIn(const DownloadSettingsProvider& settings, DownloadCache& cache,
                                               DownloadPingHandoff& manager, UStringRef<UTF8> versionText)
    : HTTPPlugIn(kPaths.data(), kPaths.size(), true),
      settings_(settings),
      cache_(cache),
      manager_(manager),
      versionText_(versionText) {
  SetThreadLimit(static_cast<std::int32_t>(ReadThreadLimit()));
}

void VLTMirrorRequestPlugIn::HandleRequest(std::unique_ptr<legacy::HTTPPlugInInterface>& context) {
  ProcessRequest(*context);
}

void VLTMirrorRequestPlugIn::ProcessRequest(HTTPPlugInInterface& context) {
  try {
    DispatchMirrorRequestCommand(context);
  } catch (...) {
    RethrowStopOrAbort();
    const std::string text = "Error:\n" + std::string(AsStringView(CurrentExceptionMessage().Ref()));
    context.LogError(MakeRef(kComponent), MakeRef(text));
    // Once part of the answer is out, only the connection can end it.
    if (!context.IsResponseStarted()) {
      HTTPResponseWriter::WriteResponse(context.GetResponseReceiver(), MakeTextResponse(500, MakeRef(text)));
    }
  }
}

void VLTMirrorRequestPlugIn::DispatchMirrorRequestCommand(HTTPPlugInInterface& context) {
  const CopiedUString<UTF8> decoded = URLDecodeToUString(LastComponent(RequestPath(context)));
  const CopiedUString<UTF8> command = UTF8ToLower(decoded.Ref());
  try {
    FindCommand(AsStringView(command.Ref()))(*this, context);
  } catch (const MirrorDownloadError& refusal) {
    WriteMirrorStatusPage(context.GetResponseReceiver(), refusal.Description(), refusal.Code());
    context.LogError(MakeRef(kComponent), refusal.Description());
  }
}

void VLTMirrorRequestPlugIn::MirrorRequestStatusPage(HTTPPlugInInterface& context) {
  std::vector<DownloadMirrorAction> actions;
  {
    DownloadState state(settings_);
    actions = BuildAllActionDownloadStatus(settings_, cache_, state);
  }
  std::stable_sort(actions.begin(), actions.end(),
                   [](const DownloadMirrorAction& a, const DownloadMirrorAction& b) { return a.ActionID < b.ActionID; });
  const CopiedUString<UTF8> prefix = MirrorRequestLinkPrefix(RequestPath(context));
  const ZoneOffset zone = LocalZoneOffset();
  HTTPResponseReceiver& receiver = context.GetResponseReceiver();
  // Everything that can fail for a reason of its own is done; from here on a
  // failure can only end the connection.
  receiver.Status(200, MakeRef("OK"));
  HTTPResponseWriter::PutHeader(receiver, MakeRef("Content-Type"), MakeRef("text/html"));
  WriteDownloadStatusReportHTML(actions, prefix.Ref(), zone, receiver.EndOfHeaders());
  receiver.End();
}

void VLTMirrorRequestPlugIn::MirrorRequestXMLReport(HTTPPlugInInterface& context, bool compressed) {
  std::vector<DownloadMirrorAction> actions;
  {
    DownloadState state(settings_);
    actions = BuildAllActionDownloadStatus(settings_, cache_, state);
  }
  HTTPResponseReceiver& receiver = context.GetResponseReceiver();
  receiver.Status(200, MakeRef("OK"));
  HTTPResponseWriter::PutHeader(receiver, MakeRef("Content-Type"), MakeRef("text/xml"));
  if (compressed) HTTPResponseWriter::PutHeader(receiver, MakeRef("Content-Encoding"), MakeRef("deflate"));
  DataReceiver& body = receiver.EndOfHeaders();
  if (compressed) {
    ZlibCompressingDataMaker deflate;
    deflate.SetReceiver(body);
    WriteDownloadReportXML(actions, deflate);
  } else {
    WriteDownloadReportXML(actions, body);
  }
  receiver.End();
}

void VLTMirrorRequestPlugIn::MirrorRequestRetry(HTTPPlugInInterface& context) {
  if (context.GetMethod() != HTTPMethod::Get) {
    throw MirrorDownloadError("Incorrect submit method.", MirrorIncorrectSubmitMethod);
  }
  const URLInfo& url = context.GetURL();
  if (!url.HasQuery()) throw MirrorDownloadError("Missing required parameter(s).", MirrorMissingParameter);
  const std::uint32_t actionID = ParseRetryActionID(url.Query());
  const bool retried = RetryFailedDownloads(actionID, settings_, manager_, std::nullopt);
  WriteMirrorStatusPage(context.GetResponseReceiver(),
                        MakeRef(retried ? "Request retry started." : "That download has not failed."),
                        MirrorRequestServed);
}

void VLTMirrorRequestPlugIn::AnswerMirrorRequestVersion(HTTPPlugInInterface& context) {
  const std::string text = "VLTMirrorRequest version " + std::string(AsStringView(versionText_.Ref()));
  WriteMirrorStatusPage(context.GetResponseReceiver(), MakeRef(text), MirrorRequestServed);
}
