/*
 * Builds the relay's diagnostics HTML by string concatenation, section by section, and returns it
 * as an owned UTF-8 copy. BuildDiagnosticsPage fixes the order: title, collapsible settings
 * sections, status, then the forms for gathering, client register and downloads. A settings
 * section collects its values into DiagnosticsRow entries, and SettingsSectionMarkup writes these
 * unescaped, so outside text has to pass through DiagnosticsText beforehand. The forms call
 * handlers by name, and the page loads one script to supply them, so names must change in both
 * places together. The short pages at the end read no relay state.
 */
#include "diagnostics/DiagnosticsPage.h"
#include "diagnostics/DiagnosticsUnits.h"

#include <sys/resource.h>

#include <string>

#include "formats/html/HTMLEscaping.h"
#include "forwarding/reports/PostResultsConfiguration.h"
#include "foundation/numbers/FloatingPointNumerals.h"
#include "gather/URLToGatherIDMap.h"
#include "registration/ClientRegisterSettings.h"
#include "settings/TypedSettings.h"

using namespace diagnostics_units;

namespace {


// Reads the setting anew on each call, so the page shows the value at build time. The row labels
// in QuerySettingsSection spell out the same name parts by hand, "VLTRelay", "Query" and the
// variable, and have to be kept in step with what is read here.
std::uint32_t QuerySetting(std::string_view variable, std::uint32_t defaultValue) {
  return ConfigurationNumber(2, "VLTRelay", "Query", variable, defaultValue).Value();
}

// The version is handed in by the caller rather than written here, so it is escaped like other
// outside text.
std::string TitleSection(UStringRef<UTF8> version) {
  return "<div class=\"titletext\">Relay Diagnostics</div><div class=\"versioninfo\">(Version: " +
         DiagnosticsText(version) + ")</div>";
}

// Integer division drops the fraction: 1999999 microseconds shows as "1" and 500000 as "0". The
// duration must not be negative, because the result is written as an unsigned number.
std::string Seconds(std::int64_t microseconds) {
  return DiagnosticsNumber(static_cast<std::uint64_t>(microseconds / MicrosecondsPerSecond));
}

}  // namespace

std::string DiagnosticsNumber(std::uint64_t value) { return std::to_string(value); }

// The escaped text is a temporary that ends with this statement, so its bytes are copied into a
// std::string here; handing out the view itself would leave it dangling.
std::string DiagnosticsText(UStringRef<UTF8> text) { return std::string(AsStringView(EscapeHTML(text).Ref())); }

std::string DiagnosticsPercent(double part, double whole) {
  // A share of 1 in 8 reaches the formatter as 12.5. The division is done in floating point, so a
  // whole of 0 does not trap: 0/0 gives NaN and 5/0 gives infinity, and the formatter turns either
  // into text.
  const FloatingPointText text = FormatFloatingPoint(part / whole * 100.0, 0.01);
  return std::string(text.View());
}

// Writes everything it is given verbatim: id, heading, captions, row names and row values. Callers
// therefore pass literals or text that is already escaped. The rows are only read during the call,
// so a local array in the caller is enough.
std::string SettingsSectionMarkup(std::string_view id, std::string_view heading, std::string_view firstCaption,
                                  const DiagnosticsRow* rows, std::size_t count, std::size_t secondGroupAt,
                                  std::string_view secondCaption) {
  std::string out;
  out += "<div class=\"settingsection\" id=\"";
  out += id;
  // The id appears twice, as the element's id attribute and inside the single-quoted argument of
  // toggle_visibility, so that a click on the heading finds its own section. It must be unique on
  // the page and hold no quote characters.
  out += "\"><div class=\"settingsectioncontrol\"><div class=\"togglecontrol\" onclick=\"toggle_visibility('";
  out += id;
  out += "')\">+ ";
  out += heading;
  // The body starts hidden, leaving just the "+ heading" line visible until it is toggled.
  out += "</div></div><div class=\"settingsectionbody\" style=\"display: none\"><ul>";
  out += firstCaption;
  for (std::size_t i = 0; i < count; ++i) {
    // The position alone decides the split; whether secondCaption is empty is not looked at. Since
    // 0 means a single group, a second group cannot start at the first row, and a position at or
    // past count never matches, which leaves the second caption out as well. With 8 rows and a
    // position of 3, rows 0 to 2 stay in the first list and rows 3 to 7 go to the second.
    if (secondGroupAt != 0 && i == secondGroupAt) {
      out += "</ul><ul>";
      out += secondCaption;
    }
    out += "<li>";
    out += rows[i].name;
    out += ": ";
    out += rows[i].value;
    out += "</li>";
  }
  out += "</ul></div></div>";
  return out;
}

std::string QuerySettingsSection() {
  // Each row pairs the label shown with the variable read and the default passed along for it. The
  // labels are views of literals, while the values own their text.
  const DiagnosticsRow rows[] = {
      {"_VLTRelay_Query_MinTime", DiagnosticsNumber(QuerySetting("MinTime", 60))},
      {"_VLTRelay_Query_MemoryLimit", DiagnosticsNumber(QuerySetting("MemoryLimit", 100))},
      {"_VLTRelay_Query_ResultsMemoryLimit", DiagnosticsNumber(QuerySetting("ResultsMemoryLimit", 100))},
      {"_VLTRelay_Query_RemovalTask", DiagnosticsNumber(QuerySetting("RemovalTask", 10))},
  };
  // With no split position given, all rows form one list, and the empty caption adds nothing ahead
  // of it.
  return SettingsSectionMarkup("QuerySettingsSection", "Query Settings", "", rows, std::size(rows));
}

// Durations go through Seconds, counts and sizes are shown as plain numbers, and the parent relay
// URL is the one free text here, so it is escaped. The configuration is the caller's;
// BuildDiagnosticsPage passes the same object to the status section, so both describe one set of
// settings.
std::string PostResultsSettingsSection(PostResultsConfiguration& configuration) {
  const DiagnosticsRow rows[] = {
      {"BufferDirectoryMaxCount", DiagnosticsNumber(configuration.BufferDirectoryMaxCount())},
      {"BufferDirectoryMaxSize", DiagnosticsNumber(configuration.BufferDirectoryMaxSize())},
      {"TimeoutSeconds", Seconds(configuration.BodyReadTimeout())},
      {"_VLTRelay_PostResults_ResultTimeLimit", Seconds(configuration.GetResultTimeLimit())},
      {"_VLTRelay_PostResults_ResultSizeLimit", DiagnosticsNumber(configuration.GetResultSizeLimit())},
      {"_VLTRelay_PostResults_QueryResultSizeLimit", DiagnosticsNumber(configuration.GetQueryResultSizeLimit())},
      {"_VLTRelay_PostResults_PostTimeoutSeconds", Seconds(configuration.GetPostTimeout())},
      {"_VLTRelay_PostResults_ParentRelayURL", DiagnosticsText(configuration.GetParentRelayURL().Ref())},
  };
  // The 3 is the index of the first client setting, _VLTRelay_PostResults_ResultTimeLimit: the
  // three rows before it belong to the server caption, the five from it on to the client caption.
  // Adding or removing a row above that point means changing this number too.
  return SettingsSectionMarkup("PostResultsSettingsSection", "Post Results Settings",
                               "Keystone Server\\PostResults Settings:", rows, std::size(rows), 3,
                               "VLT Client Settings:");
}

// Builds the option list first and then splices it into the fixed form markup. An empty map still
// yields the whole form, with a drop-down that has no entries.
std::string SiteGatheringSection(URLToGatherIDMap& urlMap) {
  std::string urls;
  // The map is ordered by URL bytes, which is the order the options show.
  for (const auto& [url, id] : urlMap.GetAll()) {
    (void)id;
    // The options carry no value attribute, so the browser submits the option's text, with the
    // escapes decoded, as the "url" field. Escaping thus changes the markup but not the URL that
    // is sent.
    urls += "<option>" + DiagnosticsText(MakeRef(url)) + "</option>";
  }
  // Adjacent literals are joined by the compiler, and a + is needed only where a std::string is
  // spliced in; a + between two bare literals would not compile. The version and useCRC fields
  // start disabled, which fits a form with no request type chosen yet, and browsers leave disabled
  // fields out of what they submit. Only "Gather Specified Version" calls the enabling handler.
  return "<div class=\"sectiontitle\">Site Gathering Information</div><br>"
         "<a href=\"../../rd-proxy?RequestUrl=cgi-bin/zodudiveve/VLTGatherMirrorNew.exe\">Gather Status Page</a><br><br>"
         "<FORM action=\"../../rd-proxy\" method=\"get\">"
         "<INPUT TYPE=\"HIDDEN\" NAME=\"RequestUrl\" VALUE=\"../../cgi-bin/zodudiveve/VLTGatherMirrorNew.exe/-gatherall\">"
         "<INPUT TYPE=\"submit\" VALUE=\"Gather All Sites\">"
         "</FORM>"
         "<div class=\"formtitle\">Corvin Site Requests<br></div><br>"
         "<FORM action=\"../../rd-proxy\" method=\"get\">"
         "<INPUT TYPE=\"HIDDEN\" ID=\"RequestUrl\" NAME=\"RequestUrl\" VALUE=\"cgi-bin/zodudiveve/VLTGatherMirrorNew.exe\">"
         "<div class=\"formline\"><div class=\"formlabel\">Request Type:</div><div class=\"forminput\">"
         "<INPUT TYPE=\"RADIO\" NAME=\"Body\" VALUE=\"SiteContents\" onclick=\"disableCRCandRequest(form)\">Site Contents<br>"
         "<INPUT TYPE=\"RADIO\" NAME=\"Body\" VALUE=\"GetCurrentVersion\" onclick=\"disableCRCandRequest(form)\">Get Current Version<br>"
         "<INPUT TYPE=\"RADIO\" NAME=\"Body\" VALUE=\"GetParentsVersion\" onclick=\"disableCRCandRequest(form)\">Get Parents Version<br>"
         "<INPUT TYPE=\"RADIO\" NAME=\"Body\" VALUE=\"GatherLatestVersion\" onclick=\"disableCRCandRequest(form)\">Gather Latest Version<br>"
         "<INPUT TYPE=\"RADIO\" NAME=\"Body\" VALUE=\"GatherSpecifiedVersion\" onclick=\"enableCRCandRequest(form)\">Gather Specified Version</div></div>"
         "<div class=\"formline\"><div class=\"formlabel\">Site URL:</div><div class=\"forminput\"><select NAME=\"url\">" +
         urls +
         "</select></div></div>"
         "<div class=\"formline\"><div class=\"formlabel\">Version:</div><div class=\"forminput\"><INPUT TYPE=\"TEXT\" SIZE=\"25\" NAME=\"version\" VALUE=\"\" DISABLED=\"true\"></div></div>"
         "<div class=\"formline\"><div class=\"formlabel\">UseCRC:</div><div class=\"forminput\"><select NAME=\"useCRC\" DISABLED=\"true\"><option>0</option><option>1</option></select></div></div><br>"
         "<div class=\"formline\"><div class=\"formlabel\"></div><div class=\"formsubmit\"><INPUT TYPE=\"submit\" VALUE=\"Submit\" onClick=\"requestGatherSiteRequest(this.form)\"></div></div>"
         "</FORM>"
         "<hr>";
}

// The broadcast setting affects just one radio button, Force Refresh in the form for all
// computers. The single-computer Force Refresh is written enabled regardless.
std::string ClientRegisterSection() {
  // Only the exact value 1 counts as on; the default of 0, or a value such as 2, leaves the button
  // disabled.
  const bool broadcast = ConfigurationNumber(2, "VLTRelay", "Notify", "AllowExpensiveBroadcast", 0).Value() == 1;
  // Both variants are the same button apart from the disabled attribute, so an edit to one belongs
  // in the other as well. The choice stays visible but greyed out when broadcasts are off.
  const std::string forceRefresh =
      broadcast ? "<INPUT TYPE=\"RADIO\" NAME=\"Body\" VALUE=\"ForceRefresh\" onClick=\"disableAllComputerFields(this.form)\">Force Refresh<br>"
                : "<INPUT TYPE=\"RADIO\" NAME=\"Body\" VALUE=\"ForceRefresh\" onClick=\"disableAllComputerFields(this.form)\" disabled>Force Refresh<br>";
  // Each request type uses a pair of forms. The first, known by its ID, holds the visible fields
  // and has no submit button. The second holds hidden fields, mostly empty at first, and the
  // Submit button, whose handler receives that second form. What reaches rd-proxy is therefore the
  // hidden fields, so a new visible field also needs a hidden counterpart and script support.
  return "<div class=\"sectiontitle\">Client Register</div><br>"
         "<FORM action=\"rd-proxy\" method=\"get\">"
         "<INPUT TYPE=\"HIDDEN\" NAME=\"RequestUrl\" VALUE=\"../../cgi-bin/zodudiveve/ClientRegister.exe?RequestType=GetComputerID\"><INPUT TYPE=\"submit\" VALUE=\"Get Computer ID\">"
         "</FORM>"
         "<div class=\"formtitle\">Single Computer Requests<br></div><br>"
         "<FORM ID=\"SingleComputerRequestsForm\">"
         "<div class=\"formline\"><div class=\"formlabel\">Request Type:</div><div class=\"forminput\">"
         "<INPUT TYPE=\"RADIO\" NAME=\"Body\" VALUE=\"GatherAction\" onClick=\"disableSingleComputerFields(this.form)\">Gather Actionsite<br>"
         "<INPUT TYPE=\"RADIO\" NAME=\"Body\" VALUE=\"ForceRefresh\" onClick=\"disableSingleComputerFields(this.form)\">Force Refresh<br>"
         "<INPUT TYPE=\"RADIO\" NAME=\"Body\" VALUE=\"Register\" onClick=\"disableSingleComputerFields(this.form)\">Force Registration<br>"
         "<INPUT TYPE=\"RADIO\" NAME=\"Body\" VALUE=\"IsDescendant\" onClick=\"disableSingleComputerFields(this.form)\">IsDescendant?<br>"
         "<INPUT TYPE=\"RADIO\" NAME=\"Body\" VALUE=\"FetchCommands\" onClick=\"disableSingleComputerFields(this.form)\">Fetch Client Commands<br>"
         "<INPUT TYPE=\"RADIO\" NAME=\"Body\" VALUE=\"DownloadAvailable\" onClick=\"enableSingleComputerAcionIDField(this.form)\">Downloads Available<br>"
         "<INPUT TYPE=\"RADIO\" NAME=\"Body\" VALUE=\"ResendReport\" onClick=\"enableSingleComputerResendReportFields(this.form)\">Resend Report</div></div>"
         "<div class=\"formline\"><div class=\"formlabel\">Computer ID: </div><div class=\"forminput\"><INPUT TYPE=\"TEXT\" NAME=\"ComputerID\" SIZE=\"25\" VALUE=\"\"></div></div>"
         "<div class=\"formline\"><div class=\"formlabel\">Action ID: </div><div class=\"forminput\"><INPUT TYPE=\"TEXT\" NAME=\"ActionID\" SIZE=\"25\" VALUE=\"\" DISABLED=\"true\"></div></div>"
         "<div class=\"formline\"><div class=\"formlabel\">First Report Number: </div><div class=\"forminput\"><INPUT TYPE=\"TEXT\" NAME=\"ReportNum1\" SIZE=\"25\" VALUE=\"\" DISABLED=\"true\"></div></div>"
         "<div class=\"formline\"><div class=\"formlabel\">Last Report Number: </div><div class=\"forminput\"><INPUT TYPE=\"TEXT\" NAME=\"ReportNum2\" SIZE=\"25\" VALUE=\"\" DISABLED=\"true\"></div></div>"
         "</FORM>"
         "<FORM action=\"../../rd-proxy\" method=\"get\">"
         "<INPUT TYPE=\"HIDDEN\" NAME=\"RequestUrl\" VALUE=\"/cgi-bin/zodudiveve/ClientRegister.exe\">"
         "<INPUT TYPE=\"HIDDEN\" NAME=\"RequestType\" VALUE=\"\">"
         "<INPUT TYPE=\"HIDDEN\" NAME=\"Body\" VALUE=\"\">"
         "<INPUT TYPE=\"HIDDEN\" NAME=\"ComputerID\" VALUE=\"\">"
         "<INPUT TYPE=\"HIDDEN\" NAME=\"Argument\" VALUE=\"\">"
         "<INPUT TYPE=\"HIDDEN\" NAME=\"Argument2\" VALUE=\"\">"
         "<div class=\"formline\"><div class=\"formlabel\"></div><div class=\"formsubmit\"><INPUT TYPE=\"submit\" VALUE=\"Submit\" onClick=\"singleComputerClientRegisterRequest(this.form)\"></div></div>"
         "</FORM>"
         "<div class=\"formtitle\">All Computer Requests<br></div><br>"
         "<FORM ID=\"AllComputerRequestsForm\">"
         "<div class=\"formline\"><div class=\"formlabel\">Request Type:</div><div class=\"forminput\">"
         "<INPUT TYPE=\"RADIO\" NAME=\"Body\" VALUE=\"GatherAction\" onClick=\"disableAllComputerFields(this.form)\">Gather Actionsite<br>" +
         forceRefresh +
         "<INPUT TYPE=\"RADIO\" NAME=\"Body\" VALUE=\"Register\" onClick=\"disableAllComputerFields(this.form)\">Force Registration<br>"
         "<INPUT TYPE=\"RADIO\" NAME=\"Body\" VALUE=\"DownloadAvailable\" onClick=\"enableAllComputerDownloadAvailableFields(this.form)\">Downloads Available</div></div>"
         "<div class=\"formline\"><div class=\"formlabel\">Action ID: </div><div class=\"forminput\"><INPUT TYPE=\"TEXT\" NAME=\"ActionID\" SIZE=\"25\" VALUE=\"\" DISABLED=\"true\"></div></div>"
         "</FORM>"
         "<FORM action=\"../../rd-proxy\" method=\"get\">"
         "<INPUT TYPE=\"HIDDEN\" NAME=\"RequestUrl\" VALUE=\"/cgi-bin/zodudiveve/ClientRegister.exe\">"
         "<INPUT TYPE=\"HIDDEN\" NAME=\"RequestType\" VALUE=\"NotifyAllClients\">"
         "<INPUT TYPE=\"HIDDEN\" NAME=\"Body\" VALUE=\"\">"
         "<INPUT TYPE=\"HIDDEN\" NAME=\"Argument\" VALUE=\"\">"
         "<INPUT TYPE=\"HIDDEN\" NAME=\"Argument2\" VALUE=\"\">"
         "<div class=\"formline\"><div class=\"formlabel\"></div><div class=\"formsubmit\"><INPUT TYPE=\"submit\" VALUE=\"Submit\" onClick=\"allComputerClientRegisterRequest(this.form)\"></div></div>"
         "</FORM>"
         "<hr>";
}

// Fixed markup with nothing spliced in. The request button has type BUTTON, so a click does not
// submit the form by itself; it only runs addRequestDownloadID with the form.
std::string DownloadSection() {
  return "<div class=\"sectiontitle\">Download Information</div><br>"
         "<a href=\"../../rd-proxy?RequestUrl=cgi-bin/zodudiveve/VLTMirrorRequest.exe\">Download Status Page</a><br><br>"
         "<a href=\"../../rd-proxy?RequestUrl=cgi-bin/zodudiveve/VLTMirrorRequest.exe/-textreport\">Download Status Text Page</a><br><br>"
         "<div class=\"formtitle\">Download Requests<br></div><br>"
         "<FORM action=\"../../\" method=\"get\">"
         "<div class=\"formline\"><div class=\"formlabel\">Action ID:</div><div class=\"forminput\"><INPUT TYPE=\"TEXT\" NAME=\"ActionID\" SIZE=\"25\" VALUE=\"\"></div></div>"
         "<div class=\"formline\"><div class=\"formlabel\">Url ID:</div><div class=\"forminput\"><INPUT TYPE=\"TEXT\" NAME=\"UrlID\" SIZE=\"25\" VALUE=\"1\"></div></div><br>"
         "<div class=\"formline\"><div class=\"formlabel\"></div><div class=\"formsubmit\"><INPUT TYPE=\"BUTTON\" VALUE=\"Gather Download Request\" onClick=\"addRequestDownloadID(this.form)\"></div></div>"
         "</FORM>"
         "<hr>";
}

std::uint32_t OpenFileSoftLimit() {
  rlimit limit{};
  // 0 stands for "unknown" here, so a caller has to treat it as a missing reading rather than
  // divide by it or show it as a real limit.
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  // Only the low 32 bits are kept: on Linux, where RLIM_INFINITY has all bits set, an unlimited
  // value becomes 4294967295.
  return static_cast<std::uint32_t>(limit.rlim_cur);
}

// The sources are used only during the call. The version text is a mere reference, so its bytes
// must stay valid until the page is returned.
CopiedUString<UTF8> BuildDiagnosticsPage(const DiagnosticsPageSources& sources) {
  // Built for this page only: it reads the report settings as they are now.
  PostResultsConfiguration postResults;
  std::string page;
  // Room for 24576 bytes up front spares repeated reallocation while sections are appended. It is
  // not a limit; a long site list simply makes the string grow.
  page.reserve(24 * 1024);
  // The style sheet and script paths are relative, so they resolve against the address the page is
  // served under; serving it at another depth would break both.
  page += "<HTML><HEAD><TITLE>Relay Diagnostics</TITLE>"
          "<LINK rel=\"stylesheet\" type=\"text/css\" href=\"../../Diagnostics/RelayDiagnostics.css\" />"
          "<SCRIPT type=\"text/javascript\" src=\"../../Diagnostics/RelayDiagnostics.js\"></SCRIPT></HEAD><BODY>";
  page += TitleSection(sources.versionText);
  page += RelayControlSettingsSection();
  page += HTTPServerSettingsSection(sources.serverConfiguration);
  page += GatherSettingsSection(sources.gatherOptions);
  page += PostResultsSettingsSection(postResults);
  // The settings object is a temporary bound to a const reference; it lives until the section text
  // has been built.
  page += ClientRegisterSettingsSection(ClientRegisterSettings());
  page += UploadManagerSettingsSection(sources.postFileOptions);
  page += QuerySettingsSection();
  page += "<hr>";
  page += RelayStatusSection(postResults, sources.forwardingBufferCounter, OpenFileSoftLimit(),
                             PublishedConnectionSizing());
  page += SiteGatheringSection(sources.urlMap);
  page += ClientRegisterSection();
  page += DownloadSection();
  page += "</BODY></HTML>";
  // The string ends with this function, so the result has to own a copy of the bytes.
  return CopiedUString<UTF8>(MakeRef(page));
}

// Built from literals alone, so there is nothing to escape. It gives the page body only; any
// response status is the caller's matter.
CopiedUString<UTF8> NotEnabledPage() {
  return CopiedUString<UTF8>(MakeRef(
      "<html>\t<head><title>RelayDiagnostics page is not enabled</title></head>\t<body>RelayDiagnostics is not "
      "enabled.<br>To enable RelayDiagnostics and optionally set a password to protect the page, see Veltro Official "
      "Documentation.</body></html>"));
}

CopiedUString<UTF8> LockoutPage() {
  return CopiedUString<UTF8>(
      MakeRef("<html><head><title>RelayDiagnostics Lockout</title></head><body><h1>RelayDiagnostics Lockout</h1>Too "
              "many failed login attempts. Try again later.</body></html>"));
}

CopiedUString<UTF8> UnavailablePage() {
  return CopiedUString<UTF8>(MakeRef(
      "<html><head><title>Relay Diagnostics Unavailable Information</title></head><body><h1>Relay Diagnostics "
      "Unavailable Information</h1>This Relay is an Authenticating Relay. This information is available only when "
      "the Relay Diagnostics is password protected.</body></html>"));
}

CopiedUString<UTF8> NotAllowedPage() {
  return CopiedUString<UTF8>(MakeRef(
      "<html><head><title>Relay Diagnostics Request Not Allowed</title></head><body><h1>Relay Diagnostics Request "
      "Not Allowed</h1>This request changes the relay's state or reaches another page of the relay. It is allowed "
      "after a login, or from the relay's own machine while the Relay Diagnostics has no password, and only for "
      "the pages the Relay Diagnostics offers.</body></html>"));
}

// Posts two fields to /rd, "password" and the hidden "rnd" that carries the nonce back. These
// names are the contract with whatever reads the form. POST keeps the password out of the address.
// The nonce lands inside a quoted attribute, so it goes through DiagnosticsText.
CopiedUString<UTF8> BuildLoginPage(UStringRef<UTF8> nonce) {
  const std::string page =
      "<html><head>\t<title>Relay Diagnostics Login page</title></head><body>\t<form action=\"/rd\" "
      "method=\"POST\">\t\tPlease, enter the password to access the Relay Diagnostics page:\t\t<br />\t\t<input "
      "type=\"password\" placeholder=\"Password\" name=\"password\" />\t\t<br />\t\t<input type=\"submit\" "
      "value=\"Login\" />\t\t<input type=\"hidden\" name=\"rnd\" value=\"" +
      DiagnosticsText(nonce) + "\" />\t</form></body></html>";
  return CopiedUString<UTF8>(MakeRef(page));
}

// Returns the escaped message with no surrounding HTML elements. The temporary string lives until
// the end of the statement, long enough for the copy to be made from it.
CopiedUString<UTF8> FailurePage(UStringRef<UTF8> message) {
  return CopiedUString<UTF8>(MakeRef(DiagnosticsText(message)));
}
