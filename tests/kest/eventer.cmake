mirvel_test(kest_eventer_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/kest_eventer_test.cc LIBS kest LABELS concurrency)
