mirvel_fuzz(fuzz_http_header SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_header_fuzz.cc LIBS mv_http)
