/*
 * Filters log categories for the log file and builds the text of each line. The acceptance test
 * rereads the settings unless the category name or the constructor's flag already decides, then
 * matches the category against the values kept in the two settings members. Formatting uses
 * neither of them, and finished lines are handed to the log file in the batches they arrive in.
 */
#include "logging/LogFileWriter.h"

#include <string>
#include <string_view>

#include "encoding/DateTime.h"
#include "logging/AuditNames.h"
#include "logging/LogFile.h"
#include "platform/threads/Thread.h"
#include "settings/TypedSettings.h"

namespace {

// The list must already begin and end with a semicolon. Searching for the entry with both its
// semicolons matches whole names only, so ";timing2;" does not count as "timing".
bool ListContains(std::string_view list, std::string_view prefix, std::string_view category) {
  std::string entry;
  entry.reserve(category.size() + prefix.size() + 2);
  entry += ';';
  entry += prefix;
  entry += category;
  entry += ';';
  return list.find(entry) != std::string_view::npos;
}

void Append(CopiedUString<UTF8>& text, std::string_view part) { text.AppendText(MakeRef(part)); }

}  // namespace

LogFileStatusUpdaterLogWriter::LogFileStatusUpdaterLogWriter(LogFileStatusUpdater& logFile, bool allCategories)
    : logFile_(&logFile), allCategories_(allCategories) {}

void LogFileStatusUpdaterLogWriter::ReloadSettings() {
  try {
    const ConfigurationNumber verbose(2, "VLTRelay", "Log", "Verbose", 0);
    const bool on = verbose.Value() != 0;
    const ConfigurationString enabled(2, "VLTRelay", "Log", "EnabledLogs", on ? "all" : "");
    // The copy is made before either member changes, so a failure up to here leaves the old pair
    // together.
    CopiedUString<UTF8> text(enabled.Value());
    verbose_ = on;
    enabledLogs_ = std::move(text);
  } catch (...) {
    // Keep what was read last.
  }
}

bool LogFileStatusUpdaterLogWriter::IsEnabled(UStringRef<UTF8> category) {
  const std::string_view name = AsStringView(category);
  if (name == "audit") return false;
  if (name == "critical") return true;
  if (allCategories_) return true;
  ReloadSettings();
  // An empty list while Verbose is on accepts every category that gets this far.
  if (enabledLogs_.IsEmpty()) return verbose_;
  if (!verbose_) return false;
  std::string list;
  list.reserve(enabledLogs_.Length() + 2);
  list += ';';
  list += AsStringView(enabledLogs_.Ref());
  list += ';';
  // With Verbose on, "all;!debug" becomes ";all;!debug;": "debug" misses this search, hits
  // ";!debug;" and is refused, while "timing" misses both and is accepted through ";all;".
  if (ListContains(list, "", name)) return true;
  if (ListContains(list, "!", name)) return false;
  return list.find(";all;") != std::string::npos;
}

CopiedUString<UTF8> LogFileStatusUpdaterLogWriter::FormatLine(UStringRef<UTF8>, UStringRef<UTF8> message) {
  CopiedUString<UTF8> text(GetCurrentThreadName());
  Append(text, " - ");
  text.AppendText(message);
  return text;
}

CopiedUString<UTF8> LogFileStatusUpdaterLogWriter::FormatAuditLine(UStringRef<UTF8> category,
                                                                   const LogAuditFields& fields,
                                                                   UStringRef<UTF8> message) {
  if (AsStringView(category) != "audit") return FormatLine(category, message);
  // "{ver}|{time}|{prio}|{user}|{evtsrc}|{evtlabel}|{evttype}|{ip}|{thrdnm} - {msg}"
  const ConstData<31> time = DateTime::FromTimePoint(DateTime::Now().ToTimePoint(), LocalZoneOffset()).ToText();
  CopiedUString<UTF8> text(AuditVersionName(fields.version));
  Append(text, "|");
  text.AppendText(time.Text());
  Append(text, "|");
  text.AppendText(AuditPriorityName(fields.priority));
  Append(text, "|");
  text.AppendText(fields.user.Ref());
  Append(text, "|");
  text.AppendText(AuditSourceName(fields.source));
  Append(text, "|");
  text.AppendText(AuditLabelName(fields.label));
  Append(text, "|");
  text.AppendText(AuditTypeName(fields.type));
  Append(text, "|");
  // Without an address the field stays empty but both its separators are written, so the later
  // fields keep their position.
  if (fields.address) text.AppendText(fields.address->ToText().Text());
  Append(text, "|");
  text.AppendText(GetCurrentThreadName());
  Append(text, " - ");
  text.AppendText(message);
  return text;
}

void LogFileStatusUpdaterLogWriter::WriteLines(const std::vector<CopiedUString<UTF8>>& lines) {
  logFile_->WriteLines(lines);
}
