mirvel_test(tool_nnt_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/nnt_test.cc LIBS mirvel TOOL)
