if(TARGET PkgConfig::MHD)
  mirvel_bench(http_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_bench.cc
    LIBS mirvel LibXml2::LibXml2 CURL::libcurl PkgConfig::MHD)
  # The loopback peers and topology fixtures are the tests' own.
  target_include_directories(http_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
endif()
