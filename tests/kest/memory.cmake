mirvel_test(kest_memory_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/memory_test.cc LIBS kest LABELS concurrency)
