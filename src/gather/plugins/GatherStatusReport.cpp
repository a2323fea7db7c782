/*
 * Builds an HTML page from one copy of the site map and a status query per site and section, then
 * sends it with a fixed set of headers. MakeGatherStatusReportPage filters the copied sites by
 * status code. SendStatusReport finishes that text before it writes anything, because
 * Content-Length needs the whole size, so an exception while the page is built leaves the receiver
 * untouched.
 */
#include "gather/plugins/GatherStatusReport.h"

#include <string_view>

#include "encoding/DateTime.h"
#include "encoding/TimeText.h"
#include "formats/html/HTMLEscaping.h"
#include "gather/GatherState.h"
#include "gather/URLToGatherIDMap.h"
#include "http/server/HTTPHeaderMap.h"
#include "http/server/HTTPResponseWriter.h"

namespace {

// The gather state's codes of the three sections.
constexpr std::int32_t FailedCode = 18;
constexpr std::int32_t ReadyCode = 4;
constexpr std::int32_t InProcessCode = 2;

std::string Escaped(UStringRef<UTF8> text) { return std::string(AsStringView(EscapeHTML(text).Ref())); }

std::string ReportTime(TimePoint time) { return std::string(FormatTimePoint(time, 0, 0).View()); }

}  // namespace

std::string MakeGatherStatusReportPage(GatherState& state, URLToGatherIDMap& urlMap) {
  std::string page =
      "<HTML><HEAD>\r\n<TITLE>Gather Status Report</TITLE>\r\n</HEAD><BODY>\r\n"
      "<P><BIG><DIV ALIGN=CENTER>Gather Status Report</DIV></BIG>\r\n"
      "<STYLE TYPE=\"text/css\">\r\n<!--\r\n.indented\r\n   {\r\n   padding-left: 20pt;\r\n   padding-right: 20pt;\r\n"
      "   }\r\n-->\r\n</STYLE>\r\n";
  // One copy, taken under the map's lock and walked without it.
  const URLToGatherIDMap::Pairs sites = urlMap.GetAll();
  struct Section {
    const char* heading;
    std::int32_t code;
  };
  // The order of this list is the order on the page. A query that answers 4 puts the site under
  // Ready, and a code other than 18, 4 or 2 matches no section.
  for (const Section& section : {Section{"<P><b>Failed:</b>\r\n", FailedCode}, Section{"<P><b>Ready:</b>\r\n", ReadyCode},
                                 Section{"<P><b>In Process:</b>\r\n", InProcessCode}}) {
    page += section.heading;
    page += "<DIV CLASS=\"indented\">\r\n";
    for (const auto& [url, siteID] : sites) {
      // Runs once per site and section, so ten sites cost thirty queries.
      const SiteGatherStatus status = state.GetStatus(MakeRef(url), nullptr);
      if (status.code != section.code) continue;
      // The entry sits in a pre element, so the tabs and line breaks in the text are its visible
      // layout.
      page += "<P><pre>Id: " + std::to_string(siteID) + "\tDate: " + ReportTime(status.lastGatherTime);
      if (section.code == ReadyCode) page += "\tVersion: " + std::to_string(status.committedVersion);
      page += "\r\nUrl: " + Escaped(MakeRef(url));
      if (section.code == FailedCode) page += "\r\nError Message: " + Escaped(status.message.Ref());
      page += "\r\n</pre><br>";
    }
    page += "</DIV></P>\r\n";
  }
  page += "</BODY></HTML>\r\n";
  return page;
}

void SendStatusReport(HTTPResponseReceiver& receiver, GatherState& state, URLToGatherIDMap& urlMap) {
  const std::string page = MakeGatherStatusReportPage(state, urlMap);
  HTTPHeaderMap headers;
  const ConstData<31> now = DateTime::Now().ToText();
  headers.Add(MakeRef("Date"), MakeRef(now.View()));
  // Repeats the status passed to WriteAll below, so the two have to change together.
  headers.Add(MakeRef("STATUS"), MakeRef("200"));
  headers.Add(MakeRef("MIME-Version"), MakeRef("1.0"));
  headers.Add(MakeRef("Cache-Control"), MakeRef("no-cache"));
  headers.Add(MakeRef("Cache-Control"), MakeRef("private"));
  headers.Add(MakeRef("Strict-Transport-Security"), MakeRef("max-age=31536000; includeSubDomains"));
  headers.Add(MakeRef("Expires"), MakeRef("0"));
  headers.Add(MakeRef("Pragma"), MakeRef("no-cache"));
  headers.Add(MakeRef("Content-Type"), MakeRef("text/html"));
  headers.Add(MakeRef("Content-Length"), MakeRef(std::to_string(page.size())));
  HTTPResponseWriter::WriteAll(receiver, 200, MakeRef("OK"), headers, MakeRef(page));
}
