# Runs one scenario with VQS_TRACE=1 in a fresh temporary directory and checks
# what it leaves and prints: the listener's trace lines (the caller's trace
# switch reaches it), and its test home "vqs-18.7.1-test-{pid}-{nanos}" with
# "vqs" inside, kept after the run.
#   cmake -DSCENARIO=<mid_iteration_alarm> -DTMP=<fresh directory> -P check_fixture.cmake
file(REMOVE_RECURSE "${TMP}")
file(MAKE_DIRECTORY "${TMP}")
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env VQS_TRACE=1 TMPDIR=${TMP} TMP=${TMP} TEMP=${TMP}
          "${SCENARIO}" --gtest_filter=*startup_scan*
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the scenario failed (${status}):\n${out}\n${err}")
endif()
if(NOT err MATCHES "\\[POLL-DEBUG\\]")
  message(FATAL_ERROR "no trace line on standard error with VQS_TRACE=1:\n${err}")
endif()
file(GLOB homes LIST_DIRECTORIES true "${TMP}/vqs-18.7.1-test-*-*")
list(LENGTH homes count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "expected one test home left in ${TMP}, found: ${homes}")
endif()
if(NOT IS_DIRECTORY "${homes}/vqs")
  message(FATAL_ERROR "the test home ${homes} has no vqs directory")
endif()
