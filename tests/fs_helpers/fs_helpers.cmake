# Fake libzfs builds, each in its own directory for LD_LIBRARY_PATH.
set(_fakezfs_dir ${CMAKE_CURRENT_BINARY_DIR}/fakezfs)
set(_fakezfs_targets)
foreach(v full soonly noclose availfails initnull nohandle)
  add_library(fakezfs_${v} MODULE ${CMAKE_CURRENT_LIST_DIR}/fake_libzfs.cc)
  string(TOUPPER ${v} _V)
  target_compile_definitions(fakezfs_${v} PRIVATE FAKE_${_V}=1)
  set_target_properties(fakezfs_${v} PROPERTIES OUTPUT_NAME zfs PREFIX lib SUFFIX .so.2
    LIBRARY_OUTPUT_DIRECTORY ${_fakezfs_dir}/${v} CXX_VISIBILITY_PRESET default)
  list(APPEND _fakezfs_targets fakezfs_${v})
endforeach()
# Only the unversioned name: the loader's second choice.
set_target_properties(fakezfs_soonly PROPERTIES SUFFIX .so)
file(MAKE_DIRECTORY ${_fakezfs_dir}/none)

add_executable(zfs_probe ${CMAKE_CURRENT_LIST_DIR}/zfs_probe.cc)
target_link_libraries(zfs_probe PRIVATE mv_async Threads::Threads ${CMAKE_DL_LIBS})

mirvel_test(fs_helpers_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/fs_helpers_test.cc LIBS mv_async ${CMAKE_DL_LIBS}
  LABELS concurrency)
add_dependencies(fs_helpers_test zfs_probe ${_fakezfs_targets})
target_compile_definitions(fs_helpers_test PRIVATE ZFS_PROBE="$<TARGET_FILE:zfs_probe>"
  FAKEZFS_DIR="${_fakezfs_dir}")
