if(TARGET quantabins)
  # The library's sources go into the target itself so that libFuzzer sees
  # their coverage.
  file(GLOB _qb_srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/platform/quantabins/src/*.cc)
  mirvel_fuzz(fuzz_quantabins_b64 SOURCES ${CMAKE_CURRENT_LIST_DIR}/quantabins_b64_fuzz.cc ${_qb_srcs})
  target_include_directories(fuzz_quantabins_b64 PRIVATE ${PROJECT_SOURCE_DIR}/platform/quantabins/include)
endif()
