#!/usr/bin/env bash
# Installs the build into a fresh prefix, runs the installed tool, then builds
# the C example against it twice: with pkg-config and with the CMake package.
# Nothing runs with LD_LIBRARY_PATH: installed programs and libraries find
# their libraries through their relative RUNPATH.
set -euo pipefail
unset LD_LIBRARY_PATH
build=$1 src=$2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(find "$prefix" -name 'libmirvel.so' -printf '%h\n' | head -1)

"$prefix/bin/mirvel" --version
"$prefix/bin/mirvel" topo show "$src/examples/topologies/three-node.xml" >/dev/null

# The installed tree may be moved: RUNPATHs are relative.
mkdir "$prefix/moved"
cp -a "$prefix/bin" "$prefix/lib" "$prefix/moved/"
"$prefix/moved/bin/mirvel" hash abc >/dev/null
rm -rf "$prefix/moved"

export PKG_CONFIG_PATH="$libdir/pkgconfig"
# A program outside the system library path names the directory itself.
${CC:-cc} -std=c11 -Wall -Werror ${EXTRA_CFLAGS:-} "$src/examples/c_api_example.c" -o "$prefix/example_pc" \
  $(pkg-config --cflags --libs mirvel) -Wl,-rpath,"$libdir"
"$prefix/example_pc"

mkdir "$prefix/consumer"
cat > "$prefix/consumer/CMakeLists.txt" <<CM
cmake_minimum_required(VERSION 3.20)
project(consumer C)
find_package(mirvel REQUIRED)
add_executable(example_cmake $src/examples/c_api_example.c)
target_link_libraries(example_cmake PRIVATE mirvel::mirvel)
CM
cmake -S "$prefix/consumer" -B "$prefix/consumer/build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_FLAGS="${EXTRA_CFLAGS:-}" >/dev/null
cmake --build "$prefix/consumer/build" >/dev/null
"$prefix/consumer/build/example_cmake"
# Nothing but the C API leaves the library.
if nm -D --defined-only "$libdir/libmirvel.so" | awk '{print $3}' | grep -q '^_Z'; then
  echo "C++ symbols exported from libmirvel.so" >&2
  exit 1
fi
echo "installed example OK"
