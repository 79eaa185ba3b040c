mirvel_test(tool_locator_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/locator_test.cc TOOL)
