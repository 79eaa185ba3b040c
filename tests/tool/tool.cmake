mirvel_test(tool_basics_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/basics_test.cc TOOL)
mirvel_test(tool_help_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/help_test.cc LIBS mirvel TOOL)
