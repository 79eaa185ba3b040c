mirvel_bench(cfssz_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/cfssz_bench.cc LIBS mv_cfssz PkgConfig::LZ4)
