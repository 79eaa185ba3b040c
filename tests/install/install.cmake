# The Debian packages, unpacked into a throwaway root and run from there.
find_program(MIRVEL_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(MIRVEL_DPKG_SHLIBDEPS)
  add_test(NAME install.debian_packages
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/check_deb.sh ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR})
  set_tests_properties(install.debian_packages PROPERTIES TIMEOUT 300 LABELS install)
endif()
