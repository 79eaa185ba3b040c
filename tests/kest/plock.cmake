mirvel_test(kest_lockword_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/plock_test.cc LIBS kest LABELS concurrency)
