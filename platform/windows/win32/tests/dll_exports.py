"""Checks Windows DLLs' export tables and imports, as the toolchain's objdump -p shows them.

Each check names a DLL and what it must export: names, and headers whose declared
functions are exported (prefix @); `-` expects no check of exports. Every DLL must
export exactly that list (by name, undecorated) and import only DLLs that a Windows
installation has, or those given with --allow.

    dll_exports.py --objdump OBJDUMP [--allow NAME ...] DLL=NAME,@HEADER,... ...
"""

import argparse
import os
import re
import subprocess
import sys

# What every Windows installation carries that these DLLs may import.
SYSTEM_DLLS = {"kernel32.dll", "msvcrt.dll", "ole32.dll", "avrt.dll", "bcrypt.dll"}

DECLARED = re.compile(r"\b([A-Za-z_]\w*)\s*\(")
COMMENTS = re.compile(r"/\*.*?\*/|//[^\n]*", re.S)


def declared_functions(header):
    """Names of the functions an extern "C" header declares (a prefix_ name followed by '(' at
    the start of a declaration, outside comments and macros)."""
    with open(header, encoding="utf-8") as f:
        text = COMMENTS.sub("", f.read())
    names = set()
    for statement in text.split(";"):
        lines = [l for l in statement.splitlines() if not l.lstrip().startswith("#")]
        match = DECLARED.search("\n".join(lines))
        if match and "typedef" not in statement and "_" in match.group(1):
            names.add(match.group(1))
    return names


def table(objdump, dll):
    out = subprocess.run([objdump, "-p", dll], check=True, capture_output=True, text=True).stdout
    exports = []
    in_names = False
    for line in out.splitlines():
        if line.startswith("[Ordinal/Name Pointer] Table"):
            in_names = True
            continue
        if in_names:
            m = re.match(r"\s*\[\s*\d+\]\s+(\S+)$", line)
            if not m:
                in_names = False
                continue
            exports.append(m.group(1))
    imports = [m.group(1) for m in re.finditer(r"DLL Name: (\S+)", out)]
    return exports, imports


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--objdump", required=True)
    parser.add_argument("--allow", action="append", default=[])
    parser.add_argument("checks", nargs="+")
    args = parser.parse_args()
    allowed = SYSTEM_DLLS | {a.lower() for a in args.allow}
    faults = []
    for check in args.checks:
        dll, _, listed = check.partition("=")
        name = os.path.basename(dll)
        exports, imports = table(args.objdump, dll)
        if listed != "-":
            expected = set()
            for item in listed.split(","):
                expected |= declared_functions(item[1:]) if item.startswith("@") else {item}
            missing = sorted(expected - set(exports))
            extra = sorted(set(exports) - expected)
            if missing:
                faults.append(f"{name}: missing exports {', '.join(missing)}")
            if extra:
                faults.append(f"{name}: exports that are not documented {', '.join(extra)}")
            if len(exports) != len(set(exports)):
                faults.append(f"{name}: an export is named twice")
        foreign = sorted(i for i in set(imports) if i.lower() not in allowed)
        if foreign:
            faults.append(f"{name}: depends on {', '.join(foreign)}, which Windows lacks")
    for fault in faults:
        print(fault)
    if faults:
        sys.exit(f"{len(faults)} fault(s) in the DLLs' tables")
    print(f"{len(args.checks)} DLLs checked")


if __name__ == "__main__":
    main()
