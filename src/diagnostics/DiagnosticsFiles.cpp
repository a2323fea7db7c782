#include "diagnostics/DiagnosticsFiles.h"

#include "platform/files/FileOperations.h"
#include "platform/files/FileStats.h"
#include "platform/files/WholeFiles.h"

namespace {

constexpr std::string_view StyleSheet = R"css(body { font-family: sans-serif; margin: 1em 2em; color: #222; }
.titletext { font-size: 1.6em; font-weight: bold; }
.versioninfo { color: #555; margin-bottom: 1em; }
.sectiontitle { font-size: 1.25em; font-weight: bold; margin-top: 0.5em; }
.formtitle { font-weight: bold; margin-top: 0.75em; }
.formline { display: flex; margin: 0.2em 0; }
.formlabel { width: 16em; }
.forminput { flex: 1; }
.formsubmit { flex: 1; }
.settingsection { margin: 0.3em 0; }
.settingsectioncontrol { cursor: pointer; }
.togglecontrol { font-weight: bold; color: #124; }
.settingsectionbody ul { margin: 0.2em 0 0.4em 0; }
.warning { color: #a00; font-weight: bold; margin: 0.4em 0; }
)css";

// Every function the page's buttons, links and radio buttons call. Requests
// that change the relay's state go out as POST, never as a link a crawler or
// another page could follow.
constexpr std::string_view Script = R"js(function toggle_visibility(id) {
  var section = document.getElementById(id);
  if (!section) return;
  var body = section.getElementsByClassName('settingsectionbody')[0];
  var control = section.getElementsByClassName('togglecontrol')[0];
  var hidden = body.style.display === 'none';
  body.style.display = hidden ? 'block' : 'none';
  if (control) control.textContent = (hidden ? '- ' : '+ ') + control.textContent.substring(2);
}
function setDisabled(form, name, disabled) {
  var field = form.elements[name];
  if (field) field.disabled = disabled;
}
function checkedBody(form) {
  var radios = form.elements['Body'];
  if (!radios) return '';
  if (radios.length === undefined) return radios.checked ? radios.value : '';
  for (var i = 0; i < radios.length; ++i) if (radios[i].checked) return radios[i].value;
  return '';
}
function disableCRCandRequest(form) { setDisabled(form, 'version', true); setDisabled(form, 'useCRC', true); }
function enableCRCandRequest(form) { setDisabled(form, 'version', false); setDisabled(form, 'useCRC', false); }
// The form carries its own fields to the gather page through the proxy.
function requestGatherSiteRequest(form) { return checkedBody(form) !== ''; }
function disableSingleComputerFields(form) {
  setDisabled(form, 'ActionID', true); setDisabled(form, 'ReportNum1', true); setDisabled(form, 'ReportNum2', true);
}
function enableSingleComputerAcionIDField(form) {
  setDisabled(form, 'ActionID', false); setDisabled(form, 'ReportNum1', true); setDisabled(form, 'ReportNum2', true);
}
function enableSingleComputerResendReportFields(form) {
  setDisabled(form, 'ActionID', true); setDisabled(form, 'ReportNum1', false); setDisabled(form, 'ReportNum2', false);
}
function fillRequest(target, source, names) {
  target.elements['Body'].value = checkedBody(source);
  for (var i = 0; i < names.length; ++i) {
    var from = source.elements[names[i][0]];
    if (target.elements[names[i][1]] && from) target.elements[names[i][1]].value = from.value;
  }
}
function singleComputerClientRegisterRequest(form) {
  var source = document.getElementById('SingleComputerRequestsForm');
  fillRequest(form, source, [['ComputerID', 'ComputerID'], ['ActionID', 'Argument'], ['ReportNum1', 'Argument'], ['ReportNum2', 'Argument2']]);
}
function disableAllComputerFields(form) { setDisabled(form, 'ActionID', true); }
function enableAllComputerDownloadAvailableFields(form) { setDisabled(form, 'ActionID', false); }
function allComputerClientRegisterRequest(form) {
  var source = document.getElementById('AllComputerRequestsForm');
  fillRequest(form, source, [['ActionID', 'Argument']]);
}
function addRequestDownloadID(form) {
  var action = encodeURIComponent(form.elements['ActionID'].value);
  var url = encodeURIComponent(form.elements['UrlID'].value);
  window.location.href = '../../rd-proxy?RequestUrl=cgi-bin/zodudiveve/VLTMirrorRequest.exe&ActionID=' + action + '&UrlID=' + url;
}
function queryChannelEmptyQueues() {
  var request = new XMLHttpRequest();
  request.open('POST', '../../cleanQC', true);
  request.onload = function () { alert(request.status === 200 ? 'Query Queues correctly cleaned up.' : 'The query queues were not cleaned up (' + request.status + ').'); };
  request.send();
}
)js";

}  // namespace

std::string_view DiagnosticsStyleSheet() { return StyleSheet; }
std::string_view DiagnosticsScript() { return Script; }

void InstallDiagnosticsFiles(const FileLocation& root) {
  const FileLocation folder = FileLocation::Child(root, MakeRef("Diagnostics"));
  ForceDirectoryExistenceUnchecked(folder);
  const struct {
    const char* name;
    std::string_view text;
  } files[] = {{"RelayDiagnostics.css", StyleSheet}, {"RelayDiagnostics.js", Script}};
  for (const auto& file : files) {
    const FileLocation location = FileLocation::Child(folder, MakeRef(file.name));
    if (!Exists(location)) WriteWholeFile(ByteRange(file.text), location);
  }
}
