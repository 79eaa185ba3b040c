mirvel_test(trel_move_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/trel_move_test.cc LIBS mv_async)
