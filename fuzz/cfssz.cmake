# The codec's source is built into the target itself, so that libFuzzer's
# coverage instrumentation reaches the decoder.
mirvel_fuzz(fuzz_cfssz_decode
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/cfssz_decode_fuzz.cc ${PROJECT_SOURCE_DIR}/src/util/cfssz.cc
  LIBS kest)
target_include_directories(fuzz_cfssz_decode PRIVATE ${PROJECT_SOURCE_DIR}/src)
