mirvel_test(tool_art_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/art_test.cc TOOL)
mirvel_test(tool_art_check_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/art_check_test.cc TOOL LIBS mv_art)
