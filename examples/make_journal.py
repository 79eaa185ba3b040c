#!/usr/bin/env python3
"""Writes an example journal for `mirvel ingest` to standard output.

Every value type (i I l L n s), null values, account ids in the check field,
histogram records and a handful of malformed lines, in time order per
metric. The output is the same for the same arguments.

    python3 examples/make_journal.py > examples/journal.txt
    python3 examples/make_journal.py --bundled --lines 600 > examples/journal-bundled.txt
"""
import argparse
import random

CHECKS = [
    ("", "3f1c2a7e-9b4d-4c61-8e2f-5a6b7c8d9e01"),
    ("", "8d2e4f60-1a3b-4c5d-9e7f-0a1b2c3d4e5f"),
    ("prod`c_1234_", "c0ffee00-beef-4bad-a55e-123456789abc"),
]

# name, type letter, generator of successive values
def counter(start, step):
    v = start
    while True:
        v += step
        yield v

def wave(mid, amp):
    t = 0
    while True:
        t += 1
        yield mid + amp * ((t * 7919) % 97 - 48) / 48.0

METRICS = [
    ("cpu.user", "n", lambda: wave(35.0, 20.0)),
    ("cpu.idle", "n", lambda: wave(60.0, 25.0)),
    ("net.bytes_in|ST[iface:eth0]", "L", lambda: counter(10**12, 125000)),
    ("net.bytes_out|ST[iface:eth0]", "L", lambda: counter(5 * 10**11, 64000)),
    ("disk.free|ST[dev:sda]", "l", lambda: counter(900000000, -4096)),
    ("queue.depth", "i", lambda: (int(x) for x in wave(20, 20))),
    ("temperature", "i", lambda: (int(x) for x in wave(-5, 10))),
    ("requests", "I", lambda: counter(0, 17)),
    ("errors", "I", lambda: counter(4294967000, 13)),  # wraps past 32 bits
    ("latency.p99", "n", lambda: wave(0.25, 0.2)),
]

TEXTS = ["ok", "degraded", "ok", "maintenance window"]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--lines", type=int, default=3000)
    ap.add_argument("--bundled", action="store_true")
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--start", type=int, default=1700000000)
    args = ap.parse_args()
    rnd = random.Random(args.seed)

    series = []
    for prefix, uuid in CHECKS:
        for name, letter, gen in METRICS:
            series.append((prefix + uuid, name, letter, gen()))
    t = float(args.start)
    out = []
    seq = 0

    def emit(*fields):
        nonlocal seq
        seq += 1
        head = ["M"] if args.bundled else ["M", str(seq)]
        out.append("\t".join(head + list(fields)))

    while len(out) < args.lines:
        t += 10.0
        for check, name, letter, gen in series:
            value = next(gen)
            stamp = "%d.%03d" % (int(t), rnd.randrange(1000))
            if rnd.random() < 0.03:
                text = "[[null]]"
            elif letter == "n":
                text = repr(round(value, 6))
            else:
                text = str(int(value))
            emit(stamp, check, name, letter, text)
        check = CHECKS[int(t) % 3]
        emit("%d" % t, check[0] + check[1], "status", "s", rnd.choice(TEXTS))
        if int(t) % 60 == 0:
            hist = "AAEKAAABAAAAAAAAAAM="
            rec = ["H"] if args.bundled else ["H", str(seq)]
            out.append("\t".join(rec + ["%d" % t, CHECKS[0][1], "latency", hist]))
        if rnd.random() < 0.15:
            bad = rnd.choice([
                "M",  # no fields at all
                "M\t%d" % seq,
                "M\t%d\t%d" % (seq, t),
                "M\t%d\t%d\tnot-a-uuid-at-all-but-36-characters!" % (seq, t),
                "M\t%d\t%d\tshort\tcpu.user\tn\t1" % (seq, t),
                "M\t%d\t%d\t%s\tcpu.user\tq\t5" % (seq, t, CHECKS[0][1]),
                "M\t%d\t%d\t%s\tcpu.user\tn" % (seq, t, CHECKS[1][1]),
            ])
            if args.bundled and bad.count("\t") >= 1:
                parts = bad.split("\t")
                bad = "\t".join([parts[0]] + parts[2:]) if len(parts) > 2 else bad
            out.append(bad)
    print("\n".join(out[: args.lines]))


if __name__ == "__main__":
    main()
