if(TARGET mv_art)
  mirvel_test(trel_art_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/trel_art_test.cc LIBS mv_art)
  mirvel_test(trel_art_image_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/trel_art_image_test.cc LIBS mv_art)
  mirvel_test(trel_art_threads_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/trel_art_threads_test.cc LIBS mv_art
    LABELS concurrency)
endif()
