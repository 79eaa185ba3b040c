#!/usr/bin/env bash
# Whole-cluster throughput on this machine, in ROUNDS interleaved rounds
# (the median of each, and the best, as the machine may be shared):
#  1. `mirvel put` of LINES lines (default 1 000 000 over 10 000 metrics) into
#     a fresh three-node cluster with two copies on 127.0.0.1, against
#     `mirvel ingest` of the same lines on one machine (its default threads,
#     and --threads 1): lines per second and the ratios, for put alone and
#     for put until every journal backlog is 0;
#  2. in the last round, the time until every backlog is 0 after a node
#     returns from an outage during which OUTAGE lines (default 100 000)
#     were put.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build}
LINES=${LINES:-1000000}
OUTAGE=${OUTAGE:-100000}
METRICS=${METRICS:-10000}
ROUNDS=${ROUNDS:-5}
cmake --build "$BUILD" --target mirvel_tool >/dev/null
mirvel=$PWD/$BUILD/tools/mirvel/mirvel
top=$(mktemp -d "${TMPDIR:-/tmp}/mirvel-cluster-bench-XXXXXX")
work=$top
source scripts/cluster-lib.sh
trap 'stop_all; rm -rf "$top"' EXIT

# Samples every 10 s, metric after metric within each time step.
gen() {  # gen FIRST_STEP STEPS
  awk -v first="$1" -v steps="$2" -v metrics="$METRICS" 'BEGIN {
    for (s = first; s < first + steps; s++)
      for (m = 0; m < metrics; m++)
        printf "M\tsrc\t%d.%03d\taaaaaaaa-0000-4000-8000-%012d\tbench.m%d|ST[host:h%d]\tn\t%.3f\n",
          1700000000 + 10 * s, m % 1000, m % 97, m, m % 50, (m * 31 + s * 7) % 1000 / 10.0
  }'
}
steps=$(( (LINES + METRICS - 1) / METRICS ))
gen 0 "$steps" > "$top/lines.txt"
gen "$steps" $(( (OUTAGE + METRICS - 1) / METRICS )) > "$top/outage.txt"
n=$(wc -l < "$top/lines.txt")
no=$(wc -l < "$top/outage.txt")

results=()
for round in $(seq "$ROUNDS"); do
  work=$top/round$round
  mkdir -p "$work"
  pids=(0 0 0 0)
  cluster_setup 3 2
  for i in 0 1 2; do start "$i"; done
  for i in 0 1 2; do wait_ready "$i"; done
  boot="$(url 0),$(url 1),$(url 2)"
  t0=$(now)
  "$mirvel" put --boot "$boot" "$top/lines.txt" >/dev/null
  t1=$(now)
  wait_backlog_zero
  t2=$(now)
  "$mirvel" ingest --out "$work/ingest" "$top/lines.txt" >/dev/null
  t3=$(now)
  rm -rf "$work/ingest"
  "$mirvel" ingest --threads 1 --out "$work/ingest" "$top/lines.txt" >/dev/null
  t4=$(now)
  results+=("$t0 $t1 $t2 $t3 $t4")
  if [ "$round" = "$ROUNDS" ]; then
    kill9 2
    "$mirvel" put --boot "$boot" "$top/outage.txt" >/dev/null
    b=$(backlog 0 1)
    o0=$(now)
    start 2
    wait_ready 2
    o1=$(now)
    wait_backlog_zero
    o2=$(now)
  fi
  stop_all
  rm -rf "$work"
done

python3 - "$n" "$no" "$b" "$o0" "$o1" "$o2" "${results[@]}" <<'PY'
import sys
n, no, b, o0, o1, o2 = (float(x) for x in sys.argv[1:7])
rounds = [[float(x) for x in r.split()] for r in sys.argv[7:]]
def med(v):
    v = sorted(v)
    return v[len(v) // 2] if len(v) % 2 else (v[len(v) // 2 - 1] + v[len(v) // 2]) / 2
print(f"lines                      {n:.0f}, {len(rounds)} rounds: median (best)")
for pick in (med, min):
    put = pick([r[1] - r[0] for r in rounds])
    drained = pick([r[2] - r[0] for r in rounds])
    ingest = pick([r[3] - r[2] for r in rounds])
    ingest1 = pick([r[4] - r[3] for r in rounds])
    print(f"-- {'median' if pick is med else 'best'}")
    print(f"mirvel put                 {put:.2f} s  {n / put:,.0f} lines/s")
    print(f"put until backlog 0        {drained:.2f} s  {n / drained:,.0f} lines/s")
    print(f"mirvel ingest              {ingest:.2f} s  {n / ingest:,.0f} lines/s")
    print(f"mirvel ingest --threads 1  {ingest1:.2f} s  {n / ingest1:,.0f} lines/s")
    print(f"ratio put / ingest         {ingest / put:.2f}  (until backlog 0: {ingest / drained:.2f})")
    print(f"ratio put / ingest -t 1    {ingest1 / put:.2f}  (until backlog 0: {ingest1 / drained:.2f})")
    r = [(r[3] - r[2]) / (r[1] - r[0]) for r in rounds]
    if pick is med:
        print(f"ratio per round            {' '.join(f'{x:.2f}' for x in r)}")
print(f"outage                     {no:.0f} lines put while node 2 was down, backlog {b:.0f} messages")
print(f"restart until ready        {o1 - o0:.2f} s  (rollups rebuilt from the write-ahead log)")
print(f"ready until backlog 0      {o2 - o1:.2f} s  (restart until backlog 0: {o2 - o0:.2f} s)")
PY
