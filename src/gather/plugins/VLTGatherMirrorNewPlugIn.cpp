#include "gather/plugins/VLTGatherMirrorNewPlugIn.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "encoding/CaseMapping.h"
#include "formats/html/HTMLEscaping.h"
#include "foundation/numbers/Numerals.h"
#include "foundation/streams/PercentEncoding.h"
#include "foundation/text/AsciiText.h"
#include "gather/GatherState.h"
#include "gather/URLToGatherIDMap.h"
#include "gather/plugins/GatherMirrorAnswers.h"
#include "http/server/HTTPHeaderInserter.h"
#include "http/server/HTTPPlugInInterface.h"
#include "http/server/HTTPResponse.h"
#include "http/server/HTTPResponseWriter.h"
#include "http/server/QueryParameters.h"
#include "gather/plugins/GatherStatusReport.h"

namespace {

const std::array<UStringRef<UTF8>, 2> kGatherNewPaths = {MakeRef("cgi-bin/zodudiveve/VLTGatherMirrorNew.exe"),
                                                         MakeRef("VLTGatherMirrorNew")};
const char kGatherNewComponent[] = "VLTGatherMirrorNew: ";

// The last value of each named parameter (names in any ASCII case).
struct GatherNewParameters {
  std::optional<CopiedUString<UTF8>> url;
  std::optional<CopiedUString<UTF8>> version;
  bool useCRC = false;
};

GatherNewParameters ReadGatherNewParameters(HTTPPlugInInterface& context) {
  GatherNewParameters read;
  const URLInfo& url = context.GetURL();
  if (!url.HasQuery()) return read;
  for (const QueryParameter& parameter : ParseQueryParameters(url.Query())) {
    const UStringRef<UTF8> name = parameter.name.Ref();
    if (Ascii::EqualIgnoringCase(name, MakeRef("url"))) read.url = parameter.value;
    if (Ascii::EqualIgnoringCase(name, MakeRef("version"))) read.version = parameter.value;
    if (Ascii::EqualIgnoringCase(name, MakeRef("useCRC"))) {
      read.useCRC = NumeralToUInt32OrDefault(parameter.value.Ref(), 0) != 0;
    }
  }
  return read;
}

std::string EscapedText(UStringRef<UTF8> text) { return std::string(AsStringView(EscapeHTML(text).Ref())); }

UStringRef<UTF8> LastPathComponent(HTTPPlugInInterface& context) {
  const URLInfo& url = context.GetURL();
  const std::string_view path = url.HasPath() ? AsStringView(UStringRef<UTF8>(url.Path())) : std::string_view();
  const std::size_t slash = path.rfind('/');
  return MakeRef(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

void SendGatherHTMLAnswer(HTTPResponseReceiver& receiver, UStringRef<UTF8> text, std::int32_t code) {
  std::string body = "<HTML><HEAD>\r\n</HEAD><BODY>\r\n<P>\r\n";
  body += AsStringView(text);
  body += "\r\n</BODY></HTML>\r\n";
  HTTPResponse response = MakeNoCacheTextResponse(200, MakeRef(body));
  HTTPHeaderMap replaced;
  replaced.Add(MakeRef("Content-Type"), MakeRef("text/html; charset=utf-8"));
  replaced.Add(MakeRef("STATUS"), MakeRef("200"));
  if (code != 0) replaced.Add(MakeRef(GatherMirrorStatusHeader), MakeRef(std::to_string(code) + ",0"));
  response.AddHeaders(replaced);
  HTTPResponseWriter::WriteResponse(receiver, response);
}

VLTGatherMirrorNewPlugIn::VLTGatherMirrorNewPlugIn(URLToGatherIDMap& urlMap, GatherState& state,
                                                   UStringRef<UTF8> versionText)
    : HTTPPlugIn(kGatherNewPaths.data(), kGatherNewPaths.size(), true),
      urlMap_(urlMap),
      state_(state),
      versionText_(versionText) {}

void VLTGatherMirrorNewPlugIn::HandleRequest(std::unique_ptr<legacy::HTTPPlugInInterface>& context) {
  ProcessRequest(*context);
}

void VLTGatherMirrorNewPlugIn::ProcessRequest(HTTPPlugInInterface& context) {
  if (!AcceptRequestOrigin(context)) return;
  HTTPResponseReceiver& receiver = context.GetResponseReceiver();
  try {
    const CopiedUString<UTF8> command = URLDecodeToUString(LastPathComponent(context));
    if (Ascii::EqualIgnoringCase(command.Ref(), MakeRef("-gatherall"))) return GatherAll(context);
    if (Ascii::EqualIgnoringCase(command.Ref(), MakeRef("-gatherlatest"))) return GatherLatest(context);
    if (Ascii::EqualIgnoringCase(command.Ref(), MakeRef("-gatherversion"))) return GatherVersion(context);
    const CopiedUString<UTF8> lower = UTF8ToLower(command.Ref());
    const std::string_view name = AsStringView(lower.Ref());
    if (name.empty() || name == "-report" || name == "vltgathermirrornew.exe") {
      SendStatusReport(receiver, state_, urlMap_);
    } else if (name == "-version") {
      SendGatherHTMLAnswer(receiver, MakeRef("VLTGatherMirrorNew version " + std::string(AsStringView(versionText_.Ref()))),
                           GatherAnswered);
    } else {
      SendGatherHTMLAnswer(receiver, MakeRef("invalid command"), GatherUnknownCommand);
    }
  } catch (...) {
    RethrowStopOrAbort();
    AnswerUnexpectedFailure(context, kGatherNewComponent, MakeRef("Unhandled Exception"));
  }
}

void VLTGatherMirrorNewPlugIn::GatherAll(HTTPPlugInInterface& context) {
  const URLToGatherIDMap::Pairs sites = urlMap_.GetAll();
  std::string page =
      "<P><BIG><DIV ALIGN=CENTER>Gather Status Report</DIV></BIG>"
      "<STYLE TYPE=\"text/css\"> .indented { padding-left: 20pt; padding-right: 20pt; } </STYLE>"
      "<P><b>Triggering a gather of the latest version of all currently present sites...</b></P>"
      "<DIV CLASS=\"indented\">";
  for (const auto& [url, siteID] : sites) {
    page += "<P><pre>Starting gather of site \"" + EscapedText(MakeRef(url)) + "\" (site id: " +
            std::to_string(siteID) + ")</pre></P>";
    state_.QueueSiteGatherRequest(MakeRef(url), ExpectedVersion(), 0, false, nullptr, nullptr);
    page += "<P><pre>\tAsked parent for latest version.</pre></P>";
  }
  page += "</DIV></P>";
  SendGatherHTMLAnswer(context.GetResponseReceiver(), MakeRef(page), GatherAnswered);
}

void VLTGatherMirrorNewPlugIn::GatherLatest(HTTPPlugInInterface& context) {
  const GatherNewParameters parameters = ReadGatherNewParameters(context);
  HTTPResponseReceiver& receiver = context.GetResponseReceiver();
  if (!parameters.url || parameters.url->IsEmpty()) {
    SendGatherHTMLAnswer(receiver, MakeRef("Must provide a \"url\" parameter."), GatherMissingParameter);
    return;
  }
  // The asker is named, so that the URLs it makes the relay learn are
  // bounded: by the connection it came on, whatever it says it is.
  const IPAddress client = context.GetClientAddress();
  const IPAddress peer = context.GetPeerAddress();
  state_.QueueSiteGatherRequest(parameters.url->Ref(), ExpectedVersion(), 0, false, &client, &peer);
  SendGatherHTMLAnswer(
      receiver, MakeRef("Asked parent for latest version of site \"" + EscapedText(parameters.url->Ref()) + "\"."),
      GatherAnswered);
}

void VLTGatherMirrorNewPlugIn::GatherVersion(HTTPPlugInInterface& context) {
  const GatherNewParameters parameters = ReadGatherNewParameters(context);
  HTTPResponseReceiver& receiver = context.GetResponseReceiver();
  if (!parameters.url || parameters.url->IsEmpty()) {
    SendGatherHTMLAnswer(receiver, MakeRef("Must provide a \"url\" parameter."), GatherMissingParameter);
    return;
  }
  if (!parameters.version || parameters.version->IsEmpty()) {
    SendGatherHTMLAnswer(receiver, MakeRef("Must provide a \"version\" parameter."), GatherMissingParameter);
    return;
  }
  // A text that is no decimal numeral, or beyond 32 bits, raises: 500.
  const std::uint32_t version = NumeralToUInt32(parameters.version->Ref());
  const IPAddress client = context.GetClientAddress();
  const IPAddress peer = context.GetPeerAddress();
  state_.QueueSiteGatherRequest(parameters.url->Ref(),
                                parameters.useCRC ? ExpectedVersion::CRC(version) : ExpectedVersion::Integral(version),
                                0, false, &client, &peer);
  SendGatherHTMLAnswer(receiver,
                       MakeRef("Requested version " + std::string(AsStringView(parameters.version->Ref())) +
                               " of site \"" + EscapedText(parameters.url->Ref()) + "\"."),
                       GatherAnswered);
}
