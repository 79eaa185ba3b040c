mirvel_bench(jobq_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/jobq_bench.cc LIBS kest)
if(TARGET mv_async)
  mirvel_bench(trel_move_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/trel_move_bench.cc LIBS mv_async)
endif()
