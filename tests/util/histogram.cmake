if(TARGET mv_hist)
  # The entry-list tests include two threads sharing one list (ThreadSanitizer).
  mirvel_test(histogram_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/histogram_test.cc LIBS mv_hist LABELS concurrency)
  mirvel_test(histogram_series_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/histogram_series_test.cc LIBS mv_hist)
endif()
