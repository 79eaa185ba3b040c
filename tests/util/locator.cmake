if(TARGET mv_identity)
  foreach(t metric_name metric_locator)
    if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/${t}_test.cc)
      mirvel_test(${t}_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/${t}_test.cc LIBS mv_identity)
    endif()
  endforeach()
  if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/metric_locator_concurrency_test.cc)
    mirvel_test(metric_locator_concurrency_test
      SOURCES ${CMAKE_CURRENT_LIST_DIR}/metric_locator_concurrency_test.cc
      LIBS mv_identity LABELS concurrency)
  endif()
endif()
