mirvel_test(frame_readers_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/readers_test.cc LIBS mv_frame)
mirvel_test(frame_hash_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/hash_test.cc LIBS mv_frame OpenSSL::Crypto)
mirvel_test(frame_hooks_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/hooks_test.cc LIBS mv_frame LABELS concurrency)
get_property(_all_modules GLOBAL PROPERTY MIRVEL_MODULES)
mirvel_test(frame_init_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/init_test.cc ${PROJECT_SOURCE_DIR}/src/libmirvel_init.cc
  LIBS ${_all_modules})
