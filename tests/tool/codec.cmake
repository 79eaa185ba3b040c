mirvel_test(tool_codec_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/codec_test.cc TOOL)
