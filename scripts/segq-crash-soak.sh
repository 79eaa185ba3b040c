#!/usr/bin/env bash
# Long crash soak of the journal queue: many more SIGKILL trials than the
# ctest run. Usage: scripts/segq-crash-soak.sh [TRIALS] [BUILD_DIR]
set -euo pipefail
trials=${1:-2000}
build=${2:-build}
here=$(cd "$(dirname "$0")/.." && pwd)
bin="$here/$build/tests/segq_crash_test"
[ -x "$bin" ] || { echo "build $bin first (cmake --build $build --target segq_crash_test)" >&2; exit 2; }
seed=${SEGQ_CRASH_SEED:-$(od -An -N4 -tu4 /dev/urandom | tr -d ' ')}
echo "segq crash soak: $trials trials, seed $seed"
SEGQ_CRASH_TRIALS=$trials SEGQ_CRASH_SEED=$seed "$bin"
