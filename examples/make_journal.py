#!/usr/bin/env python3
"""Writes an example journal for `mirvel ingest` to standard output.

Every value type (i I l L n s), null values, account ids in the check field,
histogram records and a handful of malformed lines, in time order per
metric. The output is the same for the same arguments.

Histograms are request latencies drawn from a slowly drifting log-normal
distribution (a few hundred buckets, counts from 1 to millions): an "H"
record per minute, an 'h' value per step and a cumulative 'H' value per
minute. --lines counts the other lines, so adding histograms never moves them.

    python3 examples/make_journal.py > examples/journal.txt
    python3 examples/make_journal.py --bundled --lines 600 --start 1700001000 --seed 11 \
        > examples/journal-bundled.txt
"""
import argparse
import base64
import math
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


def bucket_of(x):
    """The quantabins bucket (val, exp) holding x > 0: [val*10^(exp-1), (val+1)*10^(exp-1))."""
    e = math.floor(math.log10(x))
    v = int(x / 10.0 ** (e - 1))
    if v >= 100:
        v, e = v // 10, e + 1
    if v < 10:
        v, e = v * 10, e - 1
    return v, e


def lower_edge(v, e):
    return v * 10.0 ** (e - 1)


def latency_buckets(rnd, samples, median, sigma):
    """Expected counts of a log-normal latency distribution per bucket, with a little noise."""
    mu = math.log(median)
    cdf = lambda x: 0.5 * (1 + math.erf((math.log(x) - mu) / (sigma * math.sqrt(2))))
    v, e = bucket_of(median * math.exp(-5.5 * sigma))
    top = median * math.exp(5.5 * sigma)
    out = []
    while lower_edge(v, e) < top:
        nv, ne = (v + 1, e) if v < 99 else (10, e + 1)
        p = cdf(lower_edge(nv, ne)) - cdf(lower_edge(v, e))
        c = int(round(samples * p * (1 + rnd.gauss(0, 0.02))))
        if c > 0:
            out.append((v, e, c))
        v, e = nv, ne
    return out


def leb128(n):
    b = bytearray()
    while True:
        byte = n & 0x7F
        n >>= 7
        b.append(byte | (0x80 if n else 0))
        if not n:
            return bytes(b)


def hist_b64(buckets):
    """quantabins text form: version 1, bucket count, then (int8 val, int8 exp, count) ascending."""
    raw = bytearray(b"\x01") + leb128(len(buckets))
    for v, e, c in buckets:
        raw += bytes([v & 0xFF, e & 0xFF]) + leb128(c)
    return base64.b64encode(bytes(raw)).decode()


def drifting_latency(rnd, t, samples, base_median):
    median = base_median * (1 + 0.3 * math.sin(t / 900.0))
    return latency_buckets(rnd, samples, median, 0.9 + 0.1 * math.sin(t / 1300.0))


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
    extra = []  # (position in out, line): histogram lines not counted by --lines
    seq = 0
    hrnd = random.Random(args.seed + 1)
    cumulative = {}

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
            hist = hist_b64(drifting_latency(hrnd, t, hrnd.randint(40000000, 60000000), 0.004))
            rec = ["H"] if args.bundled else ["H", str(seq)]
            out.append("\t".join(rec + ["%d" % t, CHECKS[0][1], "latency", hist]))
        head = ["M"] if args.bundled else ["M", "h%d" % len(extra)]
        step = drifting_latency(hrnd, t, hrnd.randint(500000, 2000000), 0.012)
        extra.append((len(out), "\t".join(head + ["%d.%03d" % (int(t), hrnd.randrange(1000)), CHECKS[1][1],
                                                   "rpc.latency|ST[endpoint:/api/v1/query]", "h", hist_b64(step)])))
        for v, e, c in step:
            cumulative[(e, v)] = cumulative.get((e, v), 0) + c
        if int(t) % 60 == 30:
            total = sorted(((v, e, c) for (e, v), c in cumulative.items()), key=lambda b: lower_edge(b[0], b[1]))
            extra.append((len(out), "\t".join(head + ["%d" % t, CHECKS[2][0] + CHECKS[2][1], "rpc.latency_total",
                                                       "H", hist_b64(total)])))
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
    kept = out[: args.lines]
    lines = []
    pending = iter(extra)
    nxt = next(pending, None)
    for i, line in enumerate(kept):
        while nxt is not None and nxt[0] <= i:
            lines.append(nxt[1])
            nxt = next(pending, None)
        lines.append(line)
    print("\n".join(lines))


if __name__ == "__main__":
    main()
