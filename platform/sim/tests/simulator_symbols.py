"""Checks that deliverables carry none of the simulator's code.

The simulator's symbols are read from its own libraries (their defined, strong
symbols), so a function added to the simulator is covered without a list kept
by hand. Symbols that the libraries the deliverables are made of define as well
are set aside: compiler-made names (a sanitizer's per-object constructors, for
one) are in every object and say nothing about where code came from. Each
deliverable's dynamic and full symbol tables are compared with the rest; any
symbol found in both fails the check.

    simulator_symbols.py --simulator libsim.a ... --except libkernel.a ...
                         --deliverables plugin.so ...
"""

import argparse
import subprocess
import sys

# Strong definitions: code, data, read-only data, zero-initialised data. Weak and
# unique symbols (templates and inline functions of shared headers) are left out,
# as any library may instantiate those.
STRONG_TYPES = set("TtDdBbRr")
# Names the compiler makes up per object (exception tables, constructors of a
# translation unit, local labels): alike in every object, they name no code.
COMPILER_MADE = ("GCC_except_table", "_GLOBAL__sub_I_", ".L")


def defined_symbols(path, dynamic=False):
    """Names of the strong symbols defined in an object, archive or shared object."""
    cmd = ["nm", "--defined-only", "--format=posix"]
    if dynamic:
        cmd.append("-D")
    result = subprocess.run(cmd + [path], capture_output=True, text=True)
    if result.returncode != 0:
        sys.exit(f"{' '.join(cmd)} {path} failed: {result.stderr.strip()}")
    names = set()
    for line in result.stdout.splitlines():
        fields = line.split()
        # Archive member headers ("lib.a[x.o]:") have one field.
        if len(fields) >= 2 and fields[1] in STRONG_TYPES and not fields[0].startswith(COMPILER_MADE):
            names.add(fields[0])
    return names


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--simulator", nargs="+", required=True)
    parser.add_argument("--except", dest="others", nargs="+", required=True)
    parser.add_argument("--deliverables", nargs="+", required=True)
    args = parser.parse_args()

    simulator = set()
    for path in args.simulator:
        simulator |= defined_symbols(path)
    shared = set()
    for path in args.others:
        shared |= defined_symbols(path)
    if not shared:
        sys.exit("no symbols read from the other libraries: " + " ".join(args.others))
    simulator -= shared
    if not simulator:
        sys.exit("no symbols of the simulator's own: " + " ".join(args.simulator))
    print(f"{len(simulator)} simulator symbols")

    failed = False
    for path in args.deliverables:
        dynamic = defined_symbols(path, dynamic=True)
        full = defined_symbols(path)
        if not full:
            print(f"{path}: no symbols read")
            failed = True
            continue
        found = sorted((dynamic | full) & simulator)
        print(f"{path}: {len(found)} simulator symbols")
        for name in found:
            print(f"    {name}")
        failed = failed or bool(found)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
