mirvel_test(tool_topo_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/topo_test.cc TOOL)
