mirvel_test(tallyerd_mline_numbers_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/mline_numbers_test.cc LIBS mv_tallyerd)
mirvel_test(tallyerd_mline_fields_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/mline_fields_test.cc LIBS mv_tallyerd)
