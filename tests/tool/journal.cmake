if(TARGET segq)
  mirvel_test(tool_journal_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/journal_test.cc LIBS segq TOOL)
endif()
