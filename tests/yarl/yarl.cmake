mirvel_test(yarl_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/yarl_test.cc LIBS yarl)
