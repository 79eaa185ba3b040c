mirvel_test(tool_art_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/art_test.cc TOOL)
