# Shell pieces shared by the cluster scripts: a cluster of `mirvel node`
# processes on 127.0.0.1, free ports, and every process stopped on exit.
# Source it after setting $mirvel and $work.

ids=(11111111-1111-4111-8111-111111111111 22222222-2222-4222-8222-222222222222
     33333333-3333-4333-8333-333333333333 44444444-4444-4444-8444-444444444444)
pids=(0 0 0 0)
ports=()

stop_all() {
  for p in "${pids[@]}"; do
    if [ "$p" != 0 ] && kill -0 "$p" 2>/dev/null; then kill -TERM "$p" 2>/dev/null || true; fi
  done
  for p in "${pids[@]}"; do
    if [ "$p" != 0 ]; then
      for _ in $(seq 300); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
      kill -KILL "$p" 2>/dev/null || true
    fi
  done
}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# cluster_setup NODES COPIES [EXTRA-XML]: topology and configurations under $work.
cluster_setup() {
  local n=$1 copies=$2 extra=${3:-}
  nodes=$n
  for ((i = 0; i < n; i++)); do ports[$i]=$(free_port); done
  {
    echo "<nodes write_copies=\"$copies\">"
    for ((i = 0; i < n; i++)); do
      echo "  <node id=\"${ids[$i]}\" address=\"127.0.0.1\" port=\"${ports[$i]}\" apiport=\"${ports[$i]}\" weight=\"32\"/>"
    done
    echo '</nodes>'
  } > "$work/topology.xml"
  sig=$("$mirvel" topo show "$work/topology.xml" --json | python3 -c 'import json,sys; print(json.load(sys.stdin)["signature"])')
  mkdir -p "$work/topologies"
  cp "$work/topology.xml" "$work/topologies/$sig"
  for ((i = 0; i < n; i++)); do
    cat > "$work/node$i.conf" <<CONF
<mirvel>
  <node id="${ids[$i]}" address="127.0.0.1" apiport="${ports[$i]}" datadir="$work/node$i"/>
  <topology path="$work/topologies" active="$sig"/>
  <proxy dir="$work/node$i/proxy"/>
  <replication jobs="4" messages="1000"/>
$extra</mirvel>
CONF
  done
}

start() { "$mirvel" node --config "$work/node$1.conf" 2>>"$work/node$1.log" & pids[$1]=$!; }
url() { echo "http://127.0.0.1:${ports[$1]}"; }
kill9() { kill -KILL "${pids[$1]}"; wait "${pids[$1]}" 2>/dev/null || true; pids[$1]=0; }
wait_ready() {
  for _ in $(seq 600); do
    curl -sf "$(url "$1")/state" >/dev/null && return 0
    sleep 0.05
  done
  echo "node $1 did not start:"; cat "$work/node$1.log"; exit 1
}
# backlog NODE...: the sum of their journal backlogs (messages).
backlog() {
  local sum=0 n
  for i in "$@"; do
    n=$( { curl -sf "$(url "$i")/metrics" || true; } | awk '/^mirvel_journal_backlog_messages/ {s += $2} END {print s + 0}')
    sum=$((sum + n))
  done
  echo "$sum"
}
all_nodes() { seq 0 $((nodes - 1)); }
wait_backlog_zero() {
  for _ in $(seq 6000); do [ "$(backlog $(all_nodes))" = 0 ] && return 0; sleep 0.05; done
  return 1
}
now() { date +%s.%N; }
