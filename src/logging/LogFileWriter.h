#pragma once
// The writer that connects the log manager to the log file. It decides which
// categories reach the file, from the settings of the relay's "Log" module,
// read afresh at every acceptance test (the log manager asks about once a
// second, so an edited setting takes effect without a restart):
//
//   _VLTRelay_Log_Verbose      0 (default): only "critical" lines; any other number: on
//   _VLTRelay_Log_EnabledLogs  ";"-separated categories, "!" in front excludes one,
//                              "all" enables every category not excluded; default
//                              "all" while Verbose is on
//
// A category named in the list is on even when it is also excluded. Names are
// compared byte for byte: "Debug" is not "debug", and " timing" (with its
// space) is not "timing". "audit" is never written; "critical" always is.
//
// Each line becomes "{thread name} - {message}"; the log file adds the time.
#include <cstdint>
#include <vector>

#include "foundation/text/UString.h"
#include "logging/LogManager.h"

class LogFileStatusUpdater;

class LogFileStatusUpdaterLogWriter : public LogWriter {
 public:
  // The log file must outlive the writer. With allCategories every category
  // but "audit" is accepted and the settings are never read.
  LogFileStatusUpdaterLogWriter(LogFileStatusUpdater& logFile, bool allCategories);

  bool IsEnabled(UStringRef<UTF8> category) override;
  using LogWriter::FormatLine;
  CopiedUString<UTF8> FormatLine(UStringRef<UTF8> category, UStringRef<UTF8> message) override;
  // The audit record for the category "audit"; any other category (the
  // relay's "audit-ssl" lines) takes the plain form.
  CopiedUString<UTF8> FormatAuditLine(UStringRef<UTF8> category, const LogAuditFields& fields,
                                      UStringRef<UTF8> message) override;
  void WriteLines(const std::vector<CopiedUString<UTF8>>& lines) override;

  // Reads Verbose and EnabledLogs. When they cannot be read, the values last
  // read stay in force (a logging call never fails over its settings).
  void ReloadSettings();

 private:
  LogFileStatusUpdater* logFile_;
  CopiedUString<UTF8> enabledLogs_;
  bool verbose_ = false;
  bool allCategories_;
};
