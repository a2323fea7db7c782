/*
 * Tests the log writer that sits between the log manager and the log file: which categories it
 * accepts for given settings, how it lays out plain and audit lines, and whether changed settings
 * take effect while it runs. The fixture writes the settings into the relay's configuration, and
 * the tests then either question a writer directly or attach it to a running LogManager. Tests
 * with a manager follow one order: start it, add the writer, log, remove the writer, stop, and
 * only then look at what arrived. The audit code tables are also checked on their own, since audit
 * lines are built from their names.
 */
#include "logging/LogFileWriter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "encoding/DateTime.h"
#include "logging/AuditNames.h"
#include "logging/LogFile.h"
#include "platform/threads/Thread.h"
#include "settings/ConfigRoot.h"

namespace {

constexpr const char* VerboseSection = "Software\\Veltro\\KeystoneClient\\Settings\\Client\\_VLTRelay_Log_Verbose";
constexpr const char* EnabledLogsSection =
    "Software\\Veltro\\KeystoneClient\\Settings\\Client\\_VLTRelay_Log_EnabledLogs";

class LogFileWriterTest : public ConfigRoot {
 protected:
  // The relay's file with the two settings; std::nullopt leaves one out.
  void Settings(std::optional<std::string> verbose, std::optional<std::string> enabledLogs) {
    std::string text;
    if (verbose) text += OneEntry(VerboseSection, "value", *verbose);
    if (enabledLogs) text += OneEntry(EnabledLogsSection, "value", *enabledLogs);
    Write(RelayConfig, text);
  }
  // Asks in a fixed order, so an expected list must name its categories in this same order to
  // compare equal.
  std::vector<std::string> Accepted(LogWriter& writer) {
    std::vector<std::string> out;
    for (const char* c : {"critical", "debug", "timing", "performance", "audit", "audit-ssl"}) {
      if (writer.IsEnabled(MakeRef(c))) out.emplace_back(c);
    }
    return out;
  }

  // Tests using this object only ask a writer for its categories or formatted lines, or override
  // WriteLines, so none of them checks a file on disk. The end-to-end test makes its own.
  LogFileStatusUpdater file_{MakeRef(""), 0, 10};
};

using Categories = std::vector<std::string>;

TEST_F(LogFileWriterTest, TheSettingsChooseTheCategories) {
  struct Case {
    std::optional<std::string> verbose, enabledLogs;
    Categories accepted;
  };
  const Categories allButAudit = {"critical", "debug", "timing", "performance", "audit-ssl"};
  // "critical" is accepted in every case and "audit" in none, even when listed. The order of
  // entries does not decide: a category's own name outranks its "!" form, which outranks "all". So
  // "all;!debug" drops debug, while "debug;!debug" keeps it. A "!" entry alone turns nothing on.
  // Names are case-sensitive, and a space is tolerated before a name but not after it: "debug
  // ;timing" yields timing without debug.
  const Case cases[] = {
      {std::nullopt, std::nullopt, {"critical"}},
      {"0", "all", {"critical"}},
      {"1", std::nullopt, allButAudit},
      {"7", std::nullopt, allButAudit},  // any number but 0 is on
      {"1", "", allButAudit},
      {"1", "debug", {"critical", "debug"}},
      {"1", "all;!debug", {"critical", "timing", "performance", "audit-ssl"}},
      {"1", "debug;!debug", {"critical", "debug"}},
      {"1", "!debug", {"critical"}},
      {"1", "debug; timing", {"critical", "debug"}},
      {"1", "Debug", {"critical"}},
      {"1", "debug ;timing", {"critical", "timing"}},
      {"1", "audit;all", allButAudit},
      {"yes", "debug", {"critical"}},  // not a number: the default 0
  };
  for (const Case& c : cases) {
    Settings(c.verbose, c.enabledLogs);
    LogFileStatusUpdaterLogWriter writer(file_, false);
    EXPECT_EQ(Accepted(writer), c.accepted) << "Verbose " << c.verbose.value_or("(unset)") << ", EnabledLogs "
                                            << c.enabledLogs.value_or("(unset)");
  }
}

// With Verbose at "0" the settings alone would leave only "critical", so the longer list can come
// only from the flag. Even the flag does not let "audit" through.
TEST_F(LogFileWriterTest, TheAllCategoriesFlagNeverReadsTheSettings) {
  Settings("0", "");
  LogFileStatusUpdaterLogWriter writer(file_, true);
  EXPECT_EQ(Accepted(writer), (Categories{"critical", "debug", "timing", "performance", "audit-ssl"}));
}

TEST_F(LogFileWriterTest, LinesCarryTheProducingThreadsName) {
  LogFileStatusUpdaterLogWriter writer(file_, false);
  std::string plain, audit, ssl;
  // A thread of its own keeps the new name off the test's main thread. The strings it fills are
  // read only after the join, so they need no lock.
  std::thread([&] {
    SetCurrentThreadName("Logging");
    plain = AsStringView(writer.FormatLine(MakeRef("debug"), MakeRef("x"), true).Ref());
    LogAuditFields relay;  // the relay's own codes
    ssl = AsStringView(writer.FormatAuditLine(MakeRef("audit-ssl"), relay, MakeRef("handshake")).Ref());
    LogAuditFields fields;
    fields.version = 0;
    fields.priority = 3;
    fields.user = CopiedUString<UTF8>(MakeRef("op"));
    fields.source = 5;
    fields.label = 12;
    fields.type = 4;
    audit = AsStringView(writer.FormatAuditLine(MakeRef("audit"), fields, MakeRef("changed")).Ref());
  }).join();
  // The bracketed part of the name is not known in advance, so the whole name is cut from the
  // plain line and reused to check the other two.
  const std::string name = plain.substr(0, plain.find(" - "));
  EXPECT_EQ(name.rfind("Logging (", 0), 0u) << plain;
  EXPECT_EQ(name.back(), ')');
  EXPECT_EQ(plain, name + " - x");
  EXPECT_EQ(ssl, name + " - handshake");
  // "1|{time}|WARN|op|ADMINTOOL|COMPUTERGROUP|UPDATE||{thread} - changed"
  ASSERT_GT(audit.size(), 33u);
  EXPECT_EQ(audit.substr(0, 2), "1|");
  EXPECT_NO_THROW(DateTime::Parse(MakeRef(audit.substr(2, 31))));
  // The version and its bar take 2 bytes and the time 31, so the fixed part starts at 33. No
  // address was set, which leaves the empty field between the two bars after UPDATE.
  EXPECT_EQ(audit.substr(33), "|WARN|op|ADMINTOOL|COMPUTERGROUP|UPDATE||" + name + " - changed");
}

// The file writer never takes "audit" lines, so the record form is shown
// through a writer that differs from it only in accepting every category and
// keeping its lines in memory.
class AuditRecordWriter : public LogFileStatusUpdaterLogWriter {
 public:
  using LogFileStatusUpdaterLogWriter::LogFileStatusUpdaterLogWriter;
  bool IsEnabled(UStringRef<UTF8>) override { return true; }
  void WriteLines(const std::vector<CopiedUString<UTF8>>& lines) override {
    for (const auto& line : lines) written.emplace_back(AsStringView(line.Ref()));
  }
  // Filled without a lock, so read it only once the writer is removed and the manager stopped.
  std::vector<std::string> written;
};

TEST_F(LogFileWriterTest, AuditLinesThroughTheManagerCarryTheClientAddress) {
  LogManager manager(3600LL * 1000000);
  manager.Start();
  AuditRecordWriter writer(file_, true);
  manager.AddWriter(&writer);
  ASSERT_TRUE(IsLogCategoryEnabled("audit"));
  struct Case {
    std::optional<IPAddress> address;
    const char* ip;
  };
  const Case cases[] = {
      {IPAddress::ParseText(MakeRef("192.168.7.21")), "192.168.7.21"},
      {IPAddress::ParseText(MakeRef("fe80:0:0:0:0:0:0:1")), "fe80::1"},
      {std::nullopt, ""},
  };
  for (const Case& c : cases) {
    LogMessage(MakeRef("audit"), 0, 1, MakeRef("op"), 1, 2, 0, c.address) << "refresh";
  }
  { LogMessage(MakeRef("audit"), 0, 2, MakeRef(""), 7, 15, 6) << "relay's own"; }
  // The manager was given a plain pointer, and the writer, declared later, is destroyed first.
  // Removing it here keeps the manager from holding a pointer to a dead object.
  manager.RemoveWriter(&writer);
  manager.Stop();

  // "{ver}|{time}|{prio}|{user}|{evtsrc}|{evtlabel}|{evttype}|{ip}|{thrdnm} - {msg}"
  const std::string thread(AsStringView(GetCurrentThreadName()));
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    // Codes 1, 1, 2 and 0 become ERROR, RESTAPI, COMPUTER and LOGIN. The version and time are left
    // out because the time differs on each run; they are checked separately below.
    expected.push_back("|ERROR|op|RESTAPI|COMPUTER|LOGIN|" + std::string(c.ip) + "|" + thread + " - refresh");
  }
  // Source 7, label 15 and type 6 have no names, yet their fields stay in place as empty ones, so
  // the number of bars is the same in every record.
  expected.push_back("|INFO||||||" + thread + " - relay's own");
  // Must stop the test on a mismatch, since the loop indexes both lists with the same i.
  ASSERT_EQ(writer.written.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const std::string& line = writer.written[i];
    ASSERT_GT(line.size(), 33u) << line;
    EXPECT_EQ(line.substr(0, 2), "1|") << line;
    EXPECT_NO_THROW(DateTime::Parse(MakeRef(line.substr(2, 31)))) << line;
    EXPECT_EQ(line.substr(33), expected[i]);
  }
}

TEST(AuditNames, CodesOutsideTheTablesHaveNoName) {
  struct Case {
    UStringRef<UTF8> (*name)(std::int32_t);
    std::int32_t code;
    const char* text;
  };
  // The tables are not uniform at their edges: an unknown priority such as -1 falls back to INFO
  // instead of an empty name, and source 7 is a gap below the named 8.
  const Case cases[] = {
      {AuditVersionName, 0, "1"},         {AuditVersionName, 1, ""},          {AuditPriorityName, 0, "EMERG"},
      {AuditPriorityName, 1, "ERROR"},    {AuditPriorityName, 2, "INFO"},     {AuditPriorityName, 3, "WARN"},
      {AuditPriorityName, -1, "INFO"},    {AuditSourceName, 0, "CONSOLE"},    {AuditSourceName, 7, ""},
      {AuditSourceName, 8, "MCPSERVER"},  {AuditSourceName, 9, ""},           {AuditSourceName, -1, ""},
      {AuditLabelName, 0, "ACTION"},      {AuditLabelName, 14, "TOKEN"},      {AuditLabelName, 15, ""},
      {AuditLabelName, -3, ""},           {AuditTypeName, 0, "LOGIN"},        {AuditTypeName, 5, "SEARCH"},
      {AuditTypeName, 6, ""},             {AuditTypeName, -1, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(AsStringView(c.name(c.code)), c.text) << c.code;
}

// The relay's arrangement end to end: a log file, the manager, this writer,
// and the settings changed while it runs.
TEST_F(LogFileWriterTest, ASettingsChangeTakesEffectWithoutARestart) {
  // The directory has to exist before logging starts, or the file cannot be opened and the lines
  // go to standard error.
  std::filesystem::create_directories(PathOf("/var/log"));
  Settings(std::nullopt, std::nullopt);
  LogFileStatusUpdater file(MakeRef(""), 0, 10);
  file.SetPath(MakeRef(DefaultLogFilePath));
  LogManager manager(3600LL * 1000000);
  manager.Start();
  LogFileStatusUpdaterLogWriter writer(file, false);
  manager.AddWriter(&writer);

  if (IsLogCategoryEnabled("debug")) LogMessage("debug") << "not written";
  LogMessage("critical") << "always written";
  Settings("1", std::nullopt);
  manager.RebuildRouting();  // what the "Logging" thread does every second
  if (IsLogCategoryEnabled("debug")) LogMessage("debug") << "written now";
  manager.RemoveWriter(&writer);
  manager.Stop();

  const std::string content = Read("/var/log/VLTRelay.log");
  EXPECT_EQ(content.find("not written"), std::string::npos);
  EXPECT_NE(content.find(" - always written\n"), std::string::npos);
  EXPECT_NE(content.find(" - written now\n"), std::string::npos);
  // Exactly two line ends means that nothing besides the two expected messages reached the file,
  // which the searches above would not notice.
  EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 2);
}

}  // namespace
