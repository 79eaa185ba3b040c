mirvel_test(kest_zipkin_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/kest_zipkin_test.cc LIBS kest PkgConfig::JSONC LABELS concurrency)
