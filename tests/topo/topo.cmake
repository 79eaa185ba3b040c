mirvel_test(topo_compile_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/topo_compile_test.cc LIBS mv_topo)
mirvel_test(topo_placement_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/topo_placement_test.cc LIBS mv_topo)
mirvel_test(topo_registry_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/topo_registry_test.cc LIBS mv_topo LABELS concurrency)
mirvel_test(topo_persist_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/topo_persist_test.cc LIBS mv_topo)
