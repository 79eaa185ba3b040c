if(TARGET quantabins)
  mirvel_test(quantabins_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/quantabins_test.cc LIBS quantabins kest)
endif()
