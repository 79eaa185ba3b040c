mirvel_test(cluster_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/cluster_test.cc
  LIBS mirvel CURL::libcurl LibXml2::LibXml2 TOOL LABELS "cluster;concurrency" TIMEOUT 120)
