include(CMakePackageConfigHelpers)

# Components, one Debian package each: lib (the shared libraries), dev
# (headers, link names, CMake and pkg-config files), tools (programs).
get_property(_plibs GLOBAL PROPERTY MIRVEL_PLATFORM_LIBS)
# Each library finds its siblings in its own directory.
set_target_properties(mirvel ${_plibs} PROPERTIES INSTALL_RPATH "$ORIGIN")
install(TARGETS mirvel ${_plibs} EXPORT mirvelTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT lib NAMELINK_COMPONENT dev
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# Public headers are the .h files; internal C++ headers are .hh.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/src/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/mirvel
  COMPONENT dev FILES_MATCHING PATTERN "*.h")
foreach(p IN LISTS _plibs)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/platform/${p}/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
    COMPONENT dev FILES_MATCHING PATTERN "*.h")
endforeach()

set(cmakedir ${CMAKE_INSTALL_LIBDIR}/cmake/mirvel)
install(EXPORT mirvelTargets NAMESPACE mirvel:: DESTINATION ${cmakedir} COMPONENT dev)
file(WRITE ${PROJECT_BINARY_DIR}/mirvelConfig.cmake.in
  "@PACKAGE_INIT@\ninclude(CMakeFindDependencyMacro)\nfind_dependency(Threads)\ninclude(\"\${CMAKE_CURRENT_LIST_DIR}/mirvelTargets.cmake\")\n")
configure_package_config_file(${PROJECT_BINARY_DIR}/mirvelConfig.cmake.in
  ${PROJECT_BINARY_DIR}/mirvelConfig.cmake INSTALL_DESTINATION ${cmakedir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/mirvelConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/mirvelConfig.cmake ${PROJECT_BINARY_DIR}/mirvelConfigVersion.cmake
  DESTINATION ${cmakedir} COMPONENT dev)

list(TRANSFORM _plibs PREPEND "-l" OUTPUT_VARIABLE _plib_flags)
list(JOIN _plib_flags " " _plib_flags)
file(RELATIVE_PATH _pc_to_prefix /x/${CMAKE_INSTALL_LIBDIR}/pkgconfig /x)
configure_file(${PROJECT_SOURCE_DIR}/cmake/mirvel.pc.in ${PROJECT_BINARY_DIR}/mirvel.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/mirvel.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

# Debian packages: cpack -G DEB (in the build directory).
set(CPACK_PACKAGE_NAME mirvel)
set(CPACK_PACKAGE_VENDOR "libmirvel developers")
set(CPACK_PACKAGE_CONTACT "libmirvel developers <mirvel@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "core library of the mirvel clustered time-series database")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL lib dev tools)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
# Dependencies on system libraries come from the binaries themselves.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_LIB_PACKAGE_NAME libmirvel${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_LIB_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_DEV_PACKAGE_NAME libmirvel-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME mirvel-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(_libpkg "libmirvel${PROJECT_VERSION_MAJOR} (= ${PROJECT_VERSION})")
# metric_locator.h includes Concurrency Kit's spin lock header.
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${_libpkg}, libck-dev")
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${_libpkg}")
set(CPACK_COMPONENT_LIB_DESCRIPTION "libmirvel shared libraries: the core library and its platform libraries")
set(CPACK_COMPONENT_DEV_DESCRIPTION "libmirvel headers, CMake package and pkg-config file")
set(CPACK_COMPONENT_TOOLS_DESCRIPTION "mirvel, the operator's tool for libmirvel")
# The libraries of this project are found through their RUNPATH, not a
# system package.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/src ${PROJECT_BINARY_DIR}/platform)
include(CPack)
