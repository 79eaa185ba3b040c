mirvel_test(kest_http_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/kest_http_test.cc LIBS kest CURL::libcurl LABELS concurrency)
