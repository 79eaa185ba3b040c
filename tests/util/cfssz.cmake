# Also run under ThreadSanitizer: one definition is shared by many threads.
mirvel_test(cfssz_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/cfssz_test.cc LIBS mv_cfssz LABELS concurrency)
