# ctest labels for the one GoogleTest binary: each test gets the labels of its
# file in tests/labels.cmake, so `ctest -L workbook` runs the workbook tests.
#
# After each build the binary lists its suites with their files (gtest's JSON
# listing), kept as a small CMake file. When ctest loads the tests that
# gtest_discover_tests found, it labels each by its suite's files, reading
# tests/labels.cmake as it is then.

if(CMAKE_SCRIPT_MODE_FILE)
  # cmake -DEXE=<test binary> -DOUT=<file> -P this: the files of each suite.
  execute_process(COMMAND ${EXE} --gtest_list_tests --gtest_output=json:${OUT}.json
    OUTPUT_QUIET RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${EXE} could not list its tests")
  endif()
  file(READ ${OUT}.json listing)
  string(JSON suites LENGTH "${listing}" testsuites)
  set(text "")
  math(EXPR last "${suites} - 1")
  foreach(i RANGE ${last})
    string(JSON suite GET "${listing}" testsuites ${i} name)
    string(JSON tests LENGTH "${listing}" testsuites ${i} testsuite)
    math(EXPR lastTest "${tests} - 1")
    set(files "")
    foreach(k RANGE ${lastTest})
      string(JSON file GET "${listing}" testsuites ${i} testsuite ${k} file)
      # tests/<unit|integration>/<name>_test.cpp -> <unit|integration>/<name>_test
      string(REGEX MATCH "[^/]+/[^/]+$" key "${file}")
      string(REGEX REPLACE "\\.cpp$" "" key "${key}")
      list(APPEND files ${key})
    endforeach()
    list(REMOVE_DUPLICATES files)
    string(APPEND text "set([==[nimbra_suite_files_${suite}]==] \"${files}\")\n")
  endforeach()
  file(WRITE ${OUT} "${text}")
  file(REMOVE ${OUT}.json)
  return()
endif()

# The labels of a test file (<unit|integration>/<name>_test) in `out`.
function(nimbra_test_file_labels key out)
  set(found "")
  foreach(entry IN LISTS NIMBRA_TEST_FOLDERS)
    if(entry MATCHES "^${key}=(.*)$")
      string(REPLACE "," ";" found "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

# Labels the tests of `target`, found by gtest_discover_tests (call it first).
function(nimbra_label_tests target map)
  # Every test file has its line, checked as the build is configured.
  include(${map})
  get_target_property(sources ${target} SOURCES)
  foreach(src IN LISTS sources)
    string(REGEX MATCH "[^/]+/[^/]+$" key "${src}")
    string(REGEX REPLACE "\\.cpp$" "" key "${key}")
    nimbra_test_file_labels(${key} labels)
    if(NOT labels)
      message(FATAL_ERROR "${src} has no line in ${map}: add `${key}=<src folder>`")
    endif()
  endforeach()

  set(suites ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DEXE=$<TARGET_FILE:${target}> -DOUT=${suites}
            -P ${CMAKE_SOURCE_DIR}/cmake/test_labels.cmake
    VERBATIM)
  set(loader ${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake)
  file(WRITE ${loader} "include([==[${CMAKE_SOURCE_DIR}/cmake/test_labels.cmake]==])
include([==[${map}]==])
include([==[${suites}]==] OPTIONAL)
nimbra_apply_test_labels(${target}_TESTS)
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${loader})
endfunction()

# Run by ctest: tests of the same labels set in one call.
macro(nimbra_apply_test_labels list)
  set(_groups "")
  foreach(_t IN LISTS ${list})
    string(REGEX MATCH "^[^.]*" _suite "${_t}")
    set(_labels "")
    foreach(_file IN LISTS nimbra_suite_files_${_suite})
      nimbra_test_file_labels(${_file} _found)
      list(APPEND _labels ${_found})
    endforeach()
    if(_labels)
      list(REMOVE_DUPLICATES _labels)
      string(REPLACE ";" "," _key "${_labels}")
      list(APPEND _groups "${_key}")
      list(APPEND "_tests_${_key}" "${_t}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES _groups)
  foreach(_key IN LISTS _groups)
    string(REPLACE "," ";" _labels "${_key}")
    set_tests_properties(${_tests_${_key}} PROPERTIES LABELS "${_labels}")
  endforeach()
endmacro()
