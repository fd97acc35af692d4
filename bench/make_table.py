#!/usr/bin/env python3
"""Runs the kernel benchmark and prints the markdown table of bench/README.md.

Usage: make_table.py <path to sorvantel_kernel_bench> [extra benchmark arguments]
Each family is shown as bytes moved per second and as a share of the plain streaming loop
over the same arrays (stream3 for image operands, stream2 for one operand), at the same
thread count and in the same run.
"""
import json
import subprocess
import sys


def main():
    binary = sys.argv[1]
    extra = sys.argv[2:] or ["--benchmark_min_time=0.2"]
    out = subprocess.run([binary, "--benchmark_format=json", *extra], check=True, capture_output=True, text=True)
    data = json.loads(out.stdout)
    rates = {}
    threads = set()
    for b in data["benchmarks"]:
        family, typ, layout, t = b["name"].split("/")[:4]
        n = int(t.split(":")[1])
        threads.add(n)
        rates[(family, typ, layout, n)] = b["bytes_per_second"] / 1e9
    threads = sorted(threads)
    image_ops = ["add", "minus", "mult", "divideIfNotZero", "pow"]
    order = image_ops + ["scalarAdd", "scalarMinus", "scalarMult", "scalarDivide", "scalarPow", "unaryMinus", "abs",
                         "swizzle"]
    head = "| family | type | layout | " + " | ".join(f"{n} thread{'s' if n > 1 else ''}: GB/s (of stream)" for n in threads) + " |"
    print(head)
    print("|" + "---|" * (3 + len(threads)))
    for typ in ["float", "double", "uint16", "uint8", "floatx4"]:
        for layout in ["separate", "inplace"]:
            refs = {}
            for n in threads:
                refs[("stream3", n)] = rates.get(("stream3", typ, layout, n))
                refs[("stream2", n)] = rates.get(("stream2", typ, layout, n))
            cells_ref = []
            for n in threads:
                s3, s2 = refs[("stream3", n)], refs[("stream2", n)]
                cells_ref.append(f"stream3 {s3:.1f} / stream2 {s2:.1f}" if s3 and s2 else "-")
            print(f"| (streaming) | {typ} | {layout} | " + " | ".join(cells_ref) + " |")
            for family in order:
                cells = []
                for n in threads:
                    r = rates.get((family, typ, layout, n))
                    if r is None:
                        break
                    ref = refs[("stream3" if family in image_ops else "stream2", n)]
                    cells.append(f"{r:.1f} ({100 * r / ref:.0f}%)" if ref else f"{r:.1f}")
                if len(cells) == len(threads):
                    print(f"| {family} | {typ} | {layout} | " + " | ".join(cells) + " |")


if __name__ == "__main__":
    main()
