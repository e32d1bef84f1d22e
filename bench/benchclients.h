// The client pickup's cases of bench_pass: a timed pass whose pickup takes
// one new client file into a client table of 17 rows and of 2000 rows,
// each measured beside its floor as bench_pass measures every case, and the
// goal that the larger table costs about what the smaller one does.
#ifndef TVX_BENCH_CLIENTS_H
#define TVX_BENCH_CLIENTS_H

#include <stdio.h>

#include "bench/benchjson.h"

// bench_pass's measure of one case beside its floor (MeasureBeside): rounds
// of work after setUp, and of the bare replay of its calls after floorSetUp.
typedef BenchCase& (*MeasureCaseFn)(const char* name, int rounds, void (*setUp)(void),
                                    void (*work)(void), void (*beside)(void),
                                    void (*floorSetUp)(void));

// Measures the two cases with timedPass as the work (readingDue before each
// round, as the timed pass case does) and adds their growth to the report.
// Client pickup is on only for these cases, with a drop directory of the
// benchmark's own; the table and the settings are left as they were found.
// Returns the ratio of the two passes' medians, 2000 rows over 17.
double MeasureClientPickup(int rounds, MeasureCaseFn measure, void (*timedPass)(void),
                           void (*readingDue)(void), BenchReport* report, FILE* text);

// Adds and prints the goal on that ratio: at most 1.5.
void AddClientPickupGoal(BenchReport* report, FILE* text, double ratio);

#endif
