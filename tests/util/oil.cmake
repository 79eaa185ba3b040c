# Built from the module's source so the test does not wait on the other
# sources of mv_identity.
if(TARGET mv_frame)
  mirvel_test(oil_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/oil_test.cc ${PROJECT_SOURCE_DIR}/src/util/oil.cc
    LIBS mv_frame kest LABELS concurrency)
  target_include_directories(oil_test PRIVATE ${PROJECT_SOURCE_DIR}/src)
endif()
