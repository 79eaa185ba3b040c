pkg_check_modules(XXHASH REQUIRED IMPORTED_TARGET libxxhash)
mirvel_platform_lib(segq PRIVATE_DEPS PkgConfig::XXHASH)
if(TARGET segq AND NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
  # Every message read runs two sums here; -O3 makes them about a tenth faster.
  set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/src/segq_reader.cc PROPERTIES COMPILE_OPTIONS -O3)
endif()
