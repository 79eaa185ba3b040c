#!/usr/bin/env bash
# Whole-cluster throughput, measured once on this machine:
#  1. `mirvel put` of LINES lines (default 1 000 000, 10 000 metrics) into a
#     three-node cluster with two copies on 127.0.0.1, against `mirvel ingest`
#     of the same lines on one machine, in the same run: lines per second and
#     the ratio (put alone, and put until every journal backlog is 0);
#  2. the time until every backlog is 0 after a node returns from an outage
#     during which OUTAGE lines (default 100 000) were put.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build}
LINES=${LINES:-1000000}
OUTAGE=${OUTAGE:-100000}
METRICS=${METRICS:-10000}
cmake --build "$BUILD" --target mirvel_tool >/dev/null
mirvel=$PWD/$BUILD/tools/mirvel/mirvel
work=$(mktemp -d "${TMPDIR:-/tmp}/mirvel-cluster-bench-XXXXXX")
source scripts/cluster-lib.sh
trap 'stop_all; rm -rf "$work"' EXIT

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
gen 0 "$steps" > "$work/lines.txt"
gen "$steps" $(( (OUTAGE + METRICS - 1) / METRICS )) > "$work/outage.txt"
n=$(wc -l < "$work/lines.txt")
no=$(wc -l < "$work/outage.txt")

cluster_setup 3 2 '  <rollup flush_ms="1000"/>
'
for i in 0 1 2; do start "$i"; done
for i in 0 1 2; do wait_ready "$i"; done
boot="$(url 0),$(url 1),$(url 2)"

t0=$(now)
"$mirvel" put --boot "$boot" "$work/lines.txt" >/dev/null
t1=$(now)
wait_backlog_zero
t2=$(now)
"$mirvel" ingest --out "$work/ingest" "$work/lines.txt" >/dev/null
t3=$(now)

kill9 2
"$mirvel" put --boot "$boot" "$work/outage.txt" >/dev/null
b=$(backlog 0 1)
t4=$(now)
start 2
wait_ready 2
t5=$(now)
wait_backlog_zero
t6=$(now)

python3 - "$n" "$t0" "$t1" "$t2" "$t3" "$no" "$b" "$t4" "$t5" "$t6" <<'PY'
import sys
n, t0, t1, t2, t3, no, b, t4, t5, t6 = (float(x) for x in sys.argv[1:])
put, drained, ingest = t1 - t0, t2 - t0, t3 - t2
print(f"lines                    {n:.0f}")
print(f"mirvel put               {put:.2f} s  {n / put:,.0f} lines/s")
print(f"put until backlog 0      {drained:.2f} s  {n / drained:,.0f} lines/s")
print(f"mirvel ingest (1 node)   {ingest:.2f} s  {n / ingest:,.0f} lines/s")
print(f"ratio put / ingest       {ingest / put:.2f}   (until backlog 0: {ingest / drained:.2f})")
print(f"outage                   {no:.0f} lines put while node 2 was down, backlog {b:.0f} messages")
print(f"restart until ready      {t5 - t4:.2f} s")
print(f"ready until backlog 0    {t6 - t5:.2f} s  (restart until backlog 0: {t6 - t4:.2f} s)")
PY
