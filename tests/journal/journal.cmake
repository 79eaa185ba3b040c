if(TARGET mv_journal)
  mirvel_test(journal_reader_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/journal_reader_test.cc LIBS mv_journal segq kest
    LABELS concurrency)
endif()
