// The parsing cases of the public JSON test suite. Files named y_ hold texts
// RFC 8259 accepts, n_ texts it refuses, i_ texts where parsers may differ.
// The relay's parser has rules of its own where it differs from the RFC;
// every case those rules decide otherwise is listed below with the rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "formats/json/JSONParser.h"
#include "support/TestSupport.h"

namespace json_test_suite_test {

namespace {

enum class Outcome { kAccepted, kRefused };

// Cases whose outcome differs from the suite's verdict, and why.
const std::map<std::string, const char*> kOwnRules = {
    // An exponent is accepted only after a fraction.
    {"y_number_0e+1.json", "exponent without fraction"},
    {"y_number_0e1.json", "exponent without fraction"},
    {"y_number_int_with_exp.json", "exponent without fraction"},
    {"y_number_real_capital_e.json", "exponent without fraction"},
    {"y_number_real_capital_e_neg_exp.json", "exponent without fraction"},
    {"y_number_real_capital_e_pos_exp.json", "exponent without fraction"},
    {"y_number_real_exponent.json", "exponent without fraction"},
    {"y_number_real_neg_exp.json", "exponent without fraction"},
    {"y_number_real_pos_exponent.json", "exponent without fraction"},
    {"y_number.json", "exponent without fraction"},
    // String contents are not checked: raw control bytes and bytes that are
    // not UTF-8 pass into the text unchanged.
    {"n_string_unescaped_ctrl_char.json", "string contents unchecked"},
    {"n_string_unescaped_newline.json", "string contents unchecked"},
    {"n_string_unescaped_tab.json", "string contents unchecked"},
};

std::filesystem::path SuiteDirectory() {
  const char* data = std::getenv("VLT_TEST_DATA");
  if (!data) return {};
  return std::filesystem::path(data) / "JSONTestSuite" / "test_parsing";
}

// Parses the bytes in pieces of the given size (0: at once). Only the
// parser's own refusals count as a refusal; any other exception fails.
Outcome ParseOutcome(const std::string& bytes, std::size_t piece) {
  JSONValueMaker maker;
  JSONParser parser;
  parser.SetReceiver(maker);
  try {
    parser.Begin();
    const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const auto* end = p + bytes.size();
    const std::size_t step = piece == 0 ? bytes.size() + 1 : piece;
    while (p < end) {
      const auto* stop = p + std::min<std::size_t>(step, static_cast<std::size_t>(end - p));
      parser.ReceiveText(p, stop);
      p = stop;
    }
    parser.End();
    (void)maker.GetValue();
    return Outcome::kAccepted;
  } catch (const InvalidJSON&) {
    return Outcome::kRefused;
  } catch (const DataOverflow&) {
    return Outcome::kRefused;
  }
}

TEST(JSONTestSuite, ParsingCases) {
  const std::filesystem::path dir = SuiteDirectory();
  if (dir.empty() || !std::filesystem::is_directory(dir)) GTEST_SKIP() << "VLT_TEST_DATA does not hold the suite";
  std::size_t seen = 0;
  std::map<std::string, bool> rules_used;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (entry.path().extension() != ".json") continue;
    SCOPED_TRACE(name);
    ++seen;
    const std::string bytes = testsupport::ReadFileBytes(entry.path().string());
    const Outcome whole = ParseOutcome(bytes, 0);
    EXPECT_EQ(ParseOutcome(bytes, 1), whole) << "byte by byte";
    EXPECT_EQ(ParseOutcome(bytes, 7), whole) << "7-byte pieces";
    const auto rule = kOwnRules.find(name);
    if (rule != kOwnRules.end()) rules_used[name] = true;
    if (name[0] == 'i') continue;  // either outcome; it must only end cleanly
    const bool suite_accepts = name[0] == 'y';
    const bool expected_accept = rule == kOwnRules.end() ? suite_accepts : !suite_accepts;
    EXPECT_EQ(whole == Outcome::kAccepted, expected_accept) << (rule != kOwnRules.end() ? rule->second : "");
  }
  EXPECT_GT(seen, 300u);
  for (const auto& [name, reason] : kOwnRules) EXPECT_TRUE(rules_used.count(name)) << "no such case: " << name;
}

}  // namespace

}  // namespace json_test_suite_test
