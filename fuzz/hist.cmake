if(TARGET mv_hist)
  mirvel_fuzz(fuzz_histogram_line SOURCES ${CMAKE_CURRENT_LIST_DIR}/histogram_line_fuzz.cc LIBS mv_hist)
  mirvel_fuzz(fuzz_histogram_series SOURCES ${CMAKE_CURRENT_LIST_DIR}/histogram_series_fuzz.cc LIBS mv_hist)
endif()
# The decompressor's source goes into the target so that libFuzzer sees its coverage.
mirvel_fuzz(fuzz_kest_decompress SOURCES ${CMAKE_CURRENT_LIST_DIR}/kest_decompress_fuzz.cc
  ${PROJECT_SOURCE_DIR}/platform/kest/src/kest_compress.cc LIBS PkgConfig::LZ4)
target_include_directories(fuzz_kest_decompress PRIVATE ${PROJECT_SOURCE_DIR}/platform/kest/include)
