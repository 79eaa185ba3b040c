mirvel_bench(hash_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/hash_bench.cc LIBS mv_frame OpenSSL::Crypto)
# The low-level SHA256_* calls are the baseline on purpose.
target_compile_options(hash_bench PRIVATE -Wno-deprecated-declarations)
