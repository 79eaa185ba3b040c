mirvel_bench(nnt_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/nnt_bench.cc LIBS mv_nnt)
