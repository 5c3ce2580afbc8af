# Fails unless the dynamic symbols that MODULE defines (the names of a DLL's
# export table, read with objdump -p) are exactly DLLStart and DLLStop, and
# TarvikBridgeEfbCounters, which the simulator stand-in's status line reads.
# Run as: cmake -DNM=nm [-DOBJDUMP=objdump] -DMODULE=path -P CheckModuleExports.cmake
if(OBJDUMP)
  execute_process(COMMAND ${OBJDUMP} -p ${MODULE}
    RESULT_VARIABLE status OUTPUT_VARIABLE headers ERROR_VARIABLE errors)
  # The names follow "[Ordinal/Name Pointer] Table", one "\t[   n] name" a line.
  string(REGEX MATCH "\\[Ordinal/Name Pointer\\] Table\n(\t\\[[ 0-9]+\\] [^\n]*\n)*" listing "${headers}")
  string(REPLACE "[Ordinal/Name Pointer] Table\n" "" listing "${listing}")
  set(tool ${OBJDUMP})
else()
  execute_process(COMMAND ${NM} -D --defined-only ${MODULE}
    RESULT_VARIABLE status OUTPUT_VARIABLE listing ERROR_VARIABLE errors)
  set(tool ${NM})
endif()
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${tool} failed on ${MODULE}: ${errors}")
endif()
string(REGEX REPLACE "\n$" "" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(names)
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^.* " "" name "${line}")
  list(APPEND names "${name}")
endforeach()
list(SORT names)
if(NOT names STREQUAL "DLLStart;DLLStop;TarvikBridgeEfbCounters")
  message(FATAL_ERROR "${MODULE} exports more or less than DLLStart, DLLStop and TarvikBridgeEfbCounters:\n${listing}")
endif()
