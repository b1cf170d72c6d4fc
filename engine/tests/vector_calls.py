"""Fails when an instruction-set variant of the engine calls code built for another level.

A variant (a function named for its level: run_frame_avx2, avx512::fft256_forward) runs its
level's instructions only in what is inlined into it; a call to an out-of-line function (an
inline function the compiler chose not to inline, a function of another file) runs that
function's own, usually baseline, code. Each call or jump out of a variant must go to a
function of the same level or to one whose name holds a text given on the command line (one
that picks its own variant, such as the tail convolution's block step, or that runs once, such
as the set-up of a table on first use).

    vector_calls.py OBJDUMP OBJECT... [--allow TEXT...]
"""

import argparse
import re
import subprocess
import sys

LEVEL = re.compile(r"(?:::|_)(avx2|avx512)(?:::|\()")
FUNCTION = re.compile(r"^[0-9a-f]+ <(.*)>:$")
RELOCATION = re.compile(r"R_X86_64_(?:PLT32|PC32)\s+(.*?)(?:[-+]0x[0-9a-f]+)?$")
DIRECT = re.compile(r"\s(?:call|jmp)\s+[0-9a-f]+ <([^>+]*)>")


def level(name):
    m = LEVEL.search(name)
    return m.group(1) if m else None


def out_of_level_calls(objdump, path, allowed):
    """(variant, target) for every call or jump from a variant to another function."""
    text = subprocess.run([objdump, "-dr", "--no-show-raw-insn", "-C", path], check=True,
                          stdout=subprocess.PIPE, text=True).stdout
    found = []
    current, after_branch = None, False
    for line in text.splitlines():
        m = FUNCTION.match(line)
        if m:
            current, after_branch = m.group(1), False
            continue
        if current is None or level(current) is None:
            continue
        target = None
        d = DIRECT.search(line)
        if d and d.group(1) != current:
            target = d.group(1)
        r = RELOCATION.search(line)
        if r and after_branch:
            target = r.group(1)
        after_branch = bool(re.search(r"\s(call|jmp)\s", line))
        if target is None or target.startswith(".") or level(target) == level(current):
            continue
        if any(a in target for a in allowed):
            continue
        found.append((current, target))
    return found


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("objdump")
    parser.add_argument("objects", nargs="+")
    parser.add_argument("--allow", nargs="*", default=[])
    args = parser.parse_args()
    faults = []
    for path in args.objects:
        faults += out_of_level_calls(args.objdump, path, args.allow)
    for variant, target in sorted(set(faults)):
        print(f"{variant} calls {target}, which is not inlined into it")
    if faults:
        sys.exit("a variant runs code built for another level")
    print(f"{len(args.objects)} objects: every variant's calls stay within its level")


if __name__ == "__main__":
    main()
