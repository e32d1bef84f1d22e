# Runs one libFuzzer target on a copy of its seed corpus, so that the source
# tree is never written, and fails on any finding: a crash, a bad read or
# write, undefined behaviour, a leak, a hang or a run out of memory. Prints
# the number of runs and the coverage reached (edges). A dictionary beside
# the corpus folder (tests/<subsystem>/<target>.dict) is passed to the
# target. With KEEP, the inputs of the run that add coverage are merged into
# its corpus afterwards.
#
# Two ways to bound the run:
# - SECONDS alone: one run of that many seconds (scripts/fuzz.sh);
# - PHASE, BUDGET_DIR, BUDGET_SECONDS, LANES: the test run's shared budget
#   of BUDGET_SECONDS seconds of wall time on each of LANES processors,
#   spent in two phases, the target run in slices of a few seconds (each a
#   fresh start on the grown corpus) and its coverage (edges, and the
#   features that libFuzzer counts by edge hit counts) compared after each:
#   - PHASE=probe: every target runs until its coverage has not grown for
#     PROBE_STALL seconds, at most PROBE_SECONDS; a saturated target so
#     takes a few seconds. A target that still grew at the end leaves a
#     mark "growing-<target>" in BUDGET_DIR.
#   - PHASE=grow (after every probe): each marked target goes on from the
#     corpus of its probe, with the time left of its lane divided among the
#     marked targets still to start, until that time is spent or its
#     coverage has not grown for GROW_STALL seconds; what it leaves goes to
#     the targets after it. An unmarked target ends at once.
#   BUDGET_DIR holds the start of the budget and the marks (the test
#   fuzz_budget empties it first).
#
#   cmake -DFUZZER=path -DCORPUS=dir -DWORK=dir -DSECONDS=n [-DKEEP=ON] -P fuzz-run.cmake
#   cmake -DFUZZER=path -DCORPUS=dir -DWORK=dir -DPHASE=probe|grow -DBUDGET_DIR=dir
#         -DBUDGET_SECONDS=n -DLANES=n [-DPROBE_SECONDS=n -DPROBE_STALL=n -DGROW_STALL=n]
#         -P fuzz-run.cmake
#   cmake -DMISSING=what -P fuzz-run.cmake    (fails, saying what is missing)
cmake_minimum_required(VERSION 3.20)

if(DEFINED MISSING)
  message(FATAL_ERROR "the fuzz targets cannot be built: ${MISSING}")
endif()
foreach(arg FUZZER CORPUS WORK)
  if(NOT DEFINED ${arg})
    message(FATAL_ERROR "fuzz-run: -D${arg}= is missing")
  endif()
endforeach()
if(NOT DEFINED SECONDS AND NOT DEFINED PHASE)
  message(FATAL_ERROR "fuzz-run: -DSECONDS= or -DPHASE= is missing")
endif()
get_filename_component(name ${FUZZER} NAME)

foreach(arg BUDGET_DIR BUDGET_SECONDS LANES)
  if(DEFINED PHASE AND NOT DEFINED ${arg})
    message(FATAL_ERROR "fuzz-run: -D${arg}= is missing")
  endif()
endforeach()
if(DEFINED PHASE AND NOT PHASE MATCHES "^(probe|grow)$")
  message(FATAL_ERROR "fuzz-run: -DPHASE= is probe or grow, not '${PHASE}'")
endif()
foreach(arg_default PROBE_SECONDS=10 PROBE_STALL=2 GROW_STALL=10)
  string(REPLACE "=" ";" pair ${arg_default})
  list(GET pair 0 arg)
  if(NOT DEFINED ${arg})
    list(GET pair 1 ${arg})
  endif()
endforeach()

file(GLOB seeds ${CORPUS}/*)
list(LENGTH seeds seed_count)
if(PHASE STREQUAL "grow")
  # Goes on from the corpus of the probe, unless the probe left no mark.
  if(NOT EXISTS ${BUDGET_DIR}/growing-${name})
    message("fuzz ${name}: saturated in the probe, no more time")
    return()
  endif()
  if(NOT IS_DIRECTORY ${WORK}/corpus)
    message(FATAL_ERROR "fuzz-run: ${name} has a mark but no probe corpus in ${WORK}")
  endif()
else()
  file(REMOVE_RECURSE ${WORK})
  file(MAKE_DIRECTORY ${WORK}/corpus ${WORK}/findings)
  if(seed_count GREATER 0)
    file(COPY ${seeds} DESTINATION ${WORK}/corpus)
  endif()
endif()
get_filename_component(corpus_parent ${CORPUS} DIRECTORY)
get_filename_component(corpus_parent ${corpus_parent} DIRECTORY)
set(dict "")
if(EXISTS ${corpus_parent}/${name}.dict)
  set(dict -dict=${corpus_parent}/${name}.dict)
endif()

# Leaks count as findings; a report names its source lines.
set(ENV{ASAN_OPTIONS} "detect_leaks=1:abort_on_error=0:symbolize=1")
set(ENV{UBSAN_OPTIONS} "print_stacktrace=1:halt_on_error=1")
set(log ${WORK}/fuzz.log)
if(NOT PHASE STREQUAL "grow")
  file(WRITE ${log} "")
endif()

# Fails the run with the tail of the slice's output when it found anything.
function(check_slice status text)
  file(GLOB findings ${WORK}/findings/*)
  # A sanitizer report that did not end the run is a finding all the same.
  string(REGEX MATCH "runtime error:|ERROR: AddressSanitizer|ERROR: LeakSanitizer|ERROR: libFuzzer" report "${text}")
  if(NOT status EQUAL 0 OR findings OR report OR NOT text MATCHES "\nDone [0-9]+ runs")
    string(LENGTH "${text}" length)
    set(from 0)
    if(length GREATER 8000)
      math(EXPR from "${length} - 8000")
    endif()
    string(SUBSTRING "${text}" ${from} -1 tail)
    message("${tail}")
    message(FATAL_ERROR "fuzz ${name}: FINDING (exit status ${status}); the input is in: ${findings}"
      "\nfull log: ${log}\nreproduce: ${FUZZER} <input>")
  endif()
endfunction()

# Runs the target for seconds on the work corpus and appends its output to
# the log; sets runs, edges (covered at the end) and grew (1 when the
# slice added edges or features, libFuzzer's finer coverage of edge hit
# counts, to those of the corpus it loaded) in the caller. The output is
# kept in one variable, not a list, as its lines may hold brackets.
function(run_slice seconds)
  execute_process(
    COMMAND ${FUZZER} -max_total_time=${seconds} -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
      ${dict} -artifact_prefix=${WORK}/findings/ ${WORK}/corpus
    RESULT_VARIABLE status
    OUTPUT_VARIABLE text ERROR_VARIABLE text)
  file(APPEND ${log} "${text}")
  check_slice("${status}" "${text}")
  string(REGEX MATCH "\nDone ([0-9]+) runs" done "${text}")
  set(runs ${CMAKE_MATCH_1} PARENT_SCOPE)
  set(at_start "0;0")
  set(at_end "0;0")
  if(text MATCHES "INITED cov: ([0-9]+) ft: ([0-9]+)")
    set(at_start "${CMAKE_MATCH_1};${CMAKE_MATCH_2}")
  endif()
  if(text MATCHES "DONE +cov: ([0-9]+) ft: ([0-9]+)")
    set(at_end "${CMAKE_MATCH_1};${CMAKE_MATCH_2}")
  endif()
  list(GET at_start 0 edges_before)
  list(GET at_start 1 features_before)
  list(GET at_end 0 edges_after)
  list(GET at_end 1 features_after)
  set(grew 0)
  if(edges_after GREATER edges_before OR features_after GREATER features_before)
    set(grew 1)
  endif()
  set(edges ${edges_after} PARENT_SCOPE)
  set(grew ${grew} PARENT_SCOPE)
endfunction()

# Runs slices of about slice seconds of wall time until allowance seconds
# are spent or the coverage has not grown for stall seconds; sets
# total_runs, ran (seconds of wall time), reached (edges), growing (1 when
# it grew within the last stall seconds) and why. libFuzzer stops a run of
# -max_total_time=n after n to n + 1 seconds, so a slice asks for one
# second less than it may take.
function(run_until allowance stall slice)
  set(ran 0)
  set(stalled 0)
  set(total_runs 0)
  set(reached 0)
  while(ran LESS allowance)
    math(EXPR rest "${allowance} - ${ran}")
    set(this ${slice})
    if(rest LESS this)
      set(this ${rest})
    endif()
    math(EXPR ask "${this} - 1")
    if(ask LESS 1)
      set(ask 1)
    endif()
    string(TIMESTAMP before "%s" UTC)
    run_slice(${ask})
    string(TIMESTAMP after "%s" UTC)
    math(EXPR took "${after} - ${before}")
    if(took LESS 1)
      set(took 1)
    endif()
    math(EXPR total_runs "${total_runs} + ${runs}")
    math(EXPR ran "${ran} + ${took}")
    if(grew)
      set(stalled 0)
    else()
      math(EXPR stalled "${stalled} + ${took}")
    endif()
    if(edges GREATER reached)
      set(reached ${edges})
    endif()
    if(NOT stalled LESS stall)
      break()
    endif()
  endwhile()
  set(growing 1)
  set(why "its ${allowance} s")
  if(NOT stalled LESS stall)
    set(growing 0)
    set(why "no new coverage for ${stalled} s")
  endif()
  foreach(out total_runs ran reached growing why)
    set(${out} "${${out}}" PARENT_SCOPE)
  endforeach()
endfunction()

string(TIMESTAMP now "%s" UTC)
set(told "")
if(NOT DEFINED PHASE)
  run_slice(${SECONDS})
  set(total_runs ${runs})
  set(ran ${SECONDS})
  set(reached ${edges})
elseif(PHASE STREQUAL "probe")
  # The budget starts with the first probe.
  file(MAKE_DIRECTORY ${BUDGET_DIR})
  if(NOT EXISTS ${BUDGET_DIR}/start)
    file(WRITE ${BUDGET_DIR}/start "${now}")
  endif()
  run_until(${PROBE_SECONDS} ${PROBE_STALL} 2)
  if(growing)
    file(TOUCH ${BUDGET_DIR}/growing-${name})
    set(told ", probe: still growing after ${ran} s")
  else()
    set(told ", probe: saturated (${why})")
  endif()
else()
  # This target and the marked ones not yet started share what is left of
  # the lanes' time.
  file(READ ${BUDGET_DIR}/start start)
  file(GLOB marked ${BUDGET_DIR}/growing-*)
  file(GLOB started ${BUDGET_DIR}/started-*)
  list(LENGTH marked marked_count)
  list(LENGTH started started_count)
  file(TOUCH ${BUDGET_DIR}/started-${name})
  math(EXPR left "${marked_count} - ${started_count}")
  if(left LESS 1)
    set(left 1)
  endif()
  math(EXPR per_lane "(${left} + ${LANES} - 1) / ${LANES}")
  math(EXPR lane_left "${start} + ${BUDGET_SECONDS} - ${now}")
  math(EXPR allowance "${lane_left} / ${per_lane}")
  if(allowance LESS 2)
    message("fuzz ${name}: still growing, but the budget is spent")
    return()
  endif()
  run_until(${allowance} ${GROW_STALL} 5)
  set(told ", grown for ${ran} s of ${allowance} s (stopped after ${why})")
endif()

file(GLOB grown ${WORK}/corpus/*)
list(LENGTH grown grown_count)
message("fuzz ${name}: ${total_runs} runs in ${ran} s, ${reached} edges${told}, no finding; "
  "corpus ${seed_count} -> ${grown_count} inputs")

if(KEEP)
  execute_process(
    COMMAND ${FUZZER} -merge=1 -timeout=10 -rss_limit_mb=2048 ${CORPUS} ${WORK}/corpus
    RESULT_VARIABLE status
    OUTPUT_FILE ${WORK}/merge.log ERROR_FILE ${WORK}/merge.log)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "fuzz ${name}: merging into ${CORPUS} failed (status ${status}), see ${WORK}/merge.log")
  endif()
  file(GLOB kept ${CORPUS}/*)
  list(LENGTH kept kept_count)
  message("fuzz ${name}: seed corpus ${CORPUS}: ${seed_count} -> ${kept_count} inputs")
endif()
