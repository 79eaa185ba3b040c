mirvel_test(kest_compress_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/kest_compress_test.cc LIBS kest)
