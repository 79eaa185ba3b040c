if(TARGET mv_hist)
  mirvel_bench(histogram_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/histogram_bench.cc LIBS mv_hist PkgConfig::LZ4)
endif()
