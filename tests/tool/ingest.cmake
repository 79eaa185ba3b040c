mirvel_test(tool_ingest_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/ingest_test.cc LIBS mirvel TOOL LABELS concurrency)
mirvel_test(tool_ingest_reference_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/ingest_reference_test.cc LIBS mirvel TOOL)
