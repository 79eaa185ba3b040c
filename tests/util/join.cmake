mirvel_test(join_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/join_test.cc LIBS mv_async CURL::libcurl LABELS concurrency)
