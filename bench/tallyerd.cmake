# RRDtool's library is the peer of the ingest benchmark only.
pkg_check_modules(RRD IMPORTED_TARGET librrd)
if(TARGET PkgConfig::RRD AND TARGET mirvel_tool)
  mirvel_bench(tallyerd_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/tallyerd_bench.cc
    LIBS mirvel PkgConfig::RRD)
  add_dependencies(tallyerd_bench mirvel_tool)
  target_compile_definitions(tallyerd_bench PRIVATE MIRVEL_TOOL_PATH="$<TARGET_FILE:mirvel_tool>")
endif()
