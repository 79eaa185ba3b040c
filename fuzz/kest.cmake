mirvel_fuzz(fuzz_kest_b64 SOURCES ${CMAKE_CURRENT_LIST_DIR}/kest_b64_fuzz.cc LIBS kest)
mirvel_fuzz(fuzz_kest_conf SOURCES ${CMAKE_CURRENT_LIST_DIR}/kest_conf_fuzz.cc LIBS kest)
mirvel_fuzz(fuzz_kest_json SOURCES ${CMAKE_CURRENT_LIST_DIR}/kest_json_fuzz.cc LIBS kest)
