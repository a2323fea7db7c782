#include "gather/plugins/DownloadMirrorActionStatus.h"

#include <gtest/gtest.h>

#include <string>

#include "formats/json/JSONParser.h"
#include "formats/json/JSONWriter.h"
#include "formats/xml/XMLTextWriter.h"
#include "formats/xml/XMLTreeParser.h"
#include "foundation/text/TextReceivers.h"

namespace {

std::string XMLOf(DownloadMirrorActionStatus status) {
  UStringBuilder<UTF8> text;
  XMLTextWriter writer(text, XMLTextWriter::Compact);
  writer.BeginOutput();
  writer.StartElement("State");
  WriteDownloadMirrorActionStatusXML(writer, status);
  writer.Finish(true);
  return std::string(AsStringView(text.Ref()));
}

TEST(DownloadMirrorActionStatusText, OnlyTheExactNamesParse) {
  const struct {
    const char* text;
    int value;  // -1: refused
  } cases[] = {
      {"Failed", 0},       {"Ready", 1},         {"InProgress", 2},   {"Pending", 3},
      {"inprogress", -1},  {"INPROGRESS", -1},   {" InProgress", -1}, {"InProgress ", -1},
      {"In Progress", -1}, {"", -1},             {"Pendin", -1},      {"Pendingg", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.value < 0) {
      EXPECT_THROW(ParseDownloadMirrorActionStatus(MakeRef(c.text)), RequirementFailure);
    } else {
      EXPECT_EQ(static_cast<int>(ParseDownloadMirrorActionStatus(MakeRef(c.text))), c.value);
    }
  }
}

TEST(DownloadMirrorActionStatusText, XMLAndJSONFormsRoundTripAndAnUnknownValueWritesNothing) {
  const struct {
    std::uint32_t value;
    const char* xml;
  } cases[] = {
      {0, "<State>Failed</State>"},     {1, "<State>Ready</State>"}, {2, "<State>InProgress</State>"},
      {3, "<State>Pending</State>"},    {4, "<State></State>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const auto status = static_cast<DownloadMirrorActionStatus>(c.value);
    const std::string xml = XMLOf(status);
    EXPECT_EQ(xml, c.xml);

    UStringBuilder<UTF8> json;
    {
      JSONWriter writer(json);
      writer.Begin();
      WriteDownloadMirrorActionStatusJSON(writer, status);
      writer.End();
    }
    if (c.value > 3) {
      EXPECT_EQ(json.Ref().Length(), 0u);
      continue;
    }
    EXPECT_EQ(AsStringView(json.Ref()), "\"" + std::string(AsStringView(DownloadMirrorActionStatusName(status))) + "\"");
    const XMLTreeElementPtr tree = ParseXMLTree(ByteRange(std::string_view(xml)), nullptr);
    EXPECT_EQ(ReadDownloadMirrorActionStatusXML(*tree), status);
    EXPECT_EQ(ReadDownloadMirrorActionStatusJSON(ParseJSON(json.Ref())), status);
  }
}

TEST(DownloadMirrorActionRecord, DefaultAndCopiesKeepAbsentFieldsAbsent) {
  const DownloadMirrorAction empty;
  EXPECT_EQ(empty.ActionID, 0u);
  EXPECT_EQ(empty.State, DownloadMirrorActionStatus::Failed);
  EXPECT_TRUE(empty.Error.IsEmpty());
  EXPECT_FALSE(empty.IsActive);
  EXPECT_EQ(empty.Date, -2'082'844'800'000'000LL);
  EXPECT_TRUE(empty.Downloads.empty());

  DownloadStateRecord row;
  row.status = DownloadStatusValue::QUEUED;
  std::vector<DownloadTargetStatus> items;
  items.emplace_back(DownloadRequestTarget(5, 0, MakeRef("http://h/a"), std::nullopt, std::nullopt), row, false,
                     std::nullopt, std::nullopt, std::nullopt, 3);
  auto original = std::make_unique<DownloadMirrorAction>(5, DownloadMirrorActionStatus::Pending, MakeRef(""), false,
                                                          7, items);
  const DownloadMirrorAction copy = *original;
  original.reset();
  ASSERT_EQ(copy.Downloads.size(), 1u);
  EXPECT_FALSE(copy.Downloads[0].Status.error);
  EXPECT_FALSE(copy.Downloads[0].BytesDownloaded);
  EXPECT_FALSE(copy.Downloads[0].TotalBytes);
  EXPECT_EQ(AsStringView(copy.Downloads[0].Target->URL()->Ref()), "http://h/a");
}

}  // namespace
