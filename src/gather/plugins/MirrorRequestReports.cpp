/*
 * Renders a finished list of actions as an HTML page or an XML document, both written to a
 * DataReceiver. The HTML side walks the list by state through WriteSection and WriteEntry and
 * buffers its text in PageText; the XML side walks it once, in the given order, through small
 * element writers. MirrorRequestLinkPrefix derives from a request path the prefix that the page's
 * retry links start with. The actions are only read, and neither report queries anything itself.
 */
#include "gather/plugins/MirrorRequestReports.h"

#include <string>
#include <string_view>

#include "crypto/digests/XMLHashValue.h"
#include "downloads/cache/DownloadStateSchema.h"
#include "downloads/upstream/VerifyAndMoveToCache.h"
#include "encoding/TimeText.h"
#include "formats/html/HTMLEscaping.h"
#include "formats/xml/XMLTextWriter.h"
#include "foundation/streams/PercentEncoding.h"
#include "foundation/text/AsciiText.h"
#include "foundation/text/TextReceivers.h"

namespace {

constexpr std::string_view kHead =
    "<HTML><HEAD>\r\n<TITLE>Download Status Report</TITLE>\r\n</HEAD><BODY>\r\n"
    "<P><BIG><DIV ALIGN=CENTER>Download Status Report</DIV></BIG>\r\n"
    "<STYLE TYPE=\"text/css\">\r\n<!--\r\n.indented\r\n   {\r\n   padding-left: 20pt;\r\n"
    "   padding-right: 20pt;\r\n   }\r\n-->\r\n</STYLE>\r\n";
constexpr std::string_view kSectionEnd = "</DIV></P>\r\n";

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  // Equal lengths are what make the index valid for both texts in the loop.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The casts keep a byte above 127 from becoming a negative table index where char is signed.
    if (Ascii::LowerCaseTable[static_cast<std::uint8_t>(a[i])] != Ascii::LowerCaseTable[static_cast<std::uint8_t>(b[i])]) {
      return false;
    }
  }
  return true;
}

// Collects a page's text and hands it to the sink in pieces of a few
// kilobytes, so a long report neither sits whole in memory nor goes out in
// thousands of tiny writes.
class PageText {
 public:
  explicit PageText(DataReceiver& out) : out_(out) { text_.reserve(kFlushAt + 1024); }
  PageText& operator<<(std::string_view s) {
    // The text is appended before the size is checked, so a long piece is never split and a flush
    // can exceed 8192 bytes. With 8000 bytes held, adding 500 sends 8500 at once.
    text_ += s;
    if (text_.size() >= kFlushAt) Flush();
    return *this;
  }
  PageText& operator<<(UStringRef<UTF8> s) { return *this << AsStringView(s); }
  PageText& operator<<(std::uint64_t n) { return *this << std::string_view(std::to_string(n)); }
  // There is no destructor that flushes, so the last piece is lost unless the writer of the page
  // calls this at the end. An empty buffer sends nothing.
  void Flush() {
    const auto* b = reinterpret_cast<const std::uint8_t*>(text_.data());
    if (!text_.empty()) out_.ReceiveRange(b, b + text_.size());
    text_.clear();
  }

 private:
  static constexpr std::size_t kFlushAt = 8192;
  DataReceiver& out_;
  std::string text_;
};

// The text of one action. An empty link prefix suppresses the retry link, and that test also has
// to come before the prefix's first character is read. For action 7 and the prefix
// "/cgi/vltmirrorrequest.exe" the link is "/cgi/vltmirrorrequest.exe/-retry?id=7".
void WriteEntry(PageText& page, const DownloadMirrorAction& action, UStringRef<UTF8> linkPrefix, ZoneOffset zone) {
  page << "<P>Action: " << std::uint64_t{action.ActionID};
  if (action.State == DownloadMirrorActionStatus::Failed && !linkPrefix.IsEmpty()) {
    page << " <A HREF=\"";
    if (*linkPrefix.Begin() != '/') page << "/";
    page << EscapeHTML(linkPrefix).Ref() << "/-retry?id=" << std::uint64_t{action.ActionID}
         << "\">Retry Mirror Request</A>";
  }
  if (action.State == DownloadMirrorActionStatus::InProgress) {
    page << (action.IsActive ? " downloading" : " waiting for retry");
    // A date of 0 means that no time is known, so none is printed.
    if (action.Date != 0) {
      page << " " << FormatTimePoint(action.Date, zone.seconds, zone.interval).View();
    }
  }
  // Counts from 1 within the action. A download without a URL still takes a number, with nothing
  // after the colon.
  std::uint64_t number = 0;
  for (const DownloadTargetStatus& item : action.Downloads) {
    page << "<br>url " << ++number;
    // Both counts are needed for the text, while the XML report writes either one alone.
    if (item.BytesDownloaded && item.TotalBytes) {
      page << " " << *item.BytesDownloaded << " bytes of " << *item.TotalBytes;
    }
    page << ": ";
    if (item.Target && item.Target->URL()) page << EscapeHTML(item.Target->URL()->Ref()).Ref();
  }
  // A download's error text can carry what a remote server answered, so it
  // is escaped like every other outside text on the page.
  if (action.State == DownloadMirrorActionStatus::Failed && !action.Error.IsEmpty()) {
    page << "<br>Error Status: " << EscapeHTML(action.Error.Ref()).Ref();
  }
}

void WriteSection(PageText& page, std::string_view heading, const std::vector<DownloadMirrorAction>& actions,
                  DownloadMirrorActionStatus state, UStringRef<UTF8> linkPrefix, ZoneOffset zone) {
  page << "<P><b>" << heading << ":</b><DIV CLASS=\"indented\">\r\n";
  const bool inProcess = state == DownloadMirrorActionStatus::InProgress;
  // In-process actions are listed in two passes, active ones first and then those waiting; the
  // other states need only the first pass and ignore IsActive. With 5 waiting, 6 active and 7
  // waiting, the order is 6, 5, 7.
  for (const bool pass : {true, false}) {
    if (!inProcess && !pass) break;
    for (const DownloadMirrorAction& action : actions) {
      if (action.State != state || (inProcess && action.IsActive != pass)) continue;
      WriteEntry(page, action, linkPrefix, zone);
    }
  }
  page << kSectionEnd;
}

void WriteUInt64(XMLTextWriter& writer, const char* name, std::uint64_t value) {
  writer.StartElement(name);
  const std::string digits = std::to_string(value);
  writer.WriteText(MakeRef(digits));
  writer.EndElement();
}

void WriteUInt32(XMLTextWriter& writer, const char* name, std::uint32_t value) {
  writer.StartElement(name);
  writer.WriteNumber(value);
  writer.EndElement();
}

void WriteText(XMLTextWriter& writer, const char* name, UStringRef<UTF8> text) {
  writer.StartElement(name);
  writer.WriteChoosingCDATA(text);
  writer.EndElement();
}

void WriteBool(XMLTextWriter& writer, const char* name, bool value) {
  WriteText(writer, name, MakeRef(value ? "true" : "false"));
}

// Uses zone offset zero, unlike the HTML page, which formats in the caller's zone. A time of 0 is
// written too.
void WriteTime(XMLTextWriter& writer, const char* name, std::int64_t time) {
  const auto text = FormatTimePoint(time, 0, 0);
  WriteText(writer, name, MakeRef(text.View()));
}

void WriteTargetXML(XMLTextWriter& writer, const DownloadRequestTarget& target) {
  writer.StartElement("DownloadRequestTarget");
  // Absent optional values get no element at all, rather than an empty one.
  if (target.ActionID()) WriteUInt32(writer, "ActionID", *target.ActionID());
  if (target.DownloadIndex()) WriteUInt32(writer, "Index", *target.DownloadIndex());
  for (const OpenSSLHashValue& hash : target.Hashes()) {
    // Each hash gets its own "Hashes" element, so a target with two hashes has two of them side by
    // side.
    writer.StartElement("Hashes");
    WriteXMLHashValue(writer, hash);
    writer.EndElement();
  }
  if (target.Size()) WriteUInt64(writer, "Size", *target.Size());
  if (target.URL()) WriteText(writer, "URL", target.URL()->Ref());
  writer.EndElement();
}

void WriteItemXML(XMLTextWriter& writer, const DownloadTargetStatus& item) {
  // Written once per download, so an action with three downloads has three sibling "Downloads"
  // elements and no list element around them.
  writer.StartElement("Downloads");
  if (item.Target) WriteTargetXML(writer, *item.Target);
  writer.StartElement("Status");
  WriteText(writer, "State", DownloadStatusName(item.Status.status));
  WriteTime(writer, "Timestamp", item.Status.time);
  WriteUInt32(writer, "RetryCount", item.Status.retryCount);
  if (item.Status.error) {
    writer.StartElement("Error");
    writer.StartElement("ErrorCode");
    WriteDownloadErrorKindXML(writer, item.Status.error->GetKind());
    writer.EndElement();
    WriteText(writer, "ErrorString", item.Status.error->Message());
    writer.EndElement();
  }
  writer.EndElement();
  WriteBool(writer, "Available", item.Available);
  if (item.BytesDownloaded) WriteUInt64(writer, "BytesDownloaded", *item.BytesDownloaded);
  if (item.TotalBytes) WriteUInt64(writer, "TotalBytes", *item.TotalBytes);
  // The 32 bits as the readers of the report expect them: an overdue retry
  // (a negative count) shows as a large unsigned number.
  if (item.MinutesToNextRetry) {
    // The cast wraps modulo 2^32, so -5 goes out as 4294967291.
    WriteUInt32(writer, "MinutesToNextRetry", static_cast<std::uint32_t>(*item.MinutesToNextRetry));
  }
  WriteUInt32(writer, "RetryLimit", item.RetryLimit);
  writer.EndElement();
}

}  // namespace

// Keeps each path component that is followed by a slash, and the last one only if it is the
// program's name in any case. "/cgi/vltmirrorrequest.exe" stays whole,
// "/cgi/vltmirrorrequest.exe/-retry" loses "-retry", and "/status" gives an empty prefix, with
// which the page shows no retry links.
CopiedUString<UTF8> MirrorRequestLinkPrefix(UStringRef<UTF8> path) {
  std::string_view rest = AsStringView(path);
  // Without this, the leading slash would count as an empty first component and add a second "/"
  // to the result.
  if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  std::string prefix;
  while (true) {
    const std::size_t slash = rest.find('/');
    // Without a further slash the count is npos, and substr then takes all that remains.
    const std::string_view component = rest.substr(0, slash);
    const bool last = slash == std::string_view::npos;
    if (!last || EqualsIgnoringCase(component, "vltmirrorrequest.exe")) {
      prefix += '/';
      prefix += AsStringView(URLDecodeToUString(MakeRef(component)).Ref());
    }
    if (last) break;
    rest.remove_prefix(slash + 1);
  }
  return CopiedUString<UTF8>(MakeRef(prefix));
}

// All four headings are written even when no action has that state, so an empty list still gives a
// complete page.
void WriteDownloadStatusReportHTML(const std::vector<DownloadMirrorAction>& actions, UStringRef<UTF8> linkPrefix,
                                   ZoneOffset zone, DataReceiver& out) {
  out.Begin();
  PageText page(out);
  page << kHead;
  WriteSection(page, "Failed", actions, DownloadMirrorActionStatus::Failed, linkPrefix, zone);
  WriteSection(page, "Ready", actions, DownloadMirrorActionStatus::Ready, linkPrefix, zone);
  WriteSection(page, "In process", actions, DownloadMirrorActionStatus::InProgress, linkPrefix, zone);
  WriteSection(page, "Pending", actions, DownloadMirrorActionStatus::Pending, linkPrefix, zone);
  page << "</BODY></HTML>";
  // Must come before End, as the buffer still holds the tail of the page.
  page.Flush();
  out.End();
}

void WriteDownloadReportXML(const std::vector<DownloadMirrorAction>& actions, DataReceiver& out) {
  // The writer sends its text through this adapter, so the adapter is declared first and destroyed
  // last.
  TextEncodingDataRemover<UTF8> bytes(out);
  XMLTextWriter writer(bytes, XMLTextWriter::Compact);
  WriteXMLDeclaration(writer, false);
  writer.StartElement("DownloadReport");
  for (const DownloadMirrorAction& action : actions) {
    writer.StartElement("ActionDownload");
    WriteUInt32(writer, "ActionID", action.ActionID);
    writer.StartElement("State");
    WriteDownloadMirrorActionStatusXML(writer, action.State);
    writer.EndElement();
    // Written for every state and left empty when there is no error, whereas the HTML page shows
    // the text only for failed actions.
    WriteText(writer, "Error", action.Error.Ref());
    WriteBool(writer, "IsActive", action.IsActive);
    WriteTime(writer, "Date", action.Date);
    for (const DownloadTargetStatus& item : action.Downloads) WriteItemXML(writer, item);
    writer.EndElement();
  }
  writer.Finish(true);
}
