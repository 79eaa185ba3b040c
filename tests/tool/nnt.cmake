mirvel_test(tool_nnt_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/nnt_test.cc LIBS mirvel TOOL)
# Kill -9 of `mirvel ingest` at its first writes and pwrites, then a re-run:
# the files must equal a clean run's (scripts/ingest-crash-trials.sh runs
# more kill points).
add_test(NAME tool.ingest_crash_trials
  COMMAND ${PROJECT_SOURCE_DIR}/scripts/ingest-crash-trials.sh ${PROJECT_BINARY_DIR} 5
    ${PROJECT_SOURCE_DIR}/examples/journal.txt
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
set_tests_properties(tool.ingest_crash_trials PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120)
