mirvel_test(tool_hist_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/hist_test.cc LIBS mirvel_ingest_engine TOOL)
