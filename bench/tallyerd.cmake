mirvel_bench(tallyerd_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/tallyerd_bench.cc LIBS mirvel)
