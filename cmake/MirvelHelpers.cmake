# Shared build helpers. Each subsystem adds its own pieces through these, so
# no one has to edit a central list.

# A platform stand-in: a shared library with its own SONAME, built from every
# .cc under platform/<name>/src, public headers under platform/<name>/include.
function(mirvel_platform_lib name)
  cmake_parse_arguments(P "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  set(dir ${PROJECT_SOURCE_DIR}/platform/${name})
  file(GLOB srcs CONFIGURE_DEPENDS ${dir}/src/*.cc ${dir}/src/*.c)
  if(NOT srcs)
    return()  # not written yet
  endif()
  add_library(${name} SHARED ${srcs})
  add_library(mirvel::${name} ALIAS ${name})
  target_include_directories(${name} PUBLIC
    $<BUILD_INTERFACE:${dir}/include> $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  target_link_libraries(${name} PUBLIC ${P_DEPS} PRIVATE ${P_PRIVATE_DEPS})
  set_target_properties(${name} PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR}
    C_VISIBILITY_PRESET default CXX_VISIBILITY_PRESET default)
  if(EXISTS ${dir}/${name}.map)
    target_link_options(${name} PRIVATE -Wl,--version-script=${dir}/${name}.map)
    set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${dir}/${name}.map)
  endif()
  set_property(GLOBAL APPEND PROPERTY MIRVEL_PLATFORM_LIBS ${name})
endfunction()

# A module of libmirvel: a static library from the listed globs (relative to
# src/). libmirvel.so takes every module whole; tests link only what they use.
function(mirvel_module name)
  cmake_parse_arguments(M "" "" "SOURCES;EXCLUDE;DEPS" ${ARGN})
  set(globs)
  foreach(g IN LISTS M_SOURCES)
    list(APPEND globs ${PROJECT_SOURCE_DIR}/src/${g})
  endforeach()
  file(GLOB srcs CONFIGURE_DEPENDS ${globs})
  foreach(x IN LISTS M_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "${x}")
  endforeach()
  if(NOT srcs)
    return()
  endif()
  add_library(mv_${name} STATIC ${srcs})
  target_include_directories(mv_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  foreach(d IN LISTS M_DEPS)
    # A module not yet built is skipped, so the tree builds at every step.
    if(NOT d MATCHES "::")
      target_link_libraries(mv_${name} PUBLIC $<TARGET_NAME_IF_EXISTS:${d}>)
    else()
      target_link_libraries(mv_${name} PUBLIC ${d})
    endif()
  endforeach()
  set_property(GLOBAL APPEND PROPERTY MIRVEL_MODULES mv_${name})
endfunction()

# One GoogleTest executable; its cases are registered with ctest.
function(mirvel_test name)
  cmake_parse_arguments(T "TOOL" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  if(T_TOOL)
    # Tests of the command-line tool run the real binary.
    add_dependencies(${name} mirvel_tool)
    target_compile_definitions(${name} PRIVATE MIRVEL_TOOL_PATH="$<TARGET_FILE:mirvel_tool>")
  endif()
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE
    MIRVEL_SOURCE_DIR="${PROJECT_SOURCE_DIR}" MIRVEL_BINARY_DIR="${PROJECT_BINARY_DIR}")
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  # NO_PRETTY_VALUES: a parameter's printed bytes never become part of a test's name.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
    PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}")
  foreach(l IN LISTS T_LABELS)
    set_property(GLOBAL APPEND PROPERTY MIRVEL_TEST_LABELS ${l})
    set_property(GLOBAL APPEND PROPERTY MIRVEL_TESTS_LABELLED_${l} ${name})
  endforeach()
endfunction()

# At the end of the configuration: a target tests_<label> per test label,
# building only the test programs of that label (and what they depend on),
# e.g. cmake --build B --target tests_concurrency && ctest --test-dir B -L concurrency
function(mirvel_label_targets)
  get_property(labels GLOBAL PROPERTY MIRVEL_TEST_LABELS)
  list(REMOVE_DUPLICATES labels)
  foreach(l IN LISTS labels)
    get_property(tests GLOBAL PROPERTY MIRVEL_TESTS_LABELLED_${l})
    string(MAKE_C_IDENTIFIER "${l}" id)
    add_custom_target(tests_${id})
    add_dependencies(tests_${id} ${tests})
  endforeach()
endfunction()

# One Google Benchmark executable.
function(mirvel_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark benchmark::benchmark_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/bench)
  target_compile_definitions(${name} PRIVATE MIRVEL_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  set_property(GLOBAL APPEND PROPERTY MIRVEL_BENCHES ${name})
endfunction()

# A fuzz target (LLVMFuzzerTestOneInput). With clang and MIRVEL_FUZZ it is a
# libFuzzer binary; otherwise it replays fuzz/corpus/<name>/ as a ctest test.
function(mirvel_fuzz name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  set(corpus ${PROJECT_SOURCE_DIR}/fuzz/corpus/${name})
  if(MIRVEL_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    add_executable(${name} ${F_SOURCES})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  else()
    add_executable(${name} ${F_SOURCES} ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cc)
    add_test(NAME fuzz_replay.${name} COMMAND ${name} ${corpus})
    set_tests_properties(fuzz_replay.${name} PROPERTIES LABELS "fuzz" TIMEOUT 300)
  endif()
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  set_property(GLOBAL APPEND PROPERTY MIRVEL_FUZZ_TARGETS ${name})
endfunction()

# At the end of the configuration: the target fuzz_targets builds every fuzz
# target, and fuzz/targets.txt lists each with its corpus (one "NAME BINARY
# CORPUS" line), so scripts/fuzz.sh runs every target, also ones added later.
function(mirvel_fuzz_index)
  get_property(names GLOBAL PROPERTY MIRVEL_FUZZ_TARGETS)
  add_custom_target(fuzz_targets)
  set(lines "")
  foreach(n IN LISTS names)
    add_dependencies(fuzz_targets ${n})
    string(APPEND lines "${n} $<TARGET_FILE:${n}> ${PROJECT_SOURCE_DIR}/fuzz/corpus/${n}\n")
  endforeach()
  file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/fuzz/targets.txt CONTENT "${lines}")
endfunction()

# Includes every <dir>/*.cmake fragment, so each subsystem owns its own file.
macro(mirvel_include_fragments dir)
  file(GLOB_RECURSE _frags CONFIGURE_DEPENDS ${dir}/*.cmake)
  list(SORT _frags)
  foreach(f IN LISTS _frags)
    include(${f})
  endforeach()
endmacro()
