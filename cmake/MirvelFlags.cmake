set(MIRVEL_WARNINGS -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)
# clang has no -Wshadow=local; its -Wshadow family is wider than the rule kept here.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND MIRVEL_WARNINGS -Wshadow=local)
endif()
if(MIRVEL_WERROR)
  list(APPEND MIRVEL_WARNINGS -Werror)
endif()
add_compile_options("$<$<COMPILE_LANGUAGE:C,CXX>:${MIRVEL_WARNINGS}>")
# SSE2 is the x86-64 baseline; the 16-way node search relies on it.
add_compile_options(-msse2)

if(MIRVEL_SANITIZE)
  string(REPLACE "," ";" _sans "${MIRVEL_SANITIZE}")
  foreach(s IN LISTS _sans)
    add_compile_options(-fsanitize=${s})
    add_link_options(-fsanitize=${s})
  endforeach()
  add_compile_options(-fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fno-sanitize-recover=undefined)
endif()

# Fuzz builds instrument the whole library, not just the fuzz entry points,
# so libFuzzer sees coverage inside the decoders it drives.
if(MIRVEL_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
