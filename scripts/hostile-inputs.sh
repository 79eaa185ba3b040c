#!/usr/bin/env bash
# Runs every mirvel command as a hostile user would: missing and bad
# arguments, unusable files, truncated and bit-flipped files of each format,
# and cluster commands against bad URLs and a loopback peer that answers
# garbage. Reports each run that ends by a signal, hangs, prints a sanitizer
# report, exits 0 where it must fail, or reports an error in a form other
# than one line "mirvel: ...".
#
#   scripts/hostile-inputs.sh BUILD_DIR [--quick]
#
# --quick runs fewer mutants of each file (for the ctest test). Exit status 0
# when nothing was found, 1 otherwise; the findings are listed.
set -uo pipefail

build=${1:?usage: hostile-inputs.sh BUILD_DIR [--quick]}
quick=${2:-}
src=$(cd "$(dirname "$0")/.." && pwd)
M=$(cd "$build" && pwd)/tools/mirvel/mirvel
[[ -x $M ]] || { echo "no tool at $M" >&2; exit 2; }
command -v python3 >/dev/null || { echo "python3 is needed: skipped" >&2; exit 77; }

work=$(mktemp -d "${TMPDIR:-/tmp}/mirvel-hostile.XXXXXX")
peer_pid=
node_pid=
cleanup() {
  [[ -n $peer_pid ]] && kill "$peer_pid" 2>/dev/null && wait "$peer_pid" 2>/dev/null
  [[ -n $node_pid ]] && kill -KILL "$node_pid" 2>/dev/null && wait "$node_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work" || exit 2

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
limit=${HOSTILE_TIMEOUT:-20}
jobs=${HOSTILE_JOBS:-4}
runs=0
pids=()
mkdir found

# check EXPECT ARGS...: EXPECT is "fail" (must exit non-zero with one line
# "mirvel: ..."), "usage" (exit 2), or "any" (must only end normally). Runs
# in the background, at most $jobs at a time; a finding goes to found/N.
check() {
  runs=$((runs + 1))
  while (($(jobs -rp | wc -l) >= jobs)); do wait -n; done
  run_one "$runs" "$@" &
  pids+=($!)
}
wait_checks() {
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  pids=()
}
# check_then EXPECT ARGS... -- EXPECT ARGS...: two runs, the second after the first.
check_then() {
  local first=() n
  while [[ $1 != -- ]]; do first+=("$1"); shift; done
  shift
  runs=$((runs + 2))
  n=$runs
  while (($(jobs -rp | wc -l) >= jobs)); do wait -n; done
  { run_one $((n - 1)) "${first[@]}"; run_one "$n" "$@"; } &
  pids+=($!)
}
run_one() {
  local n=$1 expect=$2
  shift 2
  local out=found/$n.out err=found/$n.err
  timeout -k 2 "$limit" "$M" "$@" </dev/null >"$out" 2>"$err"
  local rc=$?
  local what=
  if grep -qE 'AddressSanitizer|LeakSanitizer|runtime error:|UndefinedBehaviorSanitizer' "$err"; then
    what="sanitizer report: $(grep -m1 -E 'Sanitizer|runtime error' "$err")"
  elif ((rc == 124 || rc == 137)); then
    what="hangs (no end within ${limit} s)"
  elif ((rc > 128)); then
    what="killed by signal $((rc - 128))"
  elif [[ $expect == fail ]] && ((rc == 0)); then
    what="exits 0"
  elif [[ $expect == fail ]] && ((rc != 1)); then
    what="exit status $rc"
  elif [[ $expect == fail ]] && [[ $(wc -l <"$err") != 1 ]]; then
    what="error in $(wc -l <"$err") lines: $(head -c 300 "$err" | tr '\n' '|')"
  elif [[ $expect == fail ]] && ! grep -q '^mirvel: ' "$err"; then
    what="error not in the form 'mirvel: ...': $(head -c 200 "$err")"
  elif [[ $expect == usage ]] && ((rc != 2)); then
    what="usage error exits $rc"
  fi
  if [[ -n $what ]]; then
    local line="mirvel"
    for a in "$@"; do line+=" ${a:0:80}"; done
    echo "$line: $what" >"found/$n"
  fi
  rm -f "$out" "$err"
}

# --- fixtures, made by the tool itself
uuid=3f1c2a7e-9b4d-4c61-8e2f-5a6b7c8d9e01
cp "$src/examples/codec/points.csv" "$src/examples/art/names.txt" "$src/examples/topologies/three-node.xml" .
head -n 3000 "$src/examples/journal.txt" >journal.txt
head -n 600 "$src/examples/journal-bundled.txt" >bundled.txt
"$M" codec pack points.csv points.cfssz >/dev/null 2>&1
"$M" art build names.txt names.art >/dev/null 2>&1
"$M" ingest --out ingest journal.txt >/dev/null 2>&1
"$M" journal append jdir journal.txt >/dev/null 2>&1
"$M" journal add jdir reader >/dev/null 2>&1
nnt=$(find ingest -name '*.60.nnt' | sort | head -n 1)
hist=$(find ingest -name '*.hist' | sort | head -n 1)
for f in points.cfssz names.art "$nnt" "$hist" jdir/00000000; do
  [[ -s $f ]] || { echo "fixture $f was not made" >&2; exit 2; }
done
cp "$nnt" good.nnt
cp "$hist" good.hist
cp jdir/00000000 good.seg
cp jdir/00000000.idx good.idx
head -c 4096 /dev/urandom >random.bin
: >empty
mkdir adir
# Sparse: reading it costs time, not disk.
printf 'x' >huge && truncate -s "$([[ $quick == --quick ]] && echo 16M || echo 2G)" huge

# mutate FILE N: mutants of FILE under mut/<base>.*: cut at several lengths,
# N single-bit flips spread over the file, and garbage around it.
mutate() {
  python3 - "$1" "$2" "$quick" <<'EOF'
import os, random, sys
path, n, quick = sys.argv[1], int(sys.argv[2]), sys.argv[3] == '--quick'
data = open(path, 'rb').read()
base = os.path.join('mut', os.path.basename(path))
os.makedirs('mut', exist_ok=True)
rng = random.Random(len(data))
out = {}
cuts = {1, 16, 17, 33, len(data) // 2, len(data) - 1}
if not quick: cuts |= {2, 4, 7, 8, 15, 31, 32, 63, 64, 65}
for cut in sorted(cuts):
    if 0 < cut < len(data): out['cut%d' % cut] = data[:cut]
for i in range(n):
    at = min(len(data) - 1, i * len(data) // n + rng.randrange(max(1, len(data) // n)))
    b = bytearray(data); b[at] ^= 1 << rng.randrange(8)
    out['flip%d' % at] = bytes(b)
out['ones'] = bytes(b | 0xff for b in data[:64]) + data[64:]
out['tail'] = data + os.urandom(37)
out['double'] = data + data
for k, v in out.items(): open('%s.%s' % (base, k), 'wb').write(v)
EOF
}
flips=$([[ $quick == --quick ]] && echo 5 || echo 40)
for f in good.nnt good.hist points.cfssz names.art three-node.xml good.seg good.idx; do mutate "$f" "$flips"; done
mutate journal.txt "$flips"

# --- argument handling of every command and verb
check usage
check usage no-such-command
for cmd in $("$M" --help | sed -n '/^commands:/,/^$/p' | awk 'NR > 1 && NF {print $1}'); do
  check any "$cmd" --no-such-option
  if [[ $cmd != hash && $cmd != node ]]; then check usage "$cmd"; fi
  for verb in $("$M" "$cmd" --help | sed -n '/^verbs:/,/^$/p' | awk 'NR > 1 && NF {print $1}'); do
    check any "$cmd" "$verb" --no-such-option
    check any "$cmd" "$verb"
  done
done
# Numbers out of range, negative, not numbers, too long for 64 bits, empty.
huge=99999999999999999999
for n in -1 x 1e3 $huge ''; do
  check usage nnt dump "$nnt" --from "$n"
  check usage get --boot http://127.0.0.1:1 "$uuid" cpu --from "$n"
done
for n in -1 0 x 1e3 $huge ''; do
  check usage topo balance three-node.xml --keys "$n"
  check usage ingest --period "$n" --out o journal.txt
  check usage ingest --hist-window "$n" --out o journal.txt
  check usage put --boot http://127.0.0.1:1 journal.txt --batch-bytes "$n"
  check usage put --boot http://127.0.0.1:1 journal.txt --block-bytes "$n"
done
for n in -1 0 x 257 $huge ''; do
  check usage ingest --threads "$n" --out o journal.txt
  check usage put --boot http://127.0.0.1:1 journal.txt --threads "$n"
done
for n in -1 x 11 $huge ''; do
  check usage topo place three-node.xml "$uuid" cpu --count "$n"
  check usage cluster find --boot http://127.0.0.1:1 "$uuid" cpu --count "$n"
done
for n in -1 x 65536 $huge ''; do check usage art find --version "$n" names.art cpu; done
for n in -1 x $huge ''; do check usage journal read jdir reader --max "$n"; done
check fail locator not-a-uuid cpu
check fail locator --b64 "$uuid" '!!!'
check usage topo place three-node.xml not-a-uuid cpu
check any locator "$uuid" "$(printf 'a|ST[\001:\377,:,]')"
check any hash "$(head -c 2000 random.bin | tr -d '\0')"

# --- files that cannot be used as inputs
for bad in /nonexistent adir empty random.bin /dev/null /dev/zero huge; do
  check fail nnt info "$bad"
  check fail nnt dump "$bad"
  check fail nnt verify "$bad"
  check fail topo show "$bad"
  check fail topo diff three-node.xml "$bad"
  check fail codec unpack "$bad"
  check fail art ls "$bad"
  check fail art stats "$bad"
  check fail art find "$bad" cpu
  [[ $bad == adir ]] || check fail journal stat "$bad"
  [[ $bad == empty ]] && continue # an empty series, name list or CSV is valid
  check fail hist dump "$bad"
  check fail hist verify "$bad"
  check fail hist stats "$bad"
  [[ $bad == /dev/null ]] && continue
  check fail art build "$bad" "out.$runs.art"
  check fail codec pack "$bad" "out.$runs.cfssz"
done
check fail ingest --out ing2 /nonexistent
check fail ingest --out ing2 adir
check fail ingest --out random.bin journal.txt
check fail ingest --out /dev/null journal.txt
check fail journal append random.bin journal.txt
check fail journal append jdir2 /nonexistent
check fail journal append jdir2 adir

# Outputs that must not be replaced: only regular files are.
mkfifo fifo
check fail codec pack --force points.csv adir
check fail codec pack --force points.csv fifo
check fail art build --force names.txt fifo
check fail codec pack points.csv names.art
check fail codec pack points.csv /nonexistent/dir/out
wait_checks
[[ -p fifo && -d adir ]] || echo "a --force output replaced a FIFO or a directory" >found/0a

# --- damaged files of each format
for f in mut/good.nnt.*; do
  check any nnt info "$f"
  check any nnt dump --json "$f"
  check any nnt verify "$f"
done
for f in mut/good.hist.*; do
  check any hist dump --json "$f"
  check any hist verify "$f"
  check any hist stats "$f"
done
for f in mut/points.cfssz.*; do check any codec unpack "$f"; done
for f in mut/names.art.*; do
  check any art ls "$f"
  check any art stats "$f"
  check any art find "$f" cpu.user
done
for f in mut/three-node.xml.*; do
  check any topo show "$f"
  check any topo place "$f" "$uuid" cpu
  check any topo diff --keys 1000 three-node.xml "$f"
done
for f in mut/journal.txt.*; do
  check any ingest --out "ing.$(basename "$f")" "$f"
  check any ingest --bundled --out "ingb.$(basename "$f")" "$f"
done
check any ingest --bundled --out ing3 journal.txt
check any ingest --out ing4 bundled.txt
check any art build random.bin r.art
check any codec pack random.bin r.cfssz
# A damaged segment or index: read-only verbs on one copy; repair, then a
# read of what repair left, on another.
i=0
for f in mut/good.seg.* mut/good.idx.*; do
  d=seg$((i++))
  cp -r jdir "$d"
  case $f in *.idx.*) cp "$f" "$d/00000000.idx" ;; *) cp "$f" "$d/00000000" ;; esac
  cp -r "$d" "$d.r"
  check any journal stat "$d"
  check any journal verify "$d"
  check any journal subscribers "$d"
  check any journal read "$d" reader --max 5
  check_then any journal repair "$d.r" -- any journal read "$d.r" reader
done
for line in "" "H" $'H\t' 'H1[1.0]=2' "$(printf 'H\tsrc\t1700000000\t%s\tlat\tAAAA' "$uuid")" \
  "$(printf 'H\tsrc\t1700000000\t%s\tlat\t%s' "$uuid" "$(head -c 3000 random.bin | base64 -w0)")" \
  "$(printf 'H\tsrc\t1e400\t%s\tlat\tH[1.0e308]=99999999999999999999' "$uuid")"; do
  check any hist decode "$line"
  check any hist decode "$line" --bundled
done

# --- node configurations that cannot run
printf '<mirvel><node id="x" address="127.0.0.1" apiport="0" datadir="d"/></mirvel>' >bad1.conf
printf '<mirvel><node/><topology path="/nonexistent" active="zz"/></mirvel>' >bad2.conf
printf '<mirvel><node id="%s" address="127.0.0.1" apiport="99999" datadir="%s/n"/><topology path="%s" active="00"/></mirvel>' \
  "$uuid" "$work" "$work/topos" >bad3.conf
for conf in /nonexistent adir empty random.bin bad1.conf bad2.conf bad3.conf three-node.xml; do check fail node --config "$conf"; done

# --- cluster commands against bad URLs and a peer that answers garbage
cat >peer.py <<'EOF'
import http.server, os, socketserver, sys, threading
modes = sys.argv[1:]
bodies = {
    'notjson': b'{"current": ', 'html': b'<html>hi</html>', 'binary': bytes(range(256)) * 8,
    'huge': b'{"current": "' + b'a' * 3000000 + b'"}', 'types': b'{"current": 5, "nodes": "x"}',
    'empty': b'', 'deep': b'[' * 100000, 'nul': b'{"current": "ab\x00cd"}',
    'badsig': b'{"current": "../../etc/passwd"}', 'status500': b'{"error": "boom"}',
    'badtopo': b'{"current": "0000000000000000000000000000000000000000000000000000000000000000"}',
}
class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a): pass
    def answer(self):
        mode = self.server.mode
        n = int(self.headers.get('Content-Length') or 0)
        if n: self.rfile.read(n)
        if mode == 'close':
            self.close_connection = True; return
        if mode == 'rawjunk':
            self.wfile.write(bytes(range(256))); self.close_connection = True; return
        body = bodies[mode]
        self.send_response(500 if mode == 'status500' else 200)
        self.send_header('Content-Type', 'application/json')
        self.send_header('Content-Length', '99999' if mode == 'shortbody' else str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    do_GET = do_PUT = do_POST = answer
class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
for m in modes:
    s = Server(('127.0.0.1', 0), Handler)
    s.mode = m
    bodies.setdefault('shortbody', b'{}')
    threading.Thread(target=s.serve_forever, daemon=True).start()
    print(m, s.server_address[1], flush=True)
threading.Event().wait()
EOF
modes="close rawjunk notjson html binary huge types empty deep nul badsig status500 badtopo shortbody"
python3 peer.py $modes >peers.txt 2>/dev/null &
peer_pid=$!
for _ in $(seq 100); do [[ $(wc -l <peers.txt) -ge $(wc -w <<<"$modes") ]] && break; sleep 0.1; done
urls=(http://127.0.0.1:1 "ht!tp://x" "http://[::1" "file:///etc/passwd" "http://127.0.0.1:99999")
badtopo=
while read -r mode port; do
  urls+=("http://127.0.0.1:$port")
  [[ $mode == badtopo ]] && badtopo=http://127.0.0.1:$port
done <peers.txt
check fail cluster state ""
check usage put --boot "" journal.txt
check usage get --boot "" "$uuid" cpu
for url in "${urls[@]}"; do
  # A well-formed signature of no topology is a state like any other.
  check "$([[ $url == "$badtopo" ]] && echo any || echo fail)" cluster state "$url" --connect-timeout 2000
  check fail cluster nodes --boot "$url" --connect-timeout 2000
  check fail cluster find --boot "$url" "$uuid" cpu --connect-timeout 2000
  check fail get --boot "$url" "$uuid" cpu
  check fail put --boot "$url" journal.txt
done

check fail cluster state https://127.0.0.1:1 --cacert /nonexistent
check fail cluster state https://127.0.0.1:1 --cacert random.bin
check fail cluster nodes --boot https://127.0.0.1:1 --cacert adir

# --- a real one-node cluster given damaged journals and odd names
node_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
id=11111111-1111-4111-8111-111111111111
printf '<nodes write_copies="1">\n  <node id="%s" address="127.0.0.1" port="%s" apiport="%s" weight="16"/>\n</nodes>\n' \
  "$id" "$node_port" "$node_port" >one.xml
sig=$("$M" topo show one.xml | awk '$1 == "signature:" {print $2}')
mkdir -p topos && cp one.xml "topos/$sig"
printf '<mirvel>\n  <node id="%s" address="127.0.0.1" apiport="%s" datadir="%s/nodedata"/>\n  <topology path="%s/topos" active="%s"/>\n  <proxy dir="%s/proxy"/>\n</mirvel>\n' \
  "$id" "$node_port" "$work" "$work" "$sig" "$work" >node.conf
"$M" node --config node.conf 2>node.log &
node_pid=$!
node_url=http://127.0.0.1:$node_port
for _ in $(seq 200); do "$M" cluster state "$node_url" >/dev/null 2>&1 && break; sleep 0.1; done
for f in mut/journal.txt.* random.bin empty; do check any put --boot "$node_url" "$f" --block-bytes 4096; done
for name in "" "a|ST[" "$(printf 'x\001\377')" "$(head -c 5000 /dev/zero | tr '\0' n)"; do
  check any get --boot "$node_url" "$uuid" "$name"
  check any cluster find --boot "$node_url" "$uuid" "$name"
done
wait_checks
kill -TERM "$node_pid" 2>/dev/null
node_rc=0
wait "$node_pid" || node_rc=$?
node_pid=
((node_rc == 0)) || echo "the node given damaged journals ended with status $node_rc: $(tail -c 300 node.log)" >found/0b
grep -qE 'AddressSanitizer|LeakSanitizer|runtime error:' node.log &&
  echo "node: sanitizer report: $(grep -m1 -E 'Sanitizer|runtime error' node.log)" >found/0c
findings=()
for f in $(cd found && ls | sort -V); do findings+=("$(cat "found/$f")"); done
echo "hostile inputs: $runs runs, ${#findings[@]} findings"
for f in "${findings[@]}"; do echo "  $f"; done
((${#findings[@]} == 0))
