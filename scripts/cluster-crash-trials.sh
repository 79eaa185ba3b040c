#!/usr/bin/env bash
# Kill -9 trials of replication: in each trial a three-node cluster (two
# copies) takes LINES lines while node 2 is down, so the others journal its
# share; node 2 returns and, while they send it their backlog, the senders
# are killed and restarted KILLS times at random moments. After every
# backlog is 0 and a clean stop, each metric's rollup file must be on exactly
# two nodes and equal to `mirvel ingest` of all lines. Exit 1 at the first
# trial that fails (its files are kept).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build}
TRIALS=${TRIALS:-5}
LINES=${LINES:-200000}
KILLS=${KILLS:-6}
METRICS=${METRICS:-2000}
cmake --build "$BUILD" --target mirvel_tool >/dev/null
mirvel=$PWD/$BUILD/tools/mirvel/mirvel
top=$(mktemp -d "${TMPDIR:-/tmp}/mirvel-cluster-crash-XXXXXX")
work=$top
source scripts/cluster-lib.sh
trap 'stop_all' EXIT

awk -v n="$LINES" -v metrics="$METRICS" 'BEGIN {
  for (i = 0; i < n; i++) {
    s = int(i / metrics); m = i % metrics
    printf "M\tsrc\t%d\taaaaaaaa-0000-4000-8000-%012d\tcrash.m%d\tn\t%.2f\n", 1700000000 + 10 * s, m % 31, m, (m * 7 + s * 3) % 100 / 4.0
  }
}' > "$top/lines.txt"
"$mirvel" ingest --out "$top/ref" "$top/lines.txt" >/dev/null

for trial in $(seq "$TRIALS"); do
  work=$top/trial$trial
  mkdir -p "$work"
  pids=(0 0 0 0)
  cluster_setup 3 2 '  <replication jobs="4" messages="20" backoff_ms="20" max_backoff_ms="200"/>
  <journal segment_bytes="262144"/>
'
  for i in 0 1 2; do start "$i"; done
  for i in 0 1 2; do wait_ready "$i"; done
  kill9 2
  "$mirvel" put --boot "$(url 0),$(url 1)" "$top/lines.txt" --batch-bytes 65536 >/dev/null
  start 2
  wait_ready 2
  for k in $(seq "$KILLS"); do
    sleep "0.$((RANDOM % 300 + 10))"
    victim=$((RANDOM % 2))
    kill9 "$victim"
    start "$victim"
    wait_ready "$victim"
  done
  wait_backlog_zero || { echo "trial $trial: backlog did not drain"; exit 1; }
  stop_all
  if python3 - "$top/ref" "$work" <<'PY'
import os, sys
ref, work = sys.argv[1], sys.argv[2]
bad = 0
held = {}
for i in range(3):
    root = os.path.join(work, f"node{i}", "nnt")
    for d, _, fs in os.walk(root):
        for f in fs:
            held.setdefault(os.path.relpath(os.path.join(d, f), root), []).append(i)
want = {}
for d, _, fs in os.walk(ref):
    for f in fs:
        rel = os.path.relpath(os.path.join(d, f), ref)
        want[rel] = open(os.path.join(d, f), "rb").read()
for rel, data in want.items():
    nodes = held.get(rel, [])
    same = [i for i in nodes if open(os.path.join(work, f"node{i}", "nnt", rel), "rb").read() == data]
    if len(nodes) != 2 or len(same) != 2:
        bad += 1
        if bad <= 5: print(f"  {rel}: on nodes {nodes}, equal on {same}")
extra = [r for r in held if r not in want]
print(f"  {len(want)} metrics, {bad} wrong, {len(extra)} extra files")
sys.exit(1 if bad or extra else 0)
PY
  then
    echo "trial $trial: ok"
    rm -rf "$work"
  else
    echo "trial $trial: FAILED, files in $work"
    exit 1
  fi
done
rm -rf "$top"
echo "$TRIALS trials passed"
