# Builds the heap and stack tests without sanitizers, from the same
# sources, and runs them. Used by the sanitized test build, where malloc is
# the sanitizer's and stack frames are padded.
#   cmake -DSOURCE_DIR=<source> -DBINARY_DIR=<build dir> -P plain_tests.cmake
foreach(var SOURCE_DIR BINARY_DIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()

execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${BINARY_DIR} -DCMAKE_BUILD_TYPE=RelWithDebInfo
          -DETH_SANITIZE=OFF -DETH_TSAN=OFF -DETH_COVERAGE=OFF -DETH_BUILD_TESTS=ON -DETH_BUILD_BENCH=OFF
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(rc)
  message(FATAL_ERROR "configuring the plain build failed:\n${out}")
endif()

execute_process(
  COMMAND ${CMAKE_COMMAND} --build ${BINARY_DIR} --target heap_test stack_test -j 2
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(rc)
  message(FATAL_ERROR "building the plain heap and stack tests failed:\n${out}")
endif()

foreach(test heap_test stack_test)
  execute_process(COMMAND ${BINARY_DIR}/bin/${test} RESULT_VARIABLE rc)
  if(rc)
    message(FATAL_ERROR "${test} (plain build) failed")
  endif()
endforeach()
