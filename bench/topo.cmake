mirvel_bench(topo_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/topo_bench.cc LIBS mv_topo)
