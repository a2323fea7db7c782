/*
 * Tests the metrics registry through the text it writes and the values its series return.
 * Exposition captures WriteText with a Recorder, and CheckExposition walks the result line by line
 * as a small state machine that follows the current family. The checker belongs to servertest, so
 * it is defined between the two unnamed namespaces. The last test feeds it broken text, which
 * shows that its empty answer carries meaning.
 */
#include "http/server/MetricsRegistry.h"

#include "http/server/ServerTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

namespace {

// Records the receiver calls: "[" for Begin, "]" for End, text in between.
class Recorder : public UTextReceiver<UTF8> {
 public:
  void Begin(const UTF8&) override { log += "["; }
  // Appends, so the log is the same however the writer cuts its text into pieces.
  void ReceiveText(const std::uint8_t* b, const std::uint8_t* e) override {
    log.append(reinterpret_cast<const char*>(b), static_cast<std::size_t>(e - b));
  }
  void End() override { log += "]"; }
  std::string log;
};

std::string Exposition(const MetricsRegistry& registry) {
  Recorder r;
  registry.WriteText(r);
  // The marks show that the output was opened first and closed last; they are then cut off, so
  // "[abc]" of size 5 yields substr(1, 3), "abc".
  EXPECT_EQ(r.log.front(), '[');
  EXPECT_EQ(r.log.back(), ']');
  return r.log.substr(1, r.log.size() - 2);
}

}  // namespace

// A strict reading of the text exposition format, as far as this registry
// writes it: HELP then TYPE per family, samples of that family only, names
// and label names of the allowed characters, quoted label values without raw
// quotes or line breaks (only the escapes \\, \" and \n), numeric values,
// histogram buckets cumulative and ending with le="inf" equal to _count, and
// every family ended by one empty line. Returns the first problem, or an empty text.
std::string servertest::CheckExposition(const std::string& text) {
  // Group 1 is the name, group 3 the labels without their braces and group 5 the value. The
  // pattern is static so that it is compiled only once.
  static const std::regex sample(
      R"(([a-zA-Z_:][a-zA-Z0-9_:]*)(\{([a-zA-Z_][a-zA-Z0-9_]*="(?:[^"\\\n]|\\[\\"n])*"(,[a-zA-Z_][a-zA-Z0-9_]*="(?:[^"\\\n]|\\[\\"n])*")*)\})? (-?[0-9]+(\.[0-9]+)?|inf|nan))");
  std::istringstream lines(text);
  std::string line, family, type;
  std::set<std::string> seen;
  // blank starts as true so that the first family needs no empty line before it, and empty text
  // passes. expectType is true only between a HELP line and its TYPE line.
  bool expectType = false, blank = true;
  // Both maps are keyed by the labels without le, so the series of one histogram family are
  // followed separately.
  std::map<std::string, std::uint64_t> lastBucket;
  std::map<std::string, std::uint64_t> infBucket;
  while (std::getline(lines, line)) {
    if (line.empty()) {
      if (blank) return "two empty lines";
      blank = true;
      continue;
    }
    if (line.rfind("# HELP ", 0) == 0) {
      if (!blank) return "family without an empty line before: " + line;
      blank = false;
      // The name runs from offset 7 to the next space: in "# HELP h Help of h" that space is at 8,
      // which leaves "h".
      family = line.substr(7, line.find(' ', 7) - 7);
      if (!seen.insert(family).second) return "family twice: " + family;
      expectType = true;
      continue;
    }
    if (line.rfind("# TYPE ", 0) == 0) {
      // The space is part of the comparison so that a longer name starting with the family's name
      // does not pass. For "h" it compares "h " and the type starts at offset 9.
      if (!expectType || line.substr(7, family.size() + 1) != family + " ") return "TYPE out of place: " + line;
      type = line.substr(8 + family.size());
      if (type != "counter" && type != "gauge" && type != "histogram") return "unknown type: " + line;
      expectType = false;
      continue;
    }
    std::smatch m;
    // regex_match has to cover the whole line, so anything left after the value makes the sample
    // bad.
    if (expectType || !std::regex_match(line, m, sample)) return "bad sample line: " + line;
    const std::string name = m[1];
    if (type == "histogram") {
      std::string labels = m[3];
      const std::string value = m[5];
      if (name == family + "_bucket") {
        if (labels.rfind("le=\"", 0) != 0) return "bucket without le first: " + line;
        // For le="0.005",method="GET" the closing quote is at 9, so le is 0.005 and rest starts at
        // 11, after the comma. With le as the only label, close + 2 lies past the end, where
        // substr would throw, so rest is empty.
        const std::size_t close = labels.find('"', 4);
        const std::string le = labels.substr(4, close - 4);
        const std::string rest = close + 2 <= labels.size() ? labels.substr(close + 2) : "";
        const std::uint64_t count = std::stoull(value);
        // The first bucket of a series finds no entry, and operator[] creates one with 0, so any
        // count is accepted there.
        if (count < lastBucket[rest]) return "buckets not cumulative: " + line;
        lastBucket[rest] = count;
        if (le == "inf") infBucket[rest] = count;
      } else if (name == family + "_count") {
        // A _count line has no le label, so its labels are the same key that rest gave for the
        // buckets.
        if (!infBucket.count(labels) || infBucket[labels] != std::stoull(value)) return "count differs from inf bucket: " + line;
        // Forgetting the series lets a later histogram family with the same labels start again
        // from a lower count.
        lastBucket.erase(labels);
      } else if (name != family + "_sum") {
        return "sample of another family: " + line;
      }
    } else if (name != family) {
      return "sample of another family: " + line;
    }
  }
  if (!blank) return "last family without its empty line";
  return "";
}

namespace {

using servertest::CheckExposition;

TEST(MetricsRegistryTest, EmptyRegistryAndFamiliesWithoutSeries) {
  MetricsRegistry registry;
  EXPECT_EQ(Exposition(registry), "");
  registry.RegisterFamily(registry.Histograms(), "h", "Help of h");
  // A family without series still writes its HELP and TYPE lines and the closing empty line.
  EXPECT_EQ(Exposition(registry), "# HELP h Help of h\n# TYPE h histogram\n\n");
  // Registering a name again returns the existing family rather than a second one.
  EXPECT_EQ(registry.RegisterFamily(registry.Histograms(), "h", "other help"), registry.Histograms().front().get());
  EXPECT_EQ(registry.Histograms().front()->Help(), "Help of h") << "the first help text stays";
}

TEST(MetricsRegistryTest, KindsAreWrittenInTheirOrderWithTheirNumberForms) {
  MetricsRegistry registry;
  // Registered in the reverse of the expected output order, so the order found in the text cannot
  // come from registration.
  MetricFamily* h = registry.RegisterFamily(registry.Histograms(), "t_seconds", "Times");
  MetricGauge g = registry.RegisterFamily(registry.Gauges(), "g", "A gauge")->GaugeSeries("");
  MetricCounter c = registry.RegisterFamily(registry.Counters(), "c_total", "A counter")->CounterSeries("");
  MetricCounter big = registry.Counters().front()->CounterSeries("k=\"v\"");
  c.Increment();
  c.Add(2);
  // The largest unsigned 64-bit value; a detour through a signed number or a double would not
  // print these digits.
  big.Add(18446744073709551615ull);
  g.Set(-1);
  // 0.005 equals the first bound and is counted there, so bounds are inclusive. Buckets are
  // cumulative, so this observation shows up in every one of them.
  h->HistogramSeries("method=\"GET\"", MetricsBucketBounds()).Observe(0.005);
  // The series exists already, so the empty bounds given here do not replace its buckets. 11 is
  // above the last bound, 10, and raises only the inf bucket, to 2; the sum becomes 11.005.
  h->HistogramSeries("method=\"GET\"", {}).Observe(11);
  const std::string text = Exposition(registry);
  EXPECT_EQ(CheckExposition(text), "") << text;
  EXPECT_LT(text.find("# TYPE c_total counter"), text.find("# TYPE g gauge"));
  EXPECT_LT(text.find("# TYPE g gauge"), text.find("# TYPE t_seconds histogram"));
  EXPECT_NE(text.find("c_total 3\n"), std::string::npos);
  EXPECT_NE(text.find("c_total{k=\"v\"} 18446744073709551615\n"), std::string::npos);
  EXPECT_NE(text.find("g -1\n"), std::string::npos);
  // le comes before the series' own labels. Whole bounds are written with one decimal, the others
  // with three, and the sum with six.
  const std::string expected =
      "t_seconds_bucket{le=\"0.005\",method=\"GET\"} 1\n"
      "t_seconds_bucket{le=\"0.010\",method=\"GET\"} 1\n"
      "t_seconds_bucket{le=\"0.025\",method=\"GET\"} 1\n"
      "t_seconds_bucket{le=\"0.050\",method=\"GET\"} 1\n"
      "t_seconds_bucket{le=\"0.100\",method=\"GET\"} 1\n"
      "t_seconds_bucket{le=\"0.250\",method=\"GET\"} 1\n"
      "t_seconds_bucket{le=\"0.500\",method=\"GET\"} 1\n"
      "t_seconds_bucket{le=\"1.0\",method=\"GET\"} 1\n"
      "t_seconds_bucket{le=\"2.500\",method=\"GET\"} 1\n"
      "t_seconds_bucket{le=\"5.0\",method=\"GET\"} 1\n"
      "t_seconds_bucket{le=\"10.0\",method=\"GET\"} 1\n"
      "t_seconds_bucket{le=\"inf\",method=\"GET\"} 2\n"
      "t_seconds_sum{method=\"GET\"} 11.005000\n"
      "t_seconds_count{method=\"GET\"} 2\n";
  EXPECT_NE(text.find(expected), std::string::npos) << text;
}

TEST(MetricsRegistryTest, HistogramBucketsAndTheirLimits) {
  // Equal neighbours are allowed; only a descending step is refused.
  EXPECT_NO_THROW(MetricHistogram({1, 1}));
  try {
    MetricHistogram({2, 1});
    ADD_FAILURE() << "descending bounds accepted";
  } catch (const InvalidBucketsArgument& e) {
    EXPECT_EQ(AsStringView(e.Message()), "Invalid buckets argument for histogram metric");
  }
  // Without bounds the infinite bucket is still there, so every observation has a place.
  MetricHistogram one({});
  one.Observe(3);
  const HistogramSnapshot s = one.Collect();
  ASSERT_EQ(s.buckets.size(), 1u);
  EXPECT_TRUE(std::isinf(s.buckets[0].second));
  EXPECT_EQ(s.count, 1u);
  EXPECT_EQ(s.sum, 3);
}

TEST(MetricsRegistryTest, LabelTextsAreSeriesAsTheyStand) {
  MetricsRegistry registry;
  MetricFamily* f = registry.RegisterFamily(registry.Counters(), "c", "C");
  // The label text itself is the key: the same pairs in another order make a second series, which
  // is why the counts end as 2 and 1.
  f->CounterSeries("a=\"1\",b=\"2\"").Increment();
  f->CounterSeries("b=\"2\",a=\"1\"").Increment();
  f->CounterSeries("a=\"1\",b=\"2\"").Increment();
  EXPECT_EQ(f->CounterSeries("a=\"1\",b=\"2\"").Value(), 2u);
  EXPECT_EQ(f->CounterSeries("b=\"2\",a=\"1\"").Value(), 1u);
}

// A value with a quote, a backslash or a line feed could end its label or
// start a sample line of its own; escaped, it stays one label value.
TEST(MetricsRegistryTest, LabelValuesAndHelpTextsAreEscaped) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "route=\"plain\""},
      {"x\"y", "route=\"x\\\"y\""},
      {"a\\b", "route=\"a\\\\b\""},
      {"a\nforged 1", "route=\"a\\nforged 1\""},
      {"\"}\nc_total 9\n#", "route=\"\\\"}\\nc_total 9\\n#\""},
  };
  for (const auto& [value, label] : cases) {
    SCOPED_TRACE(value);
    EXPECT_EQ(FormatMetricLabel("route", value), label);
    MetricsRegistry registry;
    registry.RegisterFamily(registry.Counters(), "c_total", "Help\nwith \\ and \"")
        ->CounterSeries(FormatMetricLabel("route", value))
        .Increment();
    const std::string text = Exposition(registry);
    EXPECT_EQ(CheckExposition(text), "") << text;
    // HELP, TYPE, the sample and the empty line make four line feeds; an unescaped one from the
    // value or the help text would raise the count.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4) << text;
    // In help text the backslash and the line feed are escaped, but the quote stays as it is.
    EXPECT_NE(text.find("# HELP c_total Help\\nwith \\\\ and \"\n"), std::string::npos) << text;
  }
}

// Content types become labels only as one of a few media types.
TEST(MetricsRegistryTest, ContentTypesAreReducedToAKnownMediaTypeOrOther) {
  // Letter case, outer spaces and whatever follows a semicolon do not matter, but the type must
  // match in full: one character more or less gives "other".
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"text/plain", "text/plain"},
      {"Text/Plain; charset=utf-8", "text/plain"},
      {" application/x-www-form-urlencoded ", "application/x-www-form-urlencoded"},
      {"multipart/form-data; boundary=abc", "multipart/form-data"},
      {"application/octet-stream", "application/octet-stream"},
      {"a/b", "other"},
      {"text/plain2", "other"},
      {"text/plai", "other"},
      {"x\"}\nforged 1", "other"},
      {"", "other"},
  };
  for (const auto& [value, label] : cases) EXPECT_EQ(MetricMediaTypeLabel(value), label) << value;
}

TEST(MetricsRegistryTest, SeriesAreCreatedAndUpdatedFromManyThreads) {
  MetricsRegistry registry;
  MetricFamily* h = registry.RegisterFamily(registry.Histograms(), "h", "H");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([h, t] {
      // The threads compete to create the same eight series. Each thread observes 125 times in
      // each one, so a series ends at 500 and all eight at 4000.
      for (int i = 0; i < 1000; ++i) h->HistogramSeries("s=\"" + std::to_string(i % 8) + "\"", MetricsBucketBounds()).Observe(t);
    });
  }
  // Joining first makes every observation visible to the sum below and ends all use of h before
  // the registry goes away.
  for (auto& t : threads) t.join();
  std::uint64_t total = 0;
  for (int i = 0; i < 8; ++i) total += h->HistogramSeries("s=\"" + std::to_string(i) + "\"", {}).Collect().count;
  EXPECT_EQ(total, 4000u);
  EXPECT_EQ(CheckExposition(Exposition(registry)), "");
}

TEST(MetricsRegistryTest, StrictCheckRefusesBrokenText) {
  EXPECT_NE(CheckExposition("# HELP a A\n# TYPE a counter\nb 1\n\n"), "");
  EXPECT_NE(CheckExposition("# HELP a A\n# TYPE a counter\na{x=\"q\"q\"} 1\n\n"), "");
  EXPECT_NE(CheckExposition("# HELP a A\n# TYPE a counter\na{x=\"q\\q\"} 1\n\n"), "") << "an unknown escape";
  // The three allowed escapes together in one value have to pass, or the refusals around this line
  // would prove little.
  EXPECT_EQ(CheckExposition("# HELP a A\n# TYPE a counter\na{x=\"q\\\"\\\\\\n\"} 1\n\n"), "");
  EXPECT_NE(CheckExposition("# HELP a A\n# TYPE a counter\na 1\n"), "");
}

}  // namespace
