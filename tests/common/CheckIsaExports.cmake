# Fails unless the only global symbol that the object file OBJECT defines is
# SYMBOL (demangled). A copy of the kernels compiled for a wider instruction
# set must not define a shared inline function or template instance: the
# linker could pick that copy for every caller, and a CPU without those
# instructions would then crash outside the dispatched code.
execute_process(COMMAND ${NM} -g --defined-only -C ${OBJECT} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${OBJECT}")
endif()
string(REPLACE "\n" ";" lines "${out}")
set(found 0)
foreach(line IN LISTS lines)
  if(line STREQUAL "")
    continue()
  endif()
  string(REGEX REPLACE "^[0-9a-fA-F]* *[A-Za-z] " "" name "${line}")
  if(name STREQUAL SYMBOL)
    set(found 1)
  else()
    message(FATAL_ERROR "${OBJECT} defines a global symbol other than ${SYMBOL}: ${line}")
  endif()
endforeach()
if(NOT found)
  message(FATAL_ERROR "${OBJECT} does not define ${SYMBOL}")
endif()
message(STATUS "${OBJECT}: only ${SYMBOL}")
