# Fails unless the dynamic symbols that MODULE defines are exactly DLLStart and
# DLLStop. Run as: cmake -DNM=nm -DMODULE=path -P CheckModuleExports.cmake
execute_process(COMMAND ${NM} -D --defined-only ${MODULE}
  RESULT_VARIABLE status OUTPUT_VARIABLE listing ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${MODULE}: ${errors}")
endif()
string(REGEX REPLACE "\n$" "" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(names)
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^.* " "" name "${line}")
  list(APPEND names "${name}")
endforeach()
list(SORT names)
if(NOT names STREQUAL "DLLStart;DLLStop")
  message(FATAL_ERROR "${MODULE} exports more or less than DLLStart and DLLStop:\n${listing}")
endif()
