# The tree's sources go into the target itself so that libFuzzer sees their
# coverage.
file(GLOB _art_srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/util/trel_art*.cc)
if(_art_srcs)
  mirvel_fuzz(fuzz_art_image SOURCES ${CMAKE_CURRENT_LIST_DIR}/art_image_fuzz.cc ${_art_srcs} LIBS kest)
  target_include_directories(fuzz_art_image PRIVATE ${PROJECT_SOURCE_DIR}/src)
endif()
