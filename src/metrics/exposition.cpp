/*
 * Appends a scrape's text to one string, so the order of calls is the order of the output:
 * family() first, then the samples that belong to it. sample() and histogram() both go through
 * series() for the name and label block. Names of families and labels are written unescaped, so
 * callers must pass valid ones.
 */
#include "metrics/exposition.h"

#include <fmt/format.h>

#include <cmath>
#include <iterator>

namespace corvane::metrics {
namespace {

// Help texts escape "\" and line feeds; label values also '"'.
void append_escaped(std::string& out, std::string_view text, bool quote) {
  // Working byte by byte leaves UTF-8 intact: no byte of a multi-byte character equals one of the
  // escaped ASCII characters.
  for (char c : text) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else if (quote && c == '"')
      out += "\\\"";
    else
      out += c;
  }
}

// NaN and the infinities are spelled out because fmt would write "nan" and "inf".
void append_number(std::string& out, double value) {
  if (std::isnan(value))
    out += "NaN";
  else if (std::isinf(value))
    out += value > 0 ? "+Inf" : "-Inf";
  else
    fmt::format_to(std::back_inserter(out), "{}", value);  // the shortest text that reads back exactly
}

std::string_view type_name(Exposition::Type type) {
  switch (type) {
    case Exposition::Type::counter: return "counter";
    case Exposition::Type::gauge: return "gauge";
    case Exposition::Type::histogram: return "histogram";
  }
  // Only a value outside the enumerators gets here.
  return "untyped";
}

}  // namespace

void Exposition::family(std::string_view name, Type type, std::string_view help) {
  text_.append("# HELP ").append(name).push_back(' ');
  append_escaped(text_, help, false);
  text_.append("\n# TYPE ").append(name).push_back(' ');
  text_.append(type_name(type)).push_back('\n');
}

// Leaves the line open: the caller must add a space, the value and a line feed. `le` is not
// escaped, since histogram() passes only a number or "+Inf".
void Exposition::series(std::string_view name, Labels labels, std::string_view le) {
  text_.append(name);
  if (labels.size() == 0 && le.empty()) return;
  text_.push_back('{');
  bool first = true;
  for (const auto& [label, value] : labels) {
    if (!first) text_.push_back(',');
    first = false;
    text_.append(label).append("=\"");
    append_escaped(text_, value, true);
    text_.push_back('"');
  }
  // The comma depends on a label having come before: {le="0.5"} alone, {route="a",le="0.5"} after
  // one.
  if (!le.empty()) text_.append(first ? "le=\"" : ",le=\"").append(le).push_back('"');
  text_.push_back('}');
}

void Exposition::sample(std::string_view name, Labels labels, std::uint64_t value) {
  series(name, labels);
  fmt::format_to(std::back_inserter(text_), " {}\n", value);
}

void Exposition::sample(std::string_view name, Labels labels, std::int64_t value) {
  series(name, labels);
  fmt::format_to(std::back_inserter(text_), " {}\n", value);
}

void Exposition::sample(std::string_view name, Labels labels, double value) {
  series(name, labels);
  text_.push_back(' ');
  append_number(text_, value);
  text_.push_back('\n');
}

void Exposition::histogram(std::string_view name, Labels labels, const Histogram& histogram) {
  const std::string bucket = std::string(name) + "_bucket";
  std::uint64_t cumulative = 0;
  std::string le;
  // Stored buckets hold separate counts, while the format wants each to include those below it:
  // with bounds 0.1 and 0.25, counts 2, 3 and 1 are written as 2, 5 and 6. The `<=` takes in the
  // unbounded bucket.
  for (std::size_t i = 0; i <= histogram.bound_count(); ++i) {
    cumulative += histogram.bucket(i);
    le.clear();
    if (i < histogram.bound_count())
      append_number(le, histogram.bound_seconds(i));
    else
      le = "+Inf";
    series(bucket, labels, le);
    fmt::format_to(std::back_inserter(text_), " {}\n", cumulative);
  }
  sample(std::string(name) + "_sum", labels, histogram.sum_seconds());
  // The count is the +Inf bucket as written, so the two always agree.
  sample(std::string(name) + "_count", labels, cumulative);
}

}  // namespace corvane::metrics
