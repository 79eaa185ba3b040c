#!/usr/bin/env bash
# Kills `mirvel ingest` with SIGKILL at its Nth write or pwrite (N = 1..TRIALS),
# runs it again into the same directory, and compares every rollup file with
# a clean run: a re-run must always complete and give byte-identical files.
#   scripts/ingest-crash-trials.sh [BUILD_DIR] [TRIALS] [JOURNAL]
set -u
build=${1:-build}
trials=${2:-40}
journal=${3:-examples/journal.txt}
mirvel=$build/tools/mirvel/mirvel
command -v strace >/dev/null || { echo "strace is needed" >&2; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$mirvel" ingest --threads 1 --out "$work/clean" "$journal" >/dev/null 2>&1
failed=0
for call in write pwrite64; do
  for n in $(seq 1 "$trials"); do
    out="$work/$call-$n"
    # In the background, so the shell does not announce each killed run.
    strace -f -qq -o /dev/null -e trace="$call" -e inject="$call:signal=SIGKILL:when=$n" \
      "$mirvel" ingest --threads 1 --out "$out" "$journal" >/dev/null 2>&1 &
    wait $! 2>/dev/null
    if ! "$mirvel" ingest --threads 1 --out "$out" "$journal" >/dev/null 2>"$work/err"; then
      echo "kill at $call $n: the re-run failed: $(head -1 "$work/err")"
      failed=$((failed + 1))
      continue
    fi
    if ! diff -r -q -x '*.rewind' "$work/clean" "$out" >/dev/null; then
      echo "kill at $call $n: files differ from a clean run"
      failed=$((failed + 1))
    fi
  done
done
echo "$((2 * trials)) kill points, $failed failed"
[ "$failed" -eq 0 ]
