// Figures of the benchmarks: the median and spread of timed rounds, and one
// JSON document of all cases, growth figures and goals, so that runs can be
// compared with each other by a program.
#ifndef TVX_BENCH_JSON_H
#define TVX_BENCH_JSON_H

#include <map>
#include <string>
#include <vector>

// Median, interquartile spread, least and largest of a set of times.
struct Stats {
  double median = 0;
  double spread = 0;
  double min = 0;
  double max = 0;
};
Stats StatsOf(std::vector<double> times);

// One measured case: the work beside its floor (the same platform calls
// made bare), in microseconds, with the calls it makes by kind.
struct BenchCase {
  std::string name;
  Stats work;
  Stats floor;
  bool hasFloor = true;
  std::string floorKind;  // what the floor is made of
  std::map<std::string, int> calls;
  std::map<std::string, double> extra;  // further figures of the case (tasks, CPU time, ...)
};

// How a figure grows with the size of the work.
struct BenchGrowth {
  std::string name;
  double from = 0;   // size of the smaller case
  double to = 0;     // size of the larger case
  double work = 0;   // larger median / smaller median
  double floor = 0;  // the same for the floors, 0 without
};

// A goal of the benchmark and whether this run met it.
struct BenchGoal {
  std::string name;
  std::string goal;
  double value = 0;
  bool met = false;
};

struct BenchReport {
  std::string benchmark;
  int rounds = 0;
  std::vector<BenchCase> cases;
  std::vector<BenchGrowth> growth;
  std::vector<BenchGoal> goals;
};

// Adds a goal and prints it as a line of text.
void AddGoal(BenchReport* report, FILE* out, const std::string& name, const std::string& goal,
             double value, bool met);
// The whole report as one JSON document.
std::string ReportJson(const BenchReport& report);

#endif
