# Runs one libFuzzer target for a bounded time on a copy of its seed corpus,
# so that the source tree is never written, and fails on any finding: a
# crash, a bad read or write, undefined behaviour, a leak, a hang or a run out
# of memory. Prints the number of runs. With KEEP, the inputs of the run that
# add coverage are merged into its corpus afterwards.
#
#   cmake -DFUZZER=path -DCORPUS=dir -DWORK=dir -DSECONDS=n [-DKEEP=ON] -P fuzz-run.cmake
#   cmake -DMISSING=what -P fuzz-run.cmake    (fails, saying what is missing)
cmake_minimum_required(VERSION 3.20)

if(DEFINED MISSING)
  message(FATAL_ERROR "the fuzz targets cannot be built: ${MISSING}")
endif()
foreach(arg FUZZER CORPUS WORK SECONDS)
  if(NOT DEFINED ${arg})
    message(FATAL_ERROR "fuzz-run: -D${arg}= is missing")
  endif()
endforeach()
get_filename_component(name ${FUZZER} NAME)

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/corpus ${WORK}/findings)
file(GLOB seeds ${CORPUS}/*)
list(LENGTH seeds seed_count)
if(seed_count GREATER 0)
  file(COPY ${seeds} DESTINATION ${WORK}/corpus)
endif()

# Leaks count as findings; a report names its source lines.
set(ENV{ASAN_OPTIONS} "detect_leaks=1:abort_on_error=0:symbolize=1")
set(ENV{UBSAN_OPTIONS} "print_stacktrace=1:halt_on_error=1")
set(log ${WORK}/fuzz.log)
execute_process(
  COMMAND ${FUZZER} -max_total_time=${SECONDS} -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
    -artifact_prefix=${WORK}/findings/ ${WORK}/corpus
  RESULT_VARIABLE status
  OUTPUT_FILE ${log} ERROR_FILE ${log})

# The log is read whole: it is no list (its lines may hold brackets).
file(READ ${log} text)
set(done "")
if(text MATCHES "\nDone ([0-9]+) runs in ([0-9]+) second")
  set(done "${CMAKE_MATCH_1} runs in ${CMAKE_MATCH_2} s")
endif()
file(GLOB findings ${WORK}/findings/*)
file(GLOB grown ${WORK}/corpus/*)
list(LENGTH grown grown_count)
# A sanitizer report that did not end the run is a finding all the same.
string(REGEX MATCH "runtime error:|ERROR: AddressSanitizer|ERROR: LeakSanitizer|ERROR: libFuzzer" report "${text}")

if(NOT status EQUAL 0 OR findings OR report OR done STREQUAL "")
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
message("fuzz ${name}: ${done}, no finding; corpus ${seed_count} -> ${grown_count} inputs")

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
