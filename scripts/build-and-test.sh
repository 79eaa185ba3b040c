#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the whole test suite.
#   scripts/build-and-test.sh [BUILD_DIR] [extra cmake args...]
# Warnings are not errors unless asked (-DMIRVEL_WERROR=ON); the setting is
# given on every run, so an earlier run's cache never decides it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
dir=${1:-build}
shift || true
jobs=$(nproc)
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMIRVEL_WERROR=OFF "${launcher[@]}" "$@"
cmake --build "$dir" -j "$jobs"
ctest --test-dir "$dir" -j "$jobs" --output-on-failure ${CTEST_ARGS:-}
