if(TARGET quantabins)
  mirvel_bench(quantabins_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/quantabins_bench.cc LIBS quantabins kest)
endif()
