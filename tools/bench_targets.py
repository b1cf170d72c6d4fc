"""Runs the engine frame benchmark of the Linux and the Windows tree (the latter under Wine)
on the same core, one after the other, and prints one table: shape, ns/frame of each
program, the ratio of the second to the first, and whether their outputs were the same. The
first program writes the shapes' descriptions into a fresh folder and the others read them
from there, so that every program runs the same descriptions whatever its C library.

    bench_targets.py [--core N] [--frames N] [--passes P] LABEL=PROGRAM [LABEL=PROGRAM ...]

A PROGRAM ending in .exe runs under Wine in the Windows tree's prefix. Each ratio column
divides a program's figure by the first program's. The core is the highest one this process
may run on unless given.
"""

import argparse
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import wine_test  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PREFIX = os.path.join(ROOT, "build-windows", "wine-prefix")


def run(program, core, frames, passes, graphs):
    command = [program, f"--frames={frames}", f"--passes={passes}"]
    env = dict(os.environ)
    if program.endswith(".exe"):
        command.append("--graphs=Z:" + os.path.abspath(graphs))
        wine_test.ensure_prefix(PREFIX, start_server=True)
        env = wine_test.wine_env(PREFIX)
        command = [os.path.join(wine_test.WINE_DIR, "wine64")] + command
    else:
        command.append("--graphs=" + os.path.abspath(graphs))
    if core is not None:
        command = ["taskset", "-c", str(core)] + command
    text = subprocess.run(command, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          check=True, text=True).stdout
    level, rows = "?", {}
    for line in text.splitlines():
        parts = line.rstrip("\r").split("\t")
        if parts[0] == "level" and len(parts) == 2:
            level = parts[1]
        elif len(parts) == 3:
            rows[parts[0]] = (parts[1], parts[2])
    return level, rows


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--core", type=int, default=max(os.sched_getaffinity(0)))
    parser.add_argument("--frames", type=int, default=96000)
    parser.add_argument("--passes", type=int, default=7)
    parser.add_argument("programs", nargs="+", metavar="LABEL=PROGRAM")
    args = parser.parse_args()
    labels, results = [], []
    with tempfile.TemporaryDirectory(prefix="bench-graphs-") as graphs:
        for entry in args.programs:
            label, _, program = entry.partition("=")
            if not program or not os.path.isfile(program):
                sys.exit(f"bench_targets: no program {program!r} for {label!r}")
            level, rows = run(program, args.core, args.frames, args.passes, graphs)
            labels.append(f"{label} ({level})")
            results.append(rows)

    shapes = list(results[0])
    width = max(len(s) for s in shapes + ["shape"])
    head = f"{'shape':<{width}}" + "".join(f" {l:>22}" for l in labels)
    first = labels[0].split()[0]
    head += "".join(f" {labels[k].split()[0] + '/' + first:>18}" for k in range(1, len(labels)))
    head += "  same output"
    print(f"ns per frame (the fastest 1024 frames of {args.passes} passes over {args.frames}),"
          f" core {args.core}; same output: every program's output hash is the first's")
    print(head)
    for shape in shapes:
        cells = [r.get(shape, ("-", "-")) for r in results]
        line = f"{shape:<{width}}" + "".join(f" {c[0]:>22}" for c in cells)
        for c in cells[1:]:
            try:
                line += f" {float(c[0]) / float(cells[0][0]):>18.3f}"
            except ValueError:
                line += f" {'-':>18}"
        same = all(c[1] == cells[0][1] for c in cells[1:])
        line += "  " + ("yes" if same else "no")
        print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main())
