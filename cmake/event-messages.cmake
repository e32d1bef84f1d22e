# Writes the message compiler's source for the event list of
# contract/events.h: one message per event code, with the code's severity and
# facility, in US English. Run as a script at build time:
#   cmake -DCXX=<compiler> [-DCXX_ARGS=<args>] -DSOURCE_DIR=<tree>
#         -DINPUT=<eventmessages.mc.h> -DOUTPUT=<file.mc> -P event-messages.cmake
# The list is read through the compiler's preprocessor, so that the entries
# may be written in any C++ form. The script fails, and with it the build,
# when an entry has no message, a message has characters or % sequences the
# message table cannot carry, a code is listed twice, or a code's severity
# bits disagree with its listed severity.

cmake_minimum_required(VERSION 3.20)

foreach(var CXX SOURCE_DIR INPUT OUTPUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "event-messages.cmake: ${var} is not set")
  endif()
endforeach()

execute_process(
  COMMAND ${CXX} ${CXX_ARGS} -E -P -x c++ -I${SOURCE_DIR} ${INPUT}
  OUTPUT_VARIABLE expanded
  ERROR_VARIABLE errors
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "event-messages.cmake: the preprocessor failed on ${INPUT}:\n${errors}")
endif()

# CMake lists are split at semicolons; the messages may hold some.
string(ASCII 1 semicolon)
string(ASCII 2 quote)
string(ASCII 3 backslash)
string(REPLACE ";" "${semicolon}" expanded "${expanded}")
string(REPLACE "tvxmc_begin" ";" parts "${expanded}")
list(REMOVE_AT parts 0)

set(severity_Error 2)
set(severity_Informational 0)
set(body "")
set(facilities "")
set(seen_codes "")
set(count 0)
foreach(part IN LISTS parts)
  if(NOT part MATCHES "^[ \t\r\n]*([A-Za-z_][A-Za-z_0-9]*)[ \t\r\n]+(0[xX][0-9A-Fa-f]+)[uUlL]*[ \t\r\n]+([A-Za-z_]+)[ \t\r\n]+(.*)tvxmc_end")
    string(SUBSTRING "${part}" 0 120 head)
    message(FATAL_ERROR "event-messages.cmake: an event entry is not X(name, code, severity, \"message\"): ${head}")
  endif()
  set(name "${CMAKE_MATCH_1}")
  set(code_text "${CMAKE_MATCH_2}")
  set(severity "${CMAKE_MATCH_3}")
  string(STRIP "${CMAKE_MATCH_4}" literal)

  # The message: one or more adjacent string literals, with \" and \\ the
  # only escapes.
  string(REPLACE "\\\\" "${backslash}" literal "${literal}")
  string(REPLACE "\\\"" "${quote}" literal "${literal}")
  if(literal MATCHES "\\\\")
    message(FATAL_ERROR "event-messages.cmake: the message of ${name} holds an escape other than \\\" and \\\\")
  endif()
  if(NOT literal MATCHES "^\"([^\"]*\"[ \t\r\n]*\")*[^\"]*\"$")
    message(FATAL_ERROR "event-messages.cmake: ${name} has no message text (a string literal) after its severity")
  endif()
  string(REGEX REPLACE "\"[ \t\r\n]*\"" "" text "${literal}")
  string(REGEX REPLACE "^\"(.*)\"$" "\\1" text "${text}")
  string(REPLACE "${quote}" "\"" text "${text}")
  string(REPLACE "${backslash}" "\\" text "${text}")
  string(STRIP "${text}" stripped)
  if(stripped STREQUAL "")
    message(FATAL_ERROR "event-messages.cmake: ${name} (${code_text}) has an empty message")
  endif()
  if(NOT text MATCHES "^[ -~${semicolon}]*$")
    message(FATAL_ERROR "event-messages.cmake: the message of ${name} holds characters other than printable ASCII")
  endif()
  string(REGEX REPLACE "%[123%]" "" inserts_removed "${text}")
  if(inserts_removed MATCHES "%")
    message(FATAL_ERROR "event-messages.cmake: the message of ${name} holds a % sequence other than %1, %2, %3 and %%")
  endif()

  if(NOT DEFINED severity_${severity})
    message(FATAL_ERROR "event-messages.cmake: ${name} has the severity ${severity}, neither Error nor Informational")
  endif()
  math(EXPR code "${code_text}" OUTPUT_FORMAT HEXADECIMAL)
  math(EXPR code_severity "(${code_text} >> 30) & 3")
  math(EXPR code_flags "(${code_text} >> 28) & 3")
  math(EXPR facility "(${code_text} >> 16) & 0xFFF" OUTPUT_FORMAT HEXADECIMAL)
  math(EXPR number "${code_text} & 0xFFFF" OUTPUT_FORMAT HEXADECIMAL)
  if(NOT code_severity EQUAL severity_${severity} OR NOT code_flags EQUAL 0)
    message(FATAL_ERROR "event-messages.cmake: the code ${code_text} of ${name} does not carry the bits of severity ${severity}")
  endif()
  if(code IN_LIST seen_codes)
    message(FATAL_ERROR "event-messages.cmake: the code ${code_text} (${name}) is listed twice")
  endif()
  list(APPEND seen_codes ${code})
  string(REGEX REPLACE "^0x" "" facility_hex "${facility}")
  set(facility_name "Facility${facility_hex}")
  if(NOT facility IN_LIST facilities)
    list(APPEND facilities ${facility})
  endif()

  string(REPLACE "${semicolon}" ";" text "${text}")
  string(APPEND body
    "MessageId=${number}\n"
    "Severity=${severity}\n"
    "Facility=${facility_name}\n"
    "SymbolicName=TVX_MSG_${name}\n"
    "Language=English\n"
    "${text}\n"
    ".\n\n")
  math(EXPR count "${count} + 1")
endforeach()

if(count EQUAL 0)
  message(FATAL_ERROR "event-messages.cmake: no event entries found in ${INPUT}")
endif()

set(facility_names "")
foreach(facility IN LISTS facilities)
  string(REGEX REPLACE "^0x" "" facility_hex "${facility}")
  string(APPEND facility_names "Facility${facility_hex}=${facility}:TVX_FACILITY_${facility_hex} ")
endforeach()

file(WRITE "${OUTPUT}"
  ";// Messages of the host agent's event codes. Generated from the list in\n"
  ";// contract/events.h when zqhstutl.dll is built: edit the list there.\n\n"
  "SeverityNames=(Informational=0x0:TVX_SEVERITY_INFORMATIONAL Error=0x2:TVX_SEVERITY_ERROR)\n"
  "FacilityNames=(${facility_names})\n"
  "LanguageNames=(English=0x409:MSG00409)\n\n"
  "${body}")
