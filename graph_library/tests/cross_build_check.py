"""The cross-build check of the graph library: the same descriptions, input and calls
through the Linux library and, under Wine, through the Windows DLL, each driven by the
caller built for its own target. Every record must agree bit for bit: samples, meters and
levels (each printed with the digits that give its value back) as well as integers
(checksums, latencies, hand-over answers). The two builds run the same operations in the
same order, the leveller's logarithms and exponentials included.

    cross_build_check.py --linux-caller EXE --linux-library SO --windows-caller EXE
                         --windows-library DLL --prefix WINE_PREFIX --work DIR
"""

import argparse
import math
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testsupport",
                                "wine_python"))
import wine_test  # noqa: E402

def windows_path(path):
    return "Z:" + os.path.abspath(path)


def same(x, y):
    """Whether two printed reals are the same value; NaN equals NaN."""
    a, b = float(x), float(y)
    return a == b or (math.isnan(a) and math.isnan(b))


def parse(path):
    records = {}
    order = []
    with open(path, encoding="ascii") as f:
        for line in f:
            kind, tag, *values = line.split()
            records[tag] = (kind, values)
            order.append(tag)
    return order, records


def main():
    parser = argparse.ArgumentParser()
    for name in ("linux-caller", "linux-library", "windows-caller", "windows-library", "prefix",
                 "work"):
        parser.add_argument("--" + name, required=True)
    args = parser.parse_args()
    for program in (args.linux_caller, args.linux_library):
        if not os.path.isfile(program):
            sys.exit(f"{program} is missing: the Linux tree is built first (make build)")
    os.makedirs(os.path.join(args.work, "graphs"), exist_ok=True)
    graphs = os.path.join(args.work, "graphs")
    linux_out = os.path.join(args.work, "linux.txt")
    windows_out = os.path.join(args.work, "windows.txt")
    for stale in (linux_out, windows_out):
        if os.path.exists(stale):
            os.remove(stale)
    subprocess.run([args.linux_caller, "write-graphs", graphs], check=True)
    subprocess.run([args.linux_caller, "run", args.linux_library, graphs, linux_out], check=True)
    prefix = os.path.abspath(args.prefix)
    wine_test.ensure_prefix(prefix, start_server=False)
    subprocess.run([os.path.join(wine_test.WINE_DIR, "wine64"), args.windows_caller, "run",
                    windows_path(args.windows_library), windows_path(graphs),
                    windows_path(windows_out)],
                   env=wine_test.wine_env(prefix), stdin=subprocess.DEVNULL, check=True,
                   timeout=600)

    order, linux = parse(linux_out)
    windows_order, windows = parse(windows_out)
    faults = []
    if order != windows_order:
        faults.append("the two runs wrote different records")
    worst = {"sample": 0.0, "real": 0.0}
    for tag in order:
        kind, a = linux[tag]
        other = windows.get(tag)
        if other is None or other[0] != kind or len(other[1]) != len(a):
            faults.append(f"{tag}: missing or of another shape on Windows")
            continue
        b = other[1]
        if kind == "int":
            if a != b:
                faults.append(f"{tag}: Linux {' '.join(a)}, Windows {' '.join(b)}")
            continue
        differing = [i for i, (x, y) in enumerate(zip(a, b)) if not same(x, y)]
        for i in differing:
            worst[kind] = max(worst[kind], abs(float(a[i]) - float(b[i])))
        if differing:
            i = differing[0]
            faults.append(f"{tag}[{i}]: Linux {a[i]}, Windows {b[i]} "
                          f"({len(differing)} of {len(a)} values differ)")
    for fault in faults[:20]:
        print(fault)
    print(f"{len(order)} records compared; largest differences: samples {worst['sample']:.3g}, "
          f"meters and levels {worst['real']:.3g}")
    if faults:
        sys.exit(f"{len(faults)} record(s) differ")


if __name__ == "__main__":
    main()
