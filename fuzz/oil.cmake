if(TARGET mv_frame)
  mirvel_fuzz(fuzz_oil_put SOURCES ${CMAKE_CURRENT_LIST_DIR}/oil_put_fuzz.cc ${PROJECT_SOURCE_DIR}/src/util/oil.cc
    LIBS mv_frame kest)
  target_include_directories(fuzz_oil_put PRIVATE ${PROJECT_SOURCE_DIR}/src)
endif()
