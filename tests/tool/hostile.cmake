if(TARGET PkgConfig::MHD)
  mirvel_test(tool_hostile_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/hostile_test.cc TOOL LIBS PkgConfig::MHD)
endif()
# The hostile-input sweep of every command, fewer mutants per format. Under
# the sanitizers it takes several times longer: run it by hand there
# (scripts/hostile-inputs.sh build-asan).
if(NOT MIRVEL_SANITIZE)
  add_test(NAME tool.hostile_inputs
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/hostile-inputs.sh ${PROJECT_BINARY_DIR} --quick)
  set_tests_properties(tool.hostile_inputs PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77)
endif()
