#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzz build for SECONDS each, from its
# corpus, as many at a time as there are CPUs.
#   scripts/fuzz.sh BUILD_DIR [SECONDS] [TARGET...]
# The fuzz build (clang):
#   CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DMIRVEL_FUZZ=ON \
#     -DMIRVEL_SANITIZE=address,undefined -DMIRVEL_BENCH=OFF
#   cmake --build build-fuzz --target fuzz_targets
# .ci/run runs each target for 30 s; longer runs: scripts/fuzz.sh build-fuzz 3600.
# The corpus in the source tree is only read: new inputs go to
# BUILD_DIR/fuzz-runs/NAME/new/, crashes to BUILD_DIR/fuzz-runs/NAME/crash-*,
# each run's output to BUILD_DIR/fuzz-runs/NAME.log.
set -euo pipefail
build=${1:?usage: scripts/fuzz.sh BUILD_DIR [SECONDS] [TARGET...]}
seconds=${2:-30}
shift $(( $# >= 2 ? 2 : 1 ))
list=$build/fuzz/targets.txt
[ -s "$list" ] || { echo "fuzz.sh: no fuzz targets listed in $list (configure with -DMIRVEL_FUZZ=ON and clang)" >&2; exit 2; }
runs=$build/fuzz-runs
mkdir -p "$runs"

run_one() {  # NAME BINARY CORPUS
  local name=$1 bin=$2 corpus=$3 dir=$runs/$1
  rm -rf "$dir" && mkdir -p "$dir/new"
  [ -d "$corpus" ] || corpus=""
  if "$bin" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 \
       -artifact_prefix="$dir/" "$dir/new" $corpus >"$runs/$name.log" 2>&1; then
    echo "fuzz $name: ok ($(grep -o 'stat::number_of_executed_units: *[0-9]*' "$runs/$name.log" | grep -o '[0-9]*$') runs)"
  else
    echo "fuzz $name: FAILED (see $runs/$name.log)"
    tail -n 30 "$runs/$name.log" | sed "s/^/  $name: /"
    return 1
  fi
}
export -f run_one
export runs seconds

want=" $* "
status=0
while read -r name bin corpus; do
  [ $# -eq 0 ] || [[ "$want" == *" $name "* ]] || continue
  [ -x "$bin" ] || { echo "fuzz $name: $bin not built" >&2; status=1; continue; }
  printf '%s\0%s\0%s\0' "$name" "$bin" "$corpus"
done <"$list" | xargs -0 -n 3 -P "$(nproc)" bash -c 'run_one "$@"' _ || status=1
exit $status
