/*
 * Counts events in labelled series and writes them out as text. A family creates a series on first
 * use under its mutex and hands out a handle or reference to a value on the heap, so counter and
 * gauge updates need no family lock, and a histogram locks only itself. WriteText walks the three
 * lists and passes each family through a MetricsTextWriter, whose header call must come first
 * because it sets the name that the sample lines begin with.
 */
#include "http/server/MetricsRegistry.h"

#include <algorithm>
#include <cmath>

#include "foundation/numbers/FloatingPointNumerals.h"

const std::vector<double>& MetricsBucketBounds() {
  static const std::vector<double> bounds = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
  return bounds;
}

namespace {

// Backslash and line feed escaped, as HELP texts need; quotes too for label
// values.
void AppendEscaped(std::string& out, std::string_view text, bool quotes) {
  for (const char c : text) {
    if (c == '\\') {
      out.append("\\\\");
    } else if (c == '\n') {
      out.append("\\n");
    } else if (c == '"' && quotes) {
      out.append("\\\"");
    } else {
      out.push_back(c);
    }
  }
}

// The media types clients and relays send to this server: forms, uploads,
// reports and signed or multipart bodies.
constexpr std::string_view KnownMediaTypes[] = {
    "application/x-www-form-urlencoded",
    "application/octet-stream",
    "application/json",
    "application/xml",
    "text/xml",
    "text/plain",
    "text/html",
    "multipart/form-data",
    "multipart/mixed",
    "multipart/signed",
};

}  // namespace

std::string FormatMetricLabel(std::string_view name, std::string_view value) {
  std::string pair(name);
  pair.append("=\"");
  AppendEscaped(pair, value, true);
  pair.push_back('"');
  return pair;
}

std::string_view MetricMediaTypeLabel(std::string_view contentType) {
  // Without a ';' find gives npos, and substr then takes the whole text.
  std::string_view type = contentType.substr(0, contentType.find(';'));
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!type.empty() && blank(type.front())) type.remove_prefix(1);
  while (!type.empty() && blank(type.back())) type.remove_suffix(1);
  // The result views a constant of the table, not the argument, so it stays valid after the
  // request's text is gone.
  for (const std::string_view known : KnownMediaTypes) {
    if (type.size() != known.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < known.size() && same; ++i) {
      const char c = type[i];
      // Only the incoming byte is lowered, so table entries must be written in lower case to
      // match.
      same = (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) == known[i];
    }
    if (same) return known;
  }
  return "other";
}

// The extra count takes values above the last bound.
MetricHistogram::MetricHistogram(const std::vector<double>& bounds) : bounds_(bounds), counts_(bounds.size() + 1, 0) {
  // Written as i + 1 < size so that an empty list does not wrap around; equal neighbours pass.
  for (std::size_t i = 0; i + 1 < bounds_.size(); ++i) {
    if (bounds_[i] > bounds_[i + 1]) throw InvalidBucketsArgument();
  }
}

void MetricHistogram::Observe(double value) {
  // Finds the first bound not less than the value, so a bound belongs to its own bucket: with the
  // server's bounds 0.01 goes to index 1, and 20 to index 11, the extra one. No lock is needed
  // here, as the bounds do not change after construction.
  const std::size_t bucket =
      static_cast<std::size_t>(std::lower_bound(bounds_.begin(), bounds_.end(), value) - bounds_.begin());
  std::lock_guard<std::mutex> guard(mutex_);
  sum_ += value;
  ++counts_[bucket];
}

HistogramSnapshot MetricHistogram::Collect() const {
  HistogramSnapshot s;
  s.buckets.reserve(counts_.size());
  std::lock_guard<std::mutex> guard(mutex_);
  // Buckets are stored apart and summed only here: counts 2, 1, 0 come out as 2, 3, 3. The last
  // total is therefore also the overall count.
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < counts_.size(); ++i) {
    total += counts_[i];
    s.buckets.emplace_back(total, i < bounds_.size() ? bounds_[i] : HUGE_VAL);
  }
  s.sum = sum_;
  s.count = total;
  return s;
}

MetricCounter MetricFamily::CounterSeries(const std::string& labels) {
  std::lock_guard<std::mutex> guard(mutex_);
  auto& slot = counters_[labels];
  if (!slot) slot = std::make_unique<std::atomic<std::uint64_t>>(0);
  // The handle points at the heap value and not at the map slot, so a later rehash does not
  // disturb it.
  return MetricCounter(slot.get());
}

MetricGauge MetricFamily::GaugeSeries(const std::string& labels) {
  std::lock_guard<std::mutex> guard(mutex_);
  auto& slot = gauges_[labels];
  if (!slot) slot = std::make_unique<std::atomic<std::int64_t>>(0);
  return MetricGauge(slot.get());
}

MetricHistogram& MetricFamily::HistogramSeries(const std::string& labels, const std::vector<double>& bounds) {
  std::lock_guard<std::mutex> guard(mutex_);
  const auto found = histograms_.find(labels);
  // An existing series keeps its first bounds; those passed now are ignored.
  if (found != histograms_.end()) return *found->second;
  // Built before the map is touched, so bounds that the constructor refuses leave no entry behind.
  auto histogram = std::make_unique<MetricHistogram>(bounds);
  MetricHistogram& result = *histogram;
  histograms_.emplace(labels, std::move(histogram));
  return result;
}

MetricFamily* FindMetricFamily(const MetricFamilyList& list, std::string_view name) {
  for (const auto& family : list) {
    if (family->Name() == name) return family.get();
  }
  return nullptr;
}

MetricFamily* MetricsRegistry::RegisterFamily(MetricFamilyList& list, std::string_view name, std::string_view help) {
  if (MetricFamily* existing = FindMetricFamily(list, name)) return existing;
  // The type follows from which of the registry's own lists was passed, compared by address.
  const MetricType type =
      &list == &counters_ ? MetricType::Counter : (&list == &gauges_ ? MetricType::Gauge : MetricType::Histogram);
  // Growing the list moves only the owning pointers, so family pointers returned earlier stay
  // valid.
  list.push_back(std::make_unique<MetricFamily>(type, std::string(name), std::string(help)));
  return list.back().get();
}

void MetricsRegistry::WriteText(UTextReceiver<UTF8>& receiver) const {
  receiver.Begin(UTF8{});
  MetricsTextWriter writer(receiver);
  const auto put = [&receiver](std::string_view text) {
    const auto* b = reinterpret_cast<const std::uint8_t*>(text.data());
    receiver.ReceiveText(b, b + text.size());
  };
  for (const auto& family : counters_) {
    writer.WriteFamilyHeader(family->Name(), family->Help(), MetricType::Counter);
    // Holds off the creation of series while the map is walked. Updates through handles go on
    // meanwhile, so values in one output may stem from slightly different moments.
    std::lock_guard<std::mutex> guard(family->mutex_);
    for (const auto& [labels, value] : family->counters_) writer.WriteCounterSeries(labels, value->load());
    put("\n");
  }
  for (const auto& family : gauges_) {
    writer.WriteFamilyHeader(family->Name(), family->Help(), MetricType::Gauge);
    std::lock_guard<std::mutex> guard(family->mutex_);
    for (const auto& [labels, value] : family->gauges_) writer.WriteGaugeSeries(labels, value->load());
    put("\n");
  }
  for (const auto& family : histograms_) {
    writer.WriteFamilyHeader(family->Name(), family->Help(), MetricType::Histogram);
    std::lock_guard<std::mutex> guard(family->mutex_);
    // Collect takes the histogram's own mutex inside the family's; code that needs both must keep
    // that order.
    for (const auto& [labels, value] : family->histograms_) writer.WriteHistogramSeries(labels, *value);
    put("\n");
  }
  receiver.End();
}

void MetricsTextWriter::WriteFamilyHeader(const std::string& name, const std::string& help, MetricType type) {
  name_ = name;
  std::string line = "# HELP " + name + " ";
  AppendEscaped(line, help, false);
  line.push_back('\n');
  Put(line);
  const char* text = nullptr;
  switch (type) {
    case MetricType::Counter: text = "counter"; break;
    case MetricType::Gauge: text = "gauge"; break;
    case MetricType::Histogram: text = "histogram"; break;
  }
  // Reached only by a value outside the enum; the HELP line has been sent by then.
  if (text == nullptr) throw UnknownMetricType();
  Put("# TYPE " + name + " " + text + "\n");
}

// Builds one line as name, suffix, labels in braces and value, leaving out the braces when there
// are no labels. The line buffer is a member, so its room is reused from sample to sample.
void MetricsTextWriter::Sample(std::string_view suffix, const std::string& labels, std::string_view value) {
  line_ = name_;
  line_.append(suffix);
  if (!labels.empty()) {
    line_.push_back('{');
    line_.append(labels);
    line_.push_back('}');
  }
  line_.push_back(' ');
  line_.append(value);
  line_.push_back('\n');
  Put(line_);
}

void MetricsTextWriter::WriteCounterSeries(const std::string& labels, std::uint64_t value) {
  Sample("", labels, std::to_string(value));
}

void MetricsTextWriter::WriteGaugeSeries(const std::string& labels, std::int64_t value) {
  Sample("", labels, std::to_string(value));
}

void MetricsTextWriter::WriteHistogramSeries(const std::string& labels, const MetricHistogram& histogram) {
  // One snapshot serves all the lines, so the last bucket, the sum and the count agree even while
  // other threads observe.
  const HistogramSnapshot s = histogram.Collect();
  for (const auto& [count, bound] : s.buckets) {
    std::string le = "le=\"";
    if (std::isinf(bound)) {
      le.append("inf");
    } else {
      const auto text = FormatFloatingPoint(bound, 0.001);
      le.append(AsStringView(text.Text()));
    }
    le.push_back('"');
    // The bound goes before the series' own labels, and the comma only appears when there are
    // some: route="a" gives {le="inf",route="a"} on the last bucket.
    if (!labels.empty()) {
      le.push_back(',');
      le.append(labels);
    }
    Sample("_bucket", le, std::to_string(count));
  }
  const auto sum = FormatFloatingPoint(s.sum, 0.000001);
  Sample("_sum", labels, AsStringView(sum.Text()));
  Sample("_count", labels, std::to_string(s.count));
}
