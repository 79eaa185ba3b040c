#!/usr/bin/env bash
# Builds the Debian packages with cpack, unpacks them into a throwaway root
# with dpkg -x and runs the tool from there, with no LD_LIBRARY_PATH.
set -euo pipefail
unset LD_LIBRARY_PATH
build=$1 src=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log" >&2; exit 1; }

deb() { ls "$work"/out/"$1"_*.deb; }
lib=$(deb libmirvel0) dev=$(deb libmirvel-dev) tools=$(deb mirvel-tools)
version=$(dpkg-deb -f "$lib" Version)

# Each package holds its own part of the tree.
lib_files=$(dpkg-deb -c "$lib") dev_files=$(dpkg-deb -c "$dev") tools_files=$(dpkg-deb -c "$tools")
grep -q 'usr/lib/.*libmirvel\.so\.0' <<<"$lib_files" || { echo "libmirvel0 lacks libmirvel.so.0" >&2; exit 1; }
if grep -Eq '\.h$|/bin/|libmirvel\.so$' <<<"$lib_files"; then
  echo "libmirvel0 holds headers, programs or the link name" >&2; exit 1
fi
grep -q 'usr/include/mirvel/topo/topo\.h' <<<"$dev_files" || { echo "libmirvel-dev lacks headers" >&2; exit 1; }
grep -q 'cmake/mirvel/mirvelConfig\.cmake' <<<"$dev_files" || { echo "libmirvel-dev lacks the CMake package" >&2; exit 1; }
grep -q 'usr/bin/mirvel$' <<<"$tools_files" || { echo "mirvel-tools lacks usr/bin/mirvel" >&2; exit 1; }

# Dependencies come from the binaries (shlibdeps) and between the packages.
depends() { dpkg-deb -f "$1" Depends; }
depends "$lib" | grep -q 'libc6' || { echo "libmirvel0 has no libc6 dependency: $(depends "$lib")" >&2; exit 1; }
depends "$lib" | grep -q 'libssl3' || { echo "libmirvel0 has no libssl3 dependency" >&2; exit 1; }
depends "$tools" | grep -q "libmirvel0 (= $version)" || { echo "mirvel-tools: $(depends "$tools")" >&2; exit 1; }
depends "$dev" | grep -q "libmirvel0 (= $version)" || { echo "libmirvel-dev: $(depends "$dev")" >&2; exit 1; }

root=$work/root
for p in "$lib" "$dev" "$tools"; do dpkg -x "$p" "$root"; done
mirvel=$root/usr/bin/mirvel
"$mirvel" --version | grep -qx "mirvel $version"
"$mirvel" topo show "$src/examples/topologies/three-node.xml" >/dev/null
csv=$(printf '1700000000,1.5\n1700000060,2.5\n' | "$mirvel" codec pack - - 2>/dev/null | "$mirvel" codec unpack - 2>/dev/null)
[ "$csv" = $'1700000000,1.5\n1700000060,2.5' ] || { echo "packaged tool: codec round trip gave: $csv" >&2; exit 1; }
echo "Debian packages OK: $(basename "$lib") $(basename "$dev") $(basename "$tools")"
