// The Prometheus text exposition format, version 0.0.4: a writer that appends families and their
// samples to one text, escaping help texts and label values as the format asks.
#pragma once

#include "metrics/instruments.h"

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace corvane::metrics {

// What a scrape's Content-Type names.
inline constexpr std::string_view exposition_content_type = "text/plain; version=0.0.4; charset=utf-8";

using Label = std::pair<std::string_view, std::string_view>;  // name, value
using Labels = std::initializer_list<Label>;

class Exposition {
 public:
  enum class Type { counter, gauge, histogram };

  // "# HELP" and "# TYPE" of a family; its samples follow.
  void family(std::string_view name, Type type, std::string_view help);
  void sample(std::string_view name, Labels labels, std::uint64_t value);
  void sample(std::string_view name, Labels labels, std::int64_t value);
  void sample(std::string_view name, Labels labels, double value);
  // NAME_bucket{...,le="..."} for each bound and +Inf, then NAME_sum and NAME_count.
  void histogram(std::string_view name, Labels labels, const Histogram& histogram);

  const std::string& text() const { return text_; }
  std::string take() { return std::move(text_); }

 private:
  void series(std::string_view name, Labels labels, std::string_view le = {});

  std::string text_;
};

}  // namespace corvane::metrics
