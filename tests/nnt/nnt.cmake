mirvel_test(nnt_v1_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/nnt_v1_test.cc LIBS mv_nnt)
mirvel_test(nnt_handle_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/nnt_handle_test.cc LIBS mv_nnt)
mirvel_test(nnt_faults_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/nnt_faults_test.cc LIBS mv_nnt)
mirvel_test(nnt_multitype_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/nnt_multitype_test.cc LIBS mv_nnt)
mirvel_test(nnt_readfast_threads_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/nnt_readfast_threads_test.cc LIBS mv_nnt
  LABELS concurrency)
mirvel_test(nnt_durability_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/nnt_durability_test.cc LIBS mv_nnt)
mirvel_test(nnt_put_range_file_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/nnt_put_range_file_test.cc LIBS mv_nnt)
