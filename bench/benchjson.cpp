// The benchmarks' figures and their JSON form.
#include <stdio.h>

#include "bench/benchjson.h"

#include <algorithm>
#include <math.h>

namespace {

// The value at fraction q of sorted times, between neighbours.
double Quantile(const std::vector<double>& sorted, double q) {
  // Without this check, size() - 1 below would wrap round to a huge index on an empty set.
  if (sorted.empty()) return 0;
  double at = q * (double)(sorted.size() - 1);
  size_t low = (size_t)floor(at);
  // The last element has no upper neighbour, so at q = 1 both indexes stay on it.
  size_t high = std::min(low + 1, sorted.size() - 1);
  // For 10, 20, 30, 40 and q = 0.75, at is 2.25, so the result is 30 + (40 - 30) * 0.25 = 32.5.
  return sorted[low] + (sorted[high] - sorted[low]) * (at - (double)low);
}

// A JSON string: names and texts of the benchmarks, with quotes,
// backslashes and control characters escaped.
std::string Quote(const std::string& text) {
  std::string out = "\"";
  // Unsigned, so that bytes from 0x80 up do not compare as less than 0x20; they pass through
  // unchanged.
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += (char)c;
    } else if (c < 0x20) {
      // Backslash, u, four digits and the terminator take seven bytes.
      char escaped[8];
      snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += (char)c;
    }
  }
  return out + "\"";
}

// A JSON number; one that is not finite is written as null.
std::string Number(double value) {
  // JSON has no form for NaN or infinity, so printing one would spoil the whole document.
  if (!isfinite(value)) return "null";
  char text[64];
  snprintf(text, sizeof text, "%.3f", value);
  return text;
}

std::string StatsJson(const Stats& s) {
  return "{\"median_us\": " + Number(s.median) + ", \"spread_us\": " + Number(s.spread) +
         ", \"min_us\": " + Number(s.min) + ", \"max_us\": " + Number(s.max) + "}";
}

}  // namespace

Stats StatsOf(std::vector<double> times) {
  Stats s;
  // No times give the zeros of a fresh Stats.
  if (times.empty()) return s;
  // Quantile, front and back all rely on this order. The vector is a copy, so the caller's order
  // stays as it was.
  std::sort(times.begin(), times.end());
  s.median = Quantile(times, 0.5);
  // For 10, 20, 30, 40 this is 32.5 - 17.5 = 15.
  s.spread = Quantile(times, 0.75) - Quantile(times, 0.25);
  s.min = times.front();
  s.max = times.back();
  return s;
}

void AddGoal(BenchReport* report, FILE* out, const std::string& name, const std::string& goal,
             double value, bool met) {
  report->goals.push_back({name, goal, value, met});
  fprintf(out, "goal %-44s %-28s %10.3f  %s\n", name.c_str(), goal.c_str(), value,
          met ? "met" : "NOT MET");
}

std::string ReportJson(const BenchReport& report) {
  std::string j = "{\n  \"benchmark\": " + Quote(report.benchmark) +
                  ",\n  \"rounds\": " + std::to_string(report.rounds) + ",\n  \"cases\": [";
  for (size_t i = 0; i < report.cases.size(); i++) {
    const BenchCase& c = report.cases[i];
    j += i ? ",\n    {" : "\n    {";
    j += "\"name\": " + Quote(c.name) + ", \"work\": " + StatsJson(c.work);
    if (c.hasFloor) {
      j += ", \"floor\": " + StatsJson(c.floor);
      j += ", \"floor_kind\": " + Quote(c.floorKind);
      // A floor median of zero allows no division; NAN makes Number write null for the ratio.
      j += ", \"ratio\": " + Number(c.floor.median > 0 ? c.work.median / c.floor.median : NAN);
    } else {
      // Both keys are still written, so a reader finds them in every case; floor_kind is left out.
      j += ", \"floor\": null, \"ratio\": null";
    }
    j += ", \"calls\": {";
    size_t k = 0;
    for (const auto& call : c.calls) {
      j += (k++ ? ", " : "") + Quote(call.first) + ": " + std::to_string(call.second);
    }
    j += "}";
    // These become members of the case object itself, so a figure's name must differ from the
    // fixed keys such as "work".
    for (const auto& figure : c.extra) j += ", " + Quote(figure.first) + ": " + Number(figure.second);
    j += "}";
  }
  j += "\n  ],\n  \"growth\": [";
  for (size_t i = 0; i < report.growth.size(); i++) {
    const BenchGrowth& g = report.growth[i];
    j += i ? ",\n    {" : "\n    {";
    // A floor growth of 0 means there was none, and is written as null.
    j += "\"name\": " + Quote(g.name) + ", \"from\": " + Number(g.from) + ", \"to\": " + Number(g.to) +
         ", \"work_growth\": " + Number(g.work) +
         ", \"floor_growth\": " + (g.floor > 0 ? Number(g.floor) : std::string("null")) + "}";
  }
  j += "\n  ],\n  \"goals\": [";
  for (size_t i = 0; i < report.goals.size(); i++) {
    const BenchGoal& g = report.goals[i];
    j += i ? ",\n    {" : "\n    {";
    j += "\"name\": " + Quote(g.name) + ", \"goal\": " + Quote(g.goal) + ", \"value\": " +
         Number(g.value) + ", \"met\": " + (g.met ? "true" : "false") + "}";
  }
  j += "\n  ]\n}\n";
  return j;
}
