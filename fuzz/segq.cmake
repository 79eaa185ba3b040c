if(TARGET segq)
  mirvel_fuzz(fuzz_segq_segment SOURCES ${CMAKE_CURRENT_LIST_DIR}/segq_segment_fuzz.cc LIBS segq)
  mirvel_fuzz(fuzz_segq_index SOURCES ${CMAKE_CURRENT_LIST_DIR}/segq_index_fuzz.cc LIBS segq)
endif()
