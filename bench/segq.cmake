if(TARGET segq)
  mirvel_bench(segq_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/segq_bench.cc LIBS segq)
endif()
