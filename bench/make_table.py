#!/usr/bin/env python3
"""Runs the kernel benchmark in rounds and prints the markdown table of bench/README.md.

Usage:
  make_table.py BINARY [--baseline BINARY] [--rounds N] [--types float,uint8,...]
                [--families add,swizzle,...] [--layouts separate,inplace] [--threads 1,8]
                [--benchmark_... arguments]

Every round runs the selected families and their streaming references once, in random order
(Google Benchmark's interleaving), and each family's rate is divided by the streaming loop over
the same arrays at the same thread count in that round: stream3 (c = a + b) for families with
an image right operand, streamPermute (the voxels of four channels copied with the channels
reversed) for the swizzle, stream2 (c = a + 1) for the others. The table gives, per family and
thread count, the median rate over the rounds and the median share of the streaming loop with
its lowest and highest value. The load average before and after each round is printed first.

With --baseline, every round also runs the program of the code it builds on (before or after
BINARY, alternately), and each thread count gets two more columns: the baseline's rate and share
of its own streaming loop in the same round, and the median with the lowest and highest of the
per-round ratios of the two rates.

Examples:
  make_table.py build-bench/bin/sorvantel_kernel_bench                       # everything, 5 rounds
  make_table.py build-bench/bin/sorvantel_kernel_bench --types uint8 --families divideIfNotZero,swizzle
  make_table.py build-bench/bin/sorvantel_kernel_bench --baseline base/bin/sorvantel_kernel_bench --rounds 7
"""
import argparse
import json
import os
import statistics
import subprocess
import sys

IMAGE_OPS = ["add", "minus", "mult", "divideIfNotZero", "pow"]
FAMILIES = IMAGE_OPS + ["scalarAdd", "scalarMinus", "scalarMult", "scalarDivide", "scalarPow", "unaryMinus", "abs",
                        "swizzle"]
TYPES = ["float", "double", "uint16", "uint8"]
LAYOUTS = ["separate", "inplace"]


def load_average():
    return os.getloadavg()[0]


def run_round(binary, pattern, extra):
    args = [binary, "--benchmark_format=json", f"--benchmark_filter={pattern}",
            "--benchmark_enable_random_interleaving=true", *extra]
    out = subprocess.run(args, check=True, capture_output=True, text=True)
    rates = {}
    for b in json.loads(out.stdout)["benchmarks"]:
        family, typ, layout, t = b["name"].split("/")[:4]
        rates[(family, typ, layout, int(t.split(":")[1]))] = b["bytes_per_second"] / 1e9
    return rates


def reference_of(family):
    if family == "swizzle":
        return "streamPermute"
    return "stream3" if family in IMAGE_OPS else "stream2"


def volume_of(family, typ):
    return typ + "x4" if family == "swizzle" else typ


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("binary")
    parser.add_argument("--baseline", help="the program of the code this one builds on, run in the same rounds")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--types", default=",".join(TYPES))
    parser.add_argument("--families", default=",".join(FAMILIES))
    parser.add_argument("--layouts", default=",".join(LAYOUTS))
    parser.add_argument("--threads", default="", help="thread counts, default every count in the program")
    opts, extra = parser.parse_known_args()
    extra = [a for a in extra if a != "--"] or ["--benchmark_min_time=0.2"]
    types = opts.types.split(",")
    families = opts.families.split(",")
    layouts = opts.layouts.split(",")

    volumes = sorted({volume_of(f, t) for f in families for t in types})
    names = sorted(set(families) | {reference_of(f) for f in families})
    pattern = f"^({'|'.join(names)})/({'|'.join(volumes)})/({'|'.join(layouts)})/"
    if opts.threads:
        pattern += f"threads:({'|'.join(opts.threads.split(','))})/"

    rounds, base_rounds = [], []
    for r in range(opts.rounds):
        before = load_average()
        if opts.baseline and r % 2 == 1:
            base_rounds.append(run_round(opts.baseline, pattern, extra))
        rounds.append(run_round(opts.binary, pattern, extra))
        if opts.baseline and r % 2 == 0:
            base_rounds.append(run_round(opts.baseline, pattern, extra))
        print(f"round {r + 1}: load average {before:.1f} before, {load_average():.1f} after", file=sys.stderr)
        print(f"<!-- round {r + 1}: one-minute load {before:.1f} before, {load_average():.1f} after -->")
    threads = sorted({key[3] for rates in rounds for key in rates})

    def rates_and_shares(runs, family, typ, layout, n):
        volume = volume_of(family, typ)
        rates, shares = [], []
        for rates_of_round in runs:
            rate = rates_of_round.get((family, volume, layout, n))
            ref = rates_of_round.get((reference_of(family), volume, layout, n))
            rates.append(rate)
            if rate is not None and ref:
                shares.append(100 * rate / ref)
        return rates, shares

    def rate_cell(rates, shares):
        rates = [r for r in rates if r is not None]
        if not rates:
            return None
        if not shares:
            return f"{statistics.median(rates):.1f}"
        return (f"{statistics.median(rates):.1f} ({statistics.median(shares):.0f}%, "
                f"{min(shares):.0f}-{max(shares):.0f})")

    def cells(family, typ, layout, n):
        rates, shares = rates_and_shares(rounds, family, typ, layout, n)
        if not opts.baseline:
            return [rate_cell(rates, shares)]
        base_rates, base_shares = rates_and_shares(base_rounds, family, typ, layout, n)
        ratios = [a / b for a, b in zip(rates, base_rates) if a is not None and b]
        ratio = (f"{statistics.median(ratios):.2f}x ({min(ratios):.2f}-{max(ratios):.2f})" if ratios else "-")
        return [rate_cell(rates, shares), rate_cell(base_rates, base_shares) or "-", ratio]

    def stream_cell(runs, volume, layout, n):
        parts = []
        for ref in ("stream3", "stream2", "streamPermute"):
            rates = [r[(ref, volume, layout, n)] for r in runs if (ref, volume, layout, n) in r]
            if rates:
                parts.append(f"{ref} {statistics.median(rates):.1f} ({min(rates):.0f}-{max(rates):.0f})")
        return " / ".join(parts) or "-"

    def stream_cells(volume, layout, n):
        if not opts.baseline:
            return [stream_cell(rounds, volume, layout, n)]
        return [stream_cell(rounds, volume, layout, n), stream_cell(base_rounds, volume, layout, n), ""]

    print(f"{len(rounds)} rounds; GB/s median (median share of the stream in the same round, lowest-highest)")
    print()
    headings = []
    for n in threads:
        name = f"{n} thread{'s' if n > 1 else ''}"
        headings += [name, f"{name}, baseline", f"{name}, ratio"] if opts.baseline else [name]
    print("| family | type | layout | " + " | ".join(headings) + " |")
    print("|" + "---|" * (3 + len(headings)))
    for typ in types:
        for layout in layouts:
            shown_volumes = sorted({volume_of(f, typ) for f in families})
            for volume in shown_volumes:
                row = [c for n in threads for c in stream_cells(volume, layout, n)]
                print(f"| (streaming) | {volume} | {layout} | " + " | ".join(row) + " |")
            for family in FAMILIES:
                if family not in families:
                    continue
                row = [c for n in threads for c in cells(family, typ, layout, n)]
                if all(c is not None for c in row):
                    print(f"| {family} | {volume_of(family, typ)} | {layout} | " + " | ".join(row) + " |")


if __name__ == "__main__":
    main()
