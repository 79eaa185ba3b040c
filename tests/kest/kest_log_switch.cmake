mirvel_test(kest_log_switch_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/kest_log_switch_test.cc LIBS kest LABELS concurrency)
