# The sources go into each target itself so that libFuzzer sees their coverage.
set(_yarl_srcs ${PROJECT_SOURCE_DIR}/platform/yarl/src/yarl.cc)
mirvel_fuzz(fuzz_yarl_canonicalize SOURCES ${CMAKE_CURRENT_LIST_DIR}/yarl_canonicalize_fuzz.cc ${_yarl_srcs} LIBS kest)
target_include_directories(fuzz_yarl_canonicalize PRIVATE ${PROJECT_SOURCE_DIR}/platform/yarl/include)
target_compile_definitions(fuzz_yarl_canonicalize PRIVATE YARL_FUZZ_HOOKS)
if(TARGET mv_frame AND TARGET quantabins)
  file(GLOB _locator_srcs CONFIGURE_DEPENDS
    ${PROJECT_SOURCE_DIR}/src/util/metric_name*.cc ${PROJECT_SOURCE_DIR}/src/util/metric_locator*.cc
    ${PROJECT_SOURCE_DIR}/src/util/oil*.cc)
  foreach(t b64 json)
    mirvel_fuzz(fuzz_locator_${t} SOURCES ${CMAKE_CURRENT_LIST_DIR}/locator_${t}_fuzz.cc ${_locator_srcs} ${_yarl_srcs}
      LIBS mv_frame quantabins kest PkgConfig::CK)
    target_include_directories(fuzz_locator_${t} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/platform/yarl/include)
  endforeach()
endif()
