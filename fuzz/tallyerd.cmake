mirvel_fuzz(fuzz_mline SOURCES ${CMAKE_CURRENT_LIST_DIR}/mline_fuzz.cc LIBS mv_tallyerd)
