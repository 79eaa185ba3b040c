mirvel_bench(kest_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/kest_bench.cc LIBS kest)
