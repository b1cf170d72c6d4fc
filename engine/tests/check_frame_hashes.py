"""Checks the output hashes of the engine's frame benchmark against a table.

    check_frame_hashes.py BENCHMARK TABLE [--write]

Runs BENCHMARK (corvane_engine_frames) once per instruction-set level of the
table, with CORVANE_SIMD set to it, and compares each shape's output hash
with the table's. A level the processor lacks is skipped. --write rewrites
the table from this run instead, for a change that alters the output on
purpose.
"""

import os
import subprocess
import sys

ARGS = ["--frames=8192", "--passes=1"]
LEVELS = ["baseline", "avx2", "avx512"]
HEADER = (
    "# Output hashes of corvane_engine_frames " + " ".join(ARGS) + " on Linux, per\n"
    "# instruction-set level; engine/tests/check_frame_hashes.py checks them.\n"
)


def run(benchmark, level):
    env = dict(os.environ, CORVANE_SIMD=level)
    out = subprocess.run([benchmark] + ARGS, env=env, check=True, capture_output=True, text=True)
    lines = out.stdout.splitlines()
    ran = lines[0].split("\t")[1]
    hashes = {}
    for line in lines[1:]:
        name, _, digest = line.split("\t")
        hashes[name] = digest
    return ran, hashes


def read_table(path):
    table = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            if line.startswith("#") or not line.strip():
                continue
            level, name, digest = line.rstrip("\n").split("\t")
            table.setdefault(level, {})[name] = digest
    return table


def main():
    benchmark, path = sys.argv[1], sys.argv[2]
    if "--write" in sys.argv[3:]:
        with open(path, "w", encoding="utf-8") as f:
            f.write(HEADER)
            for level in LEVELS:
                ran, hashes = run(benchmark, level)
                if ran != level:
                    sys.exit(f"this processor lacks {level}: the table needs every level")
                for name, digest in hashes.items():
                    f.write(f"{level}\t{name}\t{digest}\n")
        return
    failures = []
    for level, want in read_table(path).items():
        ran, got = run(benchmark, level)
        if ran != level:
            print(f"{level}: not on this processor, skipped")
            continue
        for name, digest in want.items():
            if got.get(name) != digest:
                failures.append(f"{level}\t{name}\twant {digest}, got {got.get(name)}")
        print(f"{level}: {len(want)} shapes checked")
    if failures:
        sys.exit("output hashes differ:\n" + "\n".join(failures))


if __name__ == "__main__":
    main()
