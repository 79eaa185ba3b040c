mirvel_test(tallyerd_mline_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/mline_test.cc LIBS mv_tallyerd)
mirvel_test(tallyerd_bucket_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/bucket_test.cc LIBS mv_tallyerd)
mirvel_test(tallyerd_mline_steps_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/mline_steps_test.cc LIBS mv_tallyerd)
