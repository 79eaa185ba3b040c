mirvel_fuzz(fuzz_topo_xml SOURCES ${CMAKE_CURRENT_LIST_DIR}/topo_xml_fuzz.cc LIBS mv_topo)
