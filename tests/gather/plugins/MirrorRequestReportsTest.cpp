/*
 * Compares the HTML status page and the XML report, character by character, with text spelled out
 * here. Small builders make the actions and items, Page and Report run the writers into a string,
 * and the tests assemble the expected page from kHead and Section. The link prefix that the HTML
 * page puts before its retry links is tested separately, as a function of the request path.
 */
#include "gather/plugins/MirrorRequestReports.h"

#include <gtest/gtest.h>

#include <string>

#include "crypto/digests/HashAlgorithms.h"
#include "downloads/cache/DownloadTestSupport.h"

namespace mirror_request_reports_test {

using downloadtest::Digest;

namespace {

// Pages are compared whole, so the CRLF line ends and the spaces in the style block are part of
// what is checked.
const std::string kHead =
    "<HTML><HEAD>\r\n<TITLE>Download Status Report</TITLE>\r\n</HEAD><BODY>\r\n"
    "<P><BIG><DIV ALIGN=CENTER>Download Status Report</DIV></BIG>\r\n"
    "<STYLE TYPE=\"text/css\">\r\n<!--\r\n.indented\r\n   {\r\n   padding-left: 20pt;\r\n"
    "   padding-right: 20pt;\r\n   }\r\n-->\r\n</STYLE>\r\n";

// With no entries the heading and an empty block remain, which is what a page without actions
// shows for each state.
std::string Section(const std::string& heading, const std::string& entries) {
  return "<P><b>" + heading + ":</b><DIV CLASS=\"indented\">\r\n" + entries + "</DIV></P>\r\n";
}

// The zero offset makes dates come out as +0000, whatever the time zone of the machine running the
// test.
std::string Page(const std::vector<DownloadMirrorAction>& actions, const std::string& prefix) {
  std::string out;
  StringReceiver sink(&out);
  WriteDownloadStatusReportHTML(actions, MakeRef(prefix), ZoneOffset{}, sink);
  return out;
}

std::string Report(const std::vector<DownloadMirrorAction>& actions) {
  std::string out;
  StringReceiver sink(&out);
  WriteDownloadReportXML(actions, sink);
  return out;
}

// The record keeps its default time, which the reports treat as the epoch. An absent held count is
// different from zero: it leaves the byte count out of the entry.
DownloadTargetStatus Item(const std::string& url, DownloadStatus status, std::optional<std::uint64_t> held,
                          std::optional<std::uint64_t> total) {
  DownloadStateRecord row;
  row.status = status;
  return DownloadTargetStatus(DownloadRequestTarget(1, 0, MakeRef(url), std::nullopt, std::nullopt), row, false, held,
                              total, std::nullopt, 5);
}

DownloadMirrorAction Action(std::uint32_t id, DownloadMirrorActionStatus state, bool active = false,
                            std::int64_t date = 0, const std::string& error = "",
                            std::vector<DownloadTargetStatus> items = {}) {
  return DownloadMirrorAction(id, state, MakeRef(error), active, date, std::move(items));
}

TEST(MirrorRequestLinkPrefix, FromTheRequestPath) {
  // The prefix keeps everything up to the program name, in the letter case of the request and with
  // percent escapes decoded, and drops the command after it. The bare "/VLTMirrorRequest" gives an
  // empty prefix, yet the same path followed by "/-report" gives "/VLTMirrorRequest".
  const struct {
    const char* path;
    const char* prefix;
  } cases[] = {
      {"/cgi-bin/zodudiveve/VLTMirrorRequest.exe", "/cgi-bin/zodudiveve/VLTMirrorRequest.exe"},
      {"/cgi-bin/zodudiveve/VLTMirrorRequest.exe/-report", "/cgi-bin/zodudiveve/VLTMirrorRequest.exe"},
      {"/cgi-bin/zodudiveve/vltmirrorrequest.EXE", "/cgi-bin/zodudiveve/vltmirrorrequest.EXE"},
      {"/VLTMirrorRequest", ""},
      {"/VLTMirrorRequest/-report", "/VLTMirrorRequest"},
      {"/a%20b/VLTMirrorRequest.exe", "/a b/VLTMirrorRequest.exe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(AsStringView(MirrorRequestLinkPrefix(MakeRef(c.path)).Ref()), c.prefix);
  }
}

TEST(DownloadStatusReportHTML, AnEmptyListShowsTheFourHeadings) {
  EXPECT_EQ(Page({}, "/x"), kHead + Section("Failed", "") + Section("Ready", "") + Section("In process", "") +
                                Section("Pending", "") + "</BODY></HTML>");
}

TEST(DownloadStatusReportHTML, EntriesGoToTheirSectionsWithLinksCountsAndEscapedOutsideText) {
  using S = DownloadMirrorActionStatus;
  // Action 43 comes before 44 here but is printed after it, as 44 is the active one. The date of
  // 44 is 86,400,000,000 microseconds, exactly one day, hence 02 Jan 1970 in the page.
  const std::vector<DownloadMirrorAction> actions = {
      Action(42, S::Failed, false, 0, "Error downloading {x}: <b>bad</b>\r\n",
             {Item("http://h/a?x=1&y=\"2\"", DownloadStatusValue::FAILED, std::nullopt, 10)}),
      Action(43, S::InProgress, false, 0),
      Action(44, S::InProgress, true, 86'400'000'000LL,  "",
             {Item("http://h/b", DownloadStatusValue::DOWNLOADING, 4, 10),
              Item("http://h/c", DownloadStatusValue::QUEUED, std::nullopt, 10)}),
      Action(45, S::Ready),
      Action(46, S::Pending),
  };
  // Text from outside, here the URL, the error and the prefix, must be escaped for HTML. The link
  // also gains the leading slash that the prefix passed to Page lacks.
  const std::string failed =
      "<P>Action: 42 <A HREF=\"/cgi-bin/x&amp;y.exe/-retry?id=42\">Retry Mirror Request</A>"
      "<br>url 1: http://h/a?x=1&amp;y=&quot;2&quot;"
      "<br>Error Status: Error downloading {x}: &lt;b&gt;bad&lt;/b&gt;\r\n";
  // The first item holds 4 of 10 bytes and shows the count. The second knows its total but holds
  // nothing, so its URL follows the number directly. An inactive action in this state reads
  // "waiting for retry".
  const std::string inProcess =
      "<P>Action: 44 downloading Fri, 02 Jan 1970 00:00:00 +0000<br>url 1 4 bytes of 10: http://h/b<br>url 2: "
      "http://h/c"
      "<P>Action: 43 waiting for retry";
  EXPECT_EQ(Page(actions, "cgi-bin/x&y.exe"), kHead + Section("Failed", failed) +
                                                  Section("Ready", "<P>Action: 45") +
                                                  Section("In process", inProcess) +
                                                  Section("Pending", "<P>Action: 46") + "</BODY></HTML>");
  // Without a prefix (the short path) a failed action offers no link.
  EXPECT_EQ(Page({Action(42, S::Failed)}, ""), kHead + Section("Failed", "<P>Action: 42") + Section("Ready", "") +
                                                   Section("In process", "") + Section("Pending", "") +
                                                   "</BODY></HTML>");
}

TEST(DownloadReportXML, EmptyAndFullForms) {
  EXPECT_EQ(Report({}), "<?xml version=\"1.0\" encoding=\"UTF-8\"?><DownloadReport></DownloadReport>");

  DownloadStateRecord row;
  row.status = DownloadStatusValue::FAILED;
  row.retryCount = 2;
  row.error = DownloadError(DownloadError::RemovedFromCache, MakeRef("gone <now>"));
  // 5,000,000,000 does not fit in 32 bits, so a size narrowed on its way to the report would show
  // up as a different number.
  const DownloadRequestTarget target(9, Digest("x", DigestNID::SHA1), 5'000'000'000ULL, MakeRef("http://h/f"));
  // The minutes to the next retry are -1 here and are written as an unsigned 32-bit value,
  // 4294967295.
  const std::vector<DownloadMirrorAction> actions = {
      Action(9, DownloadMirrorActionStatus::Failed, false, 0, "e",
             {DownloadTargetStatus(target, row, false, std::nullopt, 5'000'000'000ULL, -1, 5)})};
  // No element for downloaded bytes appears because the held count is absent. The error string
  // sits in a CDATA section, so the angle brackets of "gone <now>" stay as they are.
  EXPECT_EQ(Report(actions),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><DownloadReport><ActionDownload><ActionID>9</ActionID>"
            "<State>Failed</State><Error>e</Error><IsActive>false</IsActive>"
            "<Date>Thu, 01 Jan 1970 00:00:00 +0000</Date><Downloads><DownloadRequestTarget><ActionID>9</ActionID>"
            "<Hashes hashAlgorithm=\"sha1\">11f6ad8ec52a2984abaafd7c3b516503785c2072</Hashes>"
            "<Size>5000000000</Size><URL>http://h/f</URL></DownloadRequestTarget><Status><State>FAILED</State>"
            "<Timestamp>Thu, 01 Jan 1970 00:00:00 +0000</Timestamp><RetryCount>2</RetryCount><Error>"
            "<ErrorCode>RemovedFromCache</ErrorCode><ErrorString><![CDATA[gone <now>]]></ErrorString></Error>"
            "</Status><Available>false</Available><TotalBytes>5000000000</TotalBytes>"
            "<MinutesToNextRetry>4294967295</MinutesToNextRetry><RetryLimit>5</RetryLimit></Downloads>"
            "</ActionDownload></DownloadReport>");
}

}  // namespace

}  // namespace mirror_request_reports_test
