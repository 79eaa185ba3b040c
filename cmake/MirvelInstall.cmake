include(CMakePackageConfigHelpers)

get_property(_plibs GLOBAL PROPERTY MIRVEL_PLATFORM_LIBS)
install(TARGETS mirvel ${_plibs} EXPORT mirvelTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# Public headers are the .h files; internal C++ headers are .hh.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/src/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/mirvel
  FILES_MATCHING PATTERN "*.h")
foreach(p IN LISTS _plibs)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/platform/${p}/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
    FILES_MATCHING PATTERN "*.h")
endforeach()

set(cmakedir ${CMAKE_INSTALL_LIBDIR}/cmake/mirvel)
install(EXPORT mirvelTargets NAMESPACE mirvel:: DESTINATION ${cmakedir})
file(WRITE ${PROJECT_BINARY_DIR}/mirvelConfig.cmake.in
  "@PACKAGE_INIT@\ninclude(CMakeFindDependencyMacro)\nfind_dependency(Threads)\ninclude(\"\${CMAKE_CURRENT_LIST_DIR}/mirvelTargets.cmake\")\n")
configure_package_config_file(${PROJECT_BINARY_DIR}/mirvelConfig.cmake.in
  ${PROJECT_BINARY_DIR}/mirvelConfig.cmake INSTALL_DESTINATION ${cmakedir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/mirvelConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/mirvelConfig.cmake ${PROJECT_BINARY_DIR}/mirvelConfigVersion.cmake
  DESTINATION ${cmakedir})

list(TRANSFORM _plibs PREPEND "-l" OUTPUT_VARIABLE _plib_flags)
list(JOIN _plib_flags " " _plib_flags)
file(RELATIVE_PATH _pc_to_prefix /x/${CMAKE_INSTALL_LIBDIR}/pkgconfig /x)
configure_file(${PROJECT_SOURCE_DIR}/cmake/mirvel.pc.in ${PROJECT_BINARY_DIR}/mirvel.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/mirvel.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
