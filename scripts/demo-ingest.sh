#!/usr/bin/env bash
# Builds the tool, folds the bundled example journals into NNT rollup files
# and shows one of them.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build}
OUT=${OUT:-$BUILD/demo-rollups}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" -j "$(nproc)" --target mirvel_tool
mirvel=./$BUILD/tools/mirvel/mirvel
rm -rf "$OUT"
"$mirvel" ingest --period 60 --out "$OUT" examples/journal.txt
"$mirvel" ingest --period 60 --out "$OUT" --bundled examples/journal-bundled.txt
# cpu.user of the first check: base64 "cpu.user" is Y3B1LnVzZXI=
file="$OUT/3f1c2a7e-9b4d-4c61-8e2f-5a6b7c8d9e01/Y3B1LnVzZXI=.60.nnt"
echo
echo "== $file"
"$mirvel" nnt dump "$file"
