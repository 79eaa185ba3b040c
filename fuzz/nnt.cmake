mirvel_fuzz(fuzz_nnt_image SOURCES ${CMAKE_CURRENT_LIST_DIR}/nnt_image_fuzz.cc LIBS mv_nnt)
