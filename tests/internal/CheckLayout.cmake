# Fails unless the probe PROBE (the layout of installed class templates, as
# constant data) compiles to the same data with each set of vector flags in
# FLAG_SETS (sets separated by "|", flags by "," within a set): a host that
# includes the headers with other flags than the library must see the
# classes the library built.
# CXX, INCLUDES (";"-separated) and STD are the compiler, include directories
# and language standard.
set(includes)
foreach(dir IN LISTS INCLUDES)
  list(APPEND includes -I${dir})
endforeach()
string(REPLACE "|" ";" sets "${FLAG_SETS}")
set(first "")
set(first_flags "")
foreach(set IN LISTS sets)
  string(REPLACE "," ";" flags "${set}")
  execute_process(COMMAND ${CXX} -std=${STD} -S -o - -w -Wno-invalid-offsetof ${flags} ${includes} ${PROBE}
    OUTPUT_VARIABLE asm ERROR_VARIABLE err RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "probe does not compile with '${set}':\n${err}")
  endif()
  string(REGEX MATCH "vek_layout_probe:\n([ \t]*\\.(quad|long|xword|word)[^\n]*\n)+" data "${asm}")
  if(data STREQUAL "")
    message(FATAL_ERROR "no layout data in the probe's assembly with '${set}'")
  endif()
  if(first STREQUAL "")
    set(first "${data}")
    set(first_flags "${set}")
  elseif(NOT data STREQUAL first)
    message(FATAL_ERROR "layout with '${set}':\n${data}differs from the layout with '${first_flags}':\n${first}")
  endif()
endforeach()
message(STATUS "the same layout with every flag set:\n${first}")
