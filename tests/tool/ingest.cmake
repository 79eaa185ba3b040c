mirvel_test(tool_ingest_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/ingest_test.cc LIBS mirvel TOOL LABELS concurrency)
mirvel_test(tool_ingest_reference_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/ingest_reference_test.cc LIBS mirvel TOOL)
mirvel_test(ingest_engine_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/ingest_engine_test.cc LIBS mirvel_ingest_engine
  LABELS concurrency)
mirvel_test(ingest_hist_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/ingest_hist_test.cc LIBS mirvel_ingest_engine)
