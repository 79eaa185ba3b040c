mirvel_fuzz(fuzz_cfssz_decode SOURCES ${CMAKE_CURRENT_LIST_DIR}/cfssz_decode_fuzz.cc LIBS mv_cfssz)
