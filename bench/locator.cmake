if(TARGET mv_identity)
  mirvel_bench(locator_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/locator_bench.cc LIBS mv_identity)
endif()
