"""The cross-build check of the extension modules: the same calls
(src/corvane/tests/cross_build_calls.py) through the Linux modules and, under Wine, through
the Windows modules on the Windows interpreter. The learner's questions, candidate ids and
winners must be equal and its fitted weights equal within 1e-6 relative (to the larger
magnitude of the two, at least that of the largest weight of the vector times 1e-6); the
listener space's taps within 1e-7 of full scale, its shapes, latencies and metadata and the
data set's integrity results exactly.

    module_cross_check.py --linux-python EXE --linux-packages DIR --windows-python EXE
                          --windows-packages DIR --dll WINE_COMPLEX_DLL --prefix WINE_PREFIX
                          --work DIR
"""

import argparse
import json
import os
import subprocess
import sys

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "testsupport", "wine_python"))
import wine_python  # noqa: E402

CALLS = os.path.join(ROOT, "src", "corvane", "tests", "cross_build_calls.py")
WEIGHT_TOLERANCE = 1e-6
TAP_TOLERANCE = 1e-7


def numbers(values):
    return [float.fromhex(v) for v in values]


class Comparison:
    def __init__(self):
        self.faults = []
        self.worst = {"weights (relative)": 0.0, "taps (of full scale)": 0.0}
        self.inexact = {"weights (relative)": 0, "taps (of full scale)": 0}

    def equal(self, what, a, b):
        if a != b:
            self.faults.append(f"{what}: Linux {str(a)[:200]}, Windows {str(b)[:200]}")

    def weights(self, what, a, b):
        a, b = numbers(a), numbers(b)
        if len(a) != len(b):
            return self.faults.append(f"{what}: {len(a)} weights on Linux, {len(b)} on Windows")
        scale = max([abs(x) for x in a] + [0.0])
        for i, (x, y) in enumerate(zip(a, b)):
            if x == y:
                continue
            self.inexact["weights (relative)"] += 1
            relative = abs(x - y) / max(abs(x), abs(y), scale * 1e-6)
            self.worst["weights (relative)"] = max(self.worst["weights (relative)"], relative)
            if relative > WEIGHT_TOLERANCE:
                self.faults.append(f"{what}[{i}]: Linux {x!r}, Windows {y!r}")

    def taps(self, what, a, b):
        a, b = numbers(a), numbers(b)
        if len(a) != len(b):
            return self.faults.append(f"{what}: {len(a)} taps on Linux, {len(b)} on Windows")
        for i, (x, y) in enumerate(zip(a, b)):
            if x == y:
                continue
            self.inexact["taps (of full scale)"] += 1
            self.worst["taps (of full scale)"] = max(self.worst["taps (of full scale)"], abs(x - y))
            if not abs(x - y) <= TAP_TOLERANCE:
                self.faults.append(f"{what}[{i}]: Linux {x!r}, Windows {y!r}")


def compare(linux, windows):
    c = Comparison()
    c.equal("learner runs", len(linux["learner"]), len(windows["learner"]))
    for n, (a, b) in enumerate(zip(linux["learner"], windows["learner"])):
        c.equal(f"learner run {n}: questions", a["questions"], b["questions"])
        c.equal(f"learner run {n}: fits", len(a["weights"]), len(b["weights"]))
        for step, (x, y) in enumerate(zip(a["weights"], b["weights"])):
            c.weights(f"learner run {n} answer {step} weights", x, y)
        c.weights(f"learner run {n} final weights", a["final"], b["final"])
    la, lb = linux["listener_space"], windows["listener_space"]
    for name in ("hrir", "source_ir"):
        c.equal(f"{name} calls", len(la[name]), len(lb[name]))
        for n, (x, y) in enumerate(zip(la[name], lb[name])):
            c.taps(f"{name} {n}", x, y)
    c.equal("kernel sets", len(la["kernels"]), len(lb["kernels"]))
    for n, (x, y) in enumerate(zip(la["kernels"], lb["kernels"])):
        for key in ("shape", "latency", "metadata"):
            c.equal(f"kernel set {n} {key}", x[key], y[key])
        c.taps(f"kernel set {n}", x["taps"], y["taps"])
    c.equal("data set integrity", linux["integrity"], windows["integrity"])
    return c


def main():
    parser = argparse.ArgumentParser()
    for name in ("linux-python", "linux-packages", "windows-python", "windows-packages", "dll",
                 "prefix", "work"):
        parser.add_argument("--" + name, required=True)
    args = parser.parse_args()
    for module in ("learner", "listener_space"):
        if not any(f.startswith(module + ".") for f in os.listdir(os.path.join(args.linux_packages,
                                                                               "corvane"))):
            sys.exit(f"corvane.{module} is missing in {args.linux_packages}: build the Linux tree first")
    os.makedirs(args.work, exist_ok=True)
    linux_out = os.path.join(args.work, "linux.json")
    windows_out = os.path.join(args.work, "windows.json")
    for stale in (linux_out, windows_out):
        if os.path.exists(stale):
            os.remove(stale)
    subprocess.run([args.linux_python, CALLS, args.linux_packages, linux_out], check=True,
                   stdin=subprocess.DEVNULL)
    code, output = wine_python.run(args.windows_python,
                                   [wine_python.windows_path(CALLS),
                                    wine_python.windows_path(args.windows_packages),
                                    wine_python.windows_path(windows_out)],
                                   args.prefix, args.dll, timeout=900)
    sys.stdout.buffer.write(output)
    if code != 0:
        sys.exit(f"the Windows calls ended with {code}")
    with open(linux_out, encoding="utf-8") as f:
        linux = json.load(f)
    with open(windows_out, encoding="utf-8") as f:
        windows = json.load(f)
    c = compare(linux, windows)
    for what, worst in c.worst.items():
        print(f"{what}: {c.inexact[what]} values not bit-equal, largest difference {worst:.3g}")
    for fault in c.faults[:40]:
        print(fault)
    if c.faults:
        print(f"{len(c.faults)} differences beyond the tolerances")
        return 1
    print("the Linux and Windows modules agree")
    return 0


if __name__ == "__main__":
    sys.exit(main())
