if(TARGET PkgConfig::MHD)
  mirvel_test(tool_cluster_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/cluster_test.cc TOOL
    LIBS mirvel LibXml2::LibXml2 PkgConfig::MHD)
endif()
