mirvel_platform_lib(kest
  DEPS Threads::Threads
  PRIVATE_DEPS LibXml2::LibXml2 PkgConfig::JSONC PkgConfig::LZ4 PkgConfig::CK PkgConfig::MHD)
