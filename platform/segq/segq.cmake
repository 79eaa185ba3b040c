pkg_check_modules(XXHASH REQUIRED IMPORTED_TARGET libxxhash)
mirvel_platform_lib(segq PRIVATE_DEPS PkgConfig::XXHASH)
