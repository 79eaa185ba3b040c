# Peer HTTP: transport, cluster client, bulk put, header parser, proxy buffer.
# Every test talks to real libmicrohttpd peers on loopback.
if(TARGET PkgConfig::MHD)
  mirvel_test(topo_http_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/topo_http_test.cc
    LIBS mv_topo PkgConfig::MHD PkgConfig::JSONC)
endif()
if(TARGET PkgConfig::MHD)
  mirvel_test(topo_client_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/client_test.cc
    LIBS mirvel LibXml2::LibXml2 CURL::libcurl PkgConfig::MHD LABELS concurrency)
endif()
if(TARGET PkgConfig::MHD)
  mirvel_test(topo_client_put_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/put_test.cc
    LIBS mirvel LibXml2::LibXml2 CURL::libcurl PkgConfig::MHD)
endif()
if(TARGET PkgConfig::MHD)
  mirvel_test(http_header_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_header_test.cc
    LIBS mv_http CURL::libcurl PkgConfig::MHD)
endif()
if(TARGET PkgConfig::MHD)
  mirvel_test(trel_proxy_buffer_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/proxy_buffer_test.cc
    LIBS mv_http LibXml2::LibXml2 CURL::libcurl PkgConfig::MHD)
endif()
if(TARGET PkgConfig::MHD)
  mirvel_test(topo_tls_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tls_test.cc
    LIBS mirvel LibXml2::LibXml2 CURL::libcurl PkgConfig::MHD)
endif()
mirvel_test(peer_http_exports_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/exports_test.cc LIBS ${CMAKE_DL_LIBS})
target_compile_definitions(peer_http_exports_test PRIVATE
  MIRVEL_LIB_PATH="$<TARGET_FILE:mirvel>" KEST_LIB_PATH="$<TARGET_FILE:kest>")
add_dependencies(peer_http_exports_test mirvel kest)
if(TARGET PkgConfig::MHD)
  mirvel_test(trel_proxy_buffer_threads_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/proxy_buffer_threads_test.cc
    LIBS mv_http PkgConfig::MHD LABELS concurrency)
endif()
