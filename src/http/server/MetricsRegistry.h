#pragma once
// The metrics registry: counters, gauges and histograms in named families,
// written on demand in the Prometheus text exposition format.
//
//   MetricsRegistry registry;
//   MetricCounter requests = registry.RegisterFamily(registry.Counters(), "x_total", "Requests")->CounterSeries("");
//   requests.Increment();                                   // one atomic add
//   MetricFamily* times = registry.RegisterFamily(registry.Histograms(), "x_seconds", "Times");
//   times->HistogramSeries(labels, MetricsBucketBounds()).Observe(0.02);
//   registry.WriteText(receiver);
//
// Label texts are built with FormatMetricLabel, which escapes the values as
// the format requires; the registry then uses them as given, compared byte
// for byte. Series are never removed, so label values must come from small
// fixed sets, never from what a client sends (see MetricMediaTypeLabel).
// Families are registered before the owner starts serving; series may be
// created and updated from any thread. Counter families come first, then gauges, then histograms, each in
// registration order; the series of one family come in no fixed order.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "foundation/errors/Exceptions.h"
#include "foundation/text/TextReceivers.h"
#include "foundation/text/UString.h"

class InvalidBucketsArgument : public ExceptionPL {
 public:
  InvalidBucketsArgument() : ExceptionPL(MakeRef("Invalid buckets argument for histogram metric")) {}
};
class UnknownMetricType : public ExceptionPL {
 public:
  UnknownMetricType() : ExceptionPL(MakeRef("Unknown metric type")) {}
};

enum class MetricType : std::uint8_t { Counter = 0, Gauge = 1, Histogram = 2 };

// The eleven bucket bounds of the server's histograms, in seconds.
const std::vector<double>& MetricsBucketBounds();
// name="value" with the value escaped as the text format requires: a
// backslash, a double quote and a line feed become \\, \" and \n, so no
// value can end its quotes or start a line of its own.
//
//   FormatMetricLabel("route", "a\"b")   // route="a\"b"
[[nodiscard]] std::string FormatMetricLabel(std::string_view name, std::string_view value);
// The label value of a request's Content-Type: its media type in lower case
// when it is one the server is sent in normal use, else "other". Each
// distinct value makes series that live until the process ends, so the set
// stays small whatever clients send.
//
//   MetricMediaTypeLabel("Text/Plain; charset=utf-8")   // "text/plain"
//   MetricMediaTypeLabel("x/y1")                        // "other"
[[nodiscard]] std::string_view MetricMediaTypeLabel(std::string_view contentType);

class MetricCounter {
 public:
  explicit MetricCounter(std::atomic<std::uint64_t>* value = nullptr) : value_(value) {}
  void Increment() { value_->fetch_add(1); }
  void Add(std::uint64_t n) { value_->fetch_add(n); }
  std::uint64_t Value() const { return value_->load(); }

 private:
  std::atomic<std::uint64_t>* value_;
};

class MetricGauge {
 public:
  explicit MetricGauge(std::atomic<std::int64_t>* value = nullptr) : value_(value) {}
  void Increment() { value_->fetch_add(1); }
  void Add(std::int64_t n) { value_->fetch_add(n); }
  void Decrement() { value_->fetch_sub(1); }
  void Subtract(std::int64_t n) { value_->fetch_sub(n); }
  void Set(std::int64_t v) { value_->store(v); }
  std::int64_t Value() const { return value_->load(); }

 private:
  std::atomic<std::int64_t>* value_;
};

struct HistogramSnapshot {
  std::vector<std::pair<std::uint64_t, double>> buckets;  // cumulative count, upper bound (+inf last)
  double sum = 0;
  std::uint64_t count = 0;
};

class MetricHistogram {
 public:
  // InvalidBucketsArgument when a bound is greater than the next.
  explicit MetricHistogram(const std::vector<double>& bounds);
  void Observe(double value);
  HistogramSnapshot Collect() const;

 private:
  std::vector<double> bounds_;
  std::vector<std::uint64_t> counts_;
  double sum_ = 0;
  mutable std::mutex mutex_;
};

class MetricFamily {
 public:
  MetricFamily(MetricType type, std::string name, std::string help)
      : type_(type), name_(std::move(name)), help_(std::move(help)) {}

  MetricCounter CounterSeries(const std::string& labels);
  MetricGauge GaugeSeries(const std::string& labels);
  // The series under the labels; created from the bounds when absent.
  MetricHistogram& HistogramSeries(const std::string& labels, const std::vector<double>& bounds);

  MetricType Type() const { return type_; }
  const std::string& Name() const { return name_; }
  const std::string& Help() const { return help_; }

 private:
  friend class MetricsRegistry;

  MetricType type_;
  std::string name_;
  std::string help_;
  // Each value lives on its own, so handles survive the map growing; series
  // are never removed.
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::unique_ptr<std::atomic<std::uint64_t>>> counters_;
  std::unordered_map<std::string, std::unique_ptr<std::atomic<std::int64_t>>> gauges_;
  std::unordered_map<std::string, std::unique_ptr<MetricHistogram>> histograms_;
};

using MetricFamilyList = std::vector<std::unique_ptr<MetricFamily>>;

class MetricsRegistry {
 public:
  MetricFamilyList& Counters() { return counters_; }
  MetricFamilyList& Gauges() { return gauges_; }
  MetricFamilyList& Histograms() { return histograms_; }

  // The family of that name in the list, else a new one (an existing family
  // keeps its first help text).
  MetricFamily* RegisterFamily(MetricFamilyList& list, std::string_view name, std::string_view help);
  void WriteText(UTextReceiver<UTF8>& receiver) const;

 private:
  MetricFamilyList counters_;
  MetricFamilyList gauges_;
  MetricFamilyList histograms_;
};

MetricFamily* FindMetricFamily(const MetricFamilyList& list, std::string_view name);

// Writes the families of one registry into a receiver.
class MetricsTextWriter {
 public:
  explicit MetricsTextWriter(UTextReceiver<UTF8>& receiver) : receiver_(receiver) {}
  void WriteFamilyHeader(const std::string& name, const std::string& help, MetricType type);
  void WriteCounterSeries(const std::string& labels, std::uint64_t value);
  void WriteGaugeSeries(const std::string& labels, std::int64_t value);
  void WriteHistogramSeries(const std::string& labels, const MetricHistogram& histogram);

 private:
  void Put(std::string_view text) {
    const auto* b = reinterpret_cast<const std::uint8_t*>(text.data());
    receiver_.ReceiveText(b, b + text.size());
  }
  void Sample(std::string_view suffix, const std::string& labels, std::string_view value);

  UTextReceiver<UTF8>& receiver_;
  std::string name_;
  std::string line_;
};
