# Compiles tests/compile-fail/LogFormatMismatch.cpp once per case: the first
# must compile, each other must fail naming its fault, so a log line whose
# arguments do not fit its format cannot build.
# Run as: cmake -DCXX=... -DSOURCE_DIR=... -DQT_INCLUDE_DIRS=a|b -P CheckLogFormatCompile.cmake
string(REPLACE "|" ";" include_dirs "${QT_INCLUDE_DIRS}")
list(TRANSFORM include_dirs PREPEND -I)
set(cases
  "0|"
  "1|log_format_argument_does_not_match_its_conversion"
  "2|log_format_has_more_conversions_than_arguments"
  "3|log_format_has_more_arguments_than_conversions"
  "4|log_format_has_an_unknown_conversion"
  "5|log_format_has_an_unknown_modifier"
  "6|log_format_argument_does_not_match_its_conversion"
  "7|in a constant expression")
set(failures "")
foreach(entry IN LISTS cases)
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 number)
  list(LENGTH parts length)
  set(expected "")
  if(length GREATER 1)
    list(GET parts 1 expected)
  endif()
  execute_process(
    COMMAND ${CXX} -std=c++23 -fsyntax-only -Werror -Wall -Wextra -fPIC -I${SOURCE_DIR}/src ${include_dirs}
            -DLOG_FORMAT_CASE=${number} ${SOURCE_DIR}/tests/compile-fail/LogFormatMismatch.cpp
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(expected STREQUAL "")
    if(NOT result EQUAL 0)
      string(APPEND failures "case ${number} should compile:\n${output}\n")
    endif()
  elseif(result EQUAL 0)
    string(APPEND failures "case ${number} compiled; expected: ${expected}\n")
  elseif(NOT output MATCHES "${expected}")
    string(APPEND failures "case ${number} failed without \"${expected}\":\n${output}\n")
  else()
    message(STATUS "case ${number} fails as it should: ${expected}")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "${failures}")
endif()
