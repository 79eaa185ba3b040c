#!/usr/bin/env bash
# A three-node cluster on 127.0.0.1 with two copies of every metric: builds
# the tool, starts the nodes on free ports, puts the example journal, kills
# one node, puts more, restarts it, waits until every journal backlog is 0
# and reads one metric through each node. Everything is stopped at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
BUILD=${BUILD:-build}
# A build directory that exists keeps its settings.
[ -f "$BUILD/CMakeCache.txt" ] || cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" -j "$(nproc)" --target mirvel_tool
mirvel=$PWD/$BUILD/tools/mirvel/mirvel
work=$(mktemp -d "${TMPDIR:-/tmp}/mirvel-cluster-demo-XXXXXX")
source scripts/cluster-lib.sh
trap 'stop_all; echo "files kept in $work"' EXIT
cluster_setup 3 2

echo "== topology $sig, nodes on ports ${ports[*]}"
for i in 0 1 2; do start $i; done
for i in 0 1 2; do wait_ready $i; done
boot="$(url 0),$(url 1)"

echo "== put examples/journal.txt"
"$mirvel" put --boot "$boot" examples/journal.txt

echo "== node 2 killed (SIGKILL); put the next hour"
kill9 2
awk -F'\t' 'BEGIN {OFS="\t"} {split($3, t, "."); $3 = (t[1] + 3600) (t[2] == "" ? "" : "." t[2]); print}' \
  examples/journal.txt > "$work/later.txt"
"$mirvel" put --boot "$boot" "$work/later.txt"
echo "backlog for node 2 on nodes 0 and 1: $(backlog 0 1) messages"

echo "== node 2 restarted"
start 2
wait_ready 2
wait_backlog_zero
echo "backlog on every node: $(backlog 0 1 2)"

uuid=3f1c2a7e-9b4d-4c61-8e2f-5a6b7c8d9e01
echo "== owners of $uuid cpu.user"
"$mirvel" topo place "$work/topology.xml" "$uuid" cpu.user
for i in 0 1 2; do
  echo "== cpu.user read through node $i (first 3 datums)"
  "$mirvel" get --boot "$(url $i)" "$uuid" cpu.user > "$work/read$i.json"
  head -4 "$work/read$i.json"
done
echo "== status page of node 0: $(url 0)/ ; metrics: $(url 0)/metrics"
curl -sf "$(url 0)/metrics" | grep -v '^#'
