# Compiles FormatMismatch.cpp (CASES) with the project's compiler (CXX) and
# include root (SOURCE_DIR) and checks that the compile fails exactly at the
# lines marked "// error: NAME", each with the diagnostic NAME, and nowhere
# else. Run by CTest: cmake -DCXX=... -DSOURCE_DIR=... -DCASES=... -P <this>.
file(STRINGS ${CASES} lines)
set(expected "")
set(number 0)
foreach(line IN LISTS lines)
  math(EXPR number "${number} + 1")
  if(line MATCHES "// error: ([a-zA-Z_]+)")
    list(APPEND expected "${number}:${CMAKE_MATCH_1}")
  endif()
endforeach()
if(NOT expected)
  message(FATAL_ERROR "no case is marked in ${CASES}")
endif()

execute_process(COMMAND ${CXX} -std=c++20 -fsyntax-only -I${SOURCE_DIR} ${CASES}
                RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(status EQUAL 0)
  message(FATAL_ERROR "mismatched literal formats compiled")
endif()

# GCC names the call site in the first "in 'constexpr' expansion" line of an
# error, then the function the failing check calls.
string(REPLACE "\n" ";" outputLines "${output}")
get_filename_component(casesName ${CASES} NAME)
set(found "")
set(callLine "")
foreach(line IN LISTS outputLines)
  if(callLine STREQUAL "" AND line MATCHES "${casesName}:([0-9]+):[0-9]+:.*expansion of")
    set(callLine ${CMAKE_MATCH_1})
  elseif(line MATCHES "error: .*[: ](format_[a-zA-Z_]+)\\(\\)")
    list(APPEND found "${callLine}:${CMAKE_MATCH_1}")
    set(callLine "")
  elseif(line MATCHES "${casesName}:([0-9]+):[0-9]+: error:")
    list(APPEND found "${CMAKE_MATCH_1}:other error")
  endif()
endforeach()

if(NOT found STREQUAL expected)
  message(FATAL_ERROR "expected errors (line:diagnostic)\n  ${expected}\nfound\n  ${found}\ncompiler output:\n${output}")
endif()
list(LENGTH expected count)
message(STATUS "${count} mismatched literal formats rejected, each with its diagnostic")
