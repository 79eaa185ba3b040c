mirvel_test(tool_basics_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/basics_test.cc TOOL)
mirvel_test(tool_conventions_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/conventions_test.cc LIBS mirvel TOOL)
