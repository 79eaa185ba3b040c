# The RRDtool library is a peer of the ingest benchmark only.
pkg_check_modules(RRD IMPORTED_TARGET librrd)
if(TARGET PkgConfig::RRD AND TARGET mirvel_tool)
  mirvel_bench(ingest_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/ingest_bench.cc LIBS PkgConfig::RRD OpenSSL::Crypto mirvel)
  add_dependencies(ingest_bench mirvel_tool)
  target_compile_definitions(ingest_bench PRIVATE MIRVEL_TOOL_PATH="$<TARGET_FILE:mirvel_tool>")
  # The low-level SHA256_* calls are the floor on purpose.
  target_compile_options(ingest_bench PRIVATE -Wno-deprecated-declarations)
endif()
