#!/usr/bin/env bash
# Builds the tool, folds the bundled example journals into NNT rollup files
# and shows one of them.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build}
OUT=${OUT:-$BUILD/demo-rollups}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMIRVEL_WERROR=OFF >/dev/null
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
# Request latencies of the second check, one histogram a step: base64 of
# "rpc.latency|ST[endpoint:/api/v1/query]".
hist="$OUT/8d2e4f60-1a3b-4c5d-9e7f-0a1b2c3d4e5f/cnBjLmxhdGVuY3l8U1RbZW5kcG9pbnQ6L2FwaS92MS9xdWVyeV0=.3600.hist"
echo
echo "== $hist"
"$mirvel" hist stats "$hist"
"$mirvel" hist dump "$hist" | sed -n 1,12p
