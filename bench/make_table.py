#!/usr/bin/env python3
"""Runs the kernel benchmark in rounds and prints the markdown table of bench/README.md.

Usage:
  make_table.py BINARY [--rounds N] [--types float,uint8,...] [--families add,swizzle,...]
                [--layouts separate,inplace] [--threads 1,8] [--benchmark_... arguments]

Every round runs the selected families and their streaming references once, in random order
(Google Benchmark's interleaving), and each family's rate is divided by the streaming loop over
the same arrays at the same thread count in that round: stream3 (c = a + b) for families with
an image right operand, stream2 (c = a + 1) for the others. The table gives, per family and
thread count, the median rate over the rounds and the median share of the streaming loop with
its lowest and highest value. The load average before and after each round is printed first.

Examples:
  make_table.py build-bench/bin/sorvantel_kernel_bench                       # everything, 5 rounds
  make_table.py build-bench/bin/sorvantel_kernel_bench --types uint8 --families divideIfNotZero,swizzle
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
    return "stream3" if family in IMAGE_OPS else "stream2"


def volume_of(family, typ):
    return typ + "x4" if family == "swizzle" else typ


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("binary")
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

    rounds = []
    for r in range(opts.rounds):
        before = load_average()
        rounds.append(run_round(opts.binary, pattern, extra))
        print(f"round {r + 1}: load average {before:.1f} before, {load_average():.1f} after", file=sys.stderr)
        print(f"<!-- round {r + 1}: one-minute load {before:.1f} before, {load_average():.1f} after -->")
    threads = sorted({key[3] for rates in rounds for key in rates})

    def cell(family, typ, layout, n):
        volume = volume_of(family, typ)
        rates, shares = [], []
        for rates_of_round in rounds:
            rate = rates_of_round.get((family, volume, layout, n))
            ref = rates_of_round.get((reference_of(family), volume, layout, n))
            if rate is None or not ref:
                continue
            rates.append(rate)
            shares.append(100 * rate / ref)
        if not rates:
            return None
        return (f"{statistics.median(rates):.1f} ({statistics.median(shares):.0f}%, "
                f"{min(shares):.0f}-{max(shares):.0f})")

    def stream_cell(volume, layout, n):
        parts = []
        for ref in ("stream3", "stream2"):
            rates = [r[(ref, volume, layout, n)] for r in rounds if (ref, volume, layout, n) in r]
            if rates:
                parts.append(f"{ref} {statistics.median(rates):.1f} ({min(rates):.0f}-{max(rates):.0f})")
        return " / ".join(parts) or "-"

    print(f"{len(rounds)} rounds; GB/s median (median share of the stream in the same round, lowest-highest)")
    print()
    print("| family | type | layout | " + " | ".join(f"{n} thread{'s' if n > 1 else ''}" for n in threads) + " |")
    print("|" + "---|" * (3 + len(threads)))
    for typ in types:
        for layout in layouts:
            shown_volumes = sorted({volume_of(f, typ) for f in families})
            for volume in shown_volumes:
                print(f"| (streaming) | {volume} | {layout} | "
                      + " | ".join(stream_cell(volume, layout, n) for n in threads) + " |")
            for family in FAMILIES:
                if family not in families:
                    continue
                cells = [cell(family, typ, layout, n) for n in threads]
                if all(c is not None for c in cells):
                    print(f"| {family} | {volume_of(family, typ)} | {layout} | " + " | ".join(cells) + " |")


if __name__ == "__main__":
    main()
