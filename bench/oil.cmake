# Built from the module's source so the benchmark does not wait on the other
# sources of mv_identity.
if(TARGET mv_frame)
  mirvel_bench(oil_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/oil_bench.cc ${PROJECT_SOURCE_DIR}/src/util/oil.cc
    LIBS mv_frame kest)
  target_include_directories(oil_bench PRIVATE ${PROJECT_SOURCE_DIR}/src)
endif()
