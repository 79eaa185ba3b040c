if(TARGET quantabins)
  mirvel_fuzz(fuzz_quantabins_b64 SOURCES ${CMAKE_CURRENT_LIST_DIR}/quantabins_b64_fuzz.cc LIBS quantabins)
endif()
