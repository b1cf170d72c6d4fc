"""Runs groups of ctest tests again and again and prints each test's passes and failures.

Each run is one ctest call per build tree over the tests whose labels match; the busy
loops (processes that spin for the whole of the runs) stand in for a loaded machine.
A failed run's output is kept, one file per run and tree, in the output folder.

    test_repeat.py [--runs N] [--busy K] [--labels REGEX] [--jobs J] [--out DIR] TREE ...
"""

import argparse
import os
import subprocess
import sys
import time
import xml.etree.ElementTree as ET


def run_tree(tree, labels, jobs, junit, log):
    """One ctest run over the matching tests of `tree`; {test: outcome} from its JUnit file."""
    command = ["ctest", "--test-dir", tree, "-L", labels, "-j", str(jobs),
               "--output-on-failure", "--output-junit", junit]
    with open(log, "wb") as out:
        subprocess.run(command, stdout=out, stderr=subprocess.STDOUT, check=False)
    outcomes = {}
    if not os.path.isfile(junit):
        return outcomes
    for case in ET.parse(junit).getroot().iter("testcase"):
        name = case.get("name")
        if case.find("failure") is not None or case.get("status") == "fail":
            outcomes[name] = "failed"
        elif case.find("skipped") is not None or case.get("status") in ("notrun", "disabled"):
            outcomes[name] = "skipped"
        else:
            outcomes[name] = "passed"
    return outcomes


def table(counts, runs):
    """The table of tests: runs, passes, failures, skips, failures first."""
    width = max([len("test")] + [len(name) for name in counts])
    lines = [f"{'test':<{width}}  {'runs':>4}  {'passed':>6}  {'failed':>6}  {'skipped':>7}"]
    order = sorted(counts, key=lambda n: (-counts[n]["failed"], n))
    for name in order:
        c = counts[name]
        seen = c["passed"] + c["failed"] + c["skipped"]
        lines.append(f"{name:<{width}}  {seen:>4}  {c['passed']:>6}  {c['failed']:>6}  "
                     f"{c['skipped']:>7}" + ("" if seen == runs else "  (not in every run)"))
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--busy", type=int, default=0)
    parser.add_argument("--labels", default="wine|x11")
    parser.add_argument("--jobs", type=int, default=2)
    parser.add_argument("--out", default="build/test-repeat")
    parser.add_argument("trees", nargs="+")
    args = parser.parse_args()
    trees = [t for t in args.trees if os.path.isfile(os.path.join(t, "CTestTestfile.cmake"))]
    if not trees:
        sys.exit("test_repeat: none of the trees is built: " + " ".join(args.trees))
    os.makedirs(args.out, exist_ok=True)

    busy = [subprocess.Popen(["sh", "-c", "while :; do :; done"]) for _ in range(args.busy)]
    counts = {}
    failed_runs = []
    began = time.monotonic()
    try:
        for run in range(1, args.runs + 1):
            for tree in trees:
                stem = os.path.join(args.out, f"run{run}-{os.path.basename(os.path.abspath(tree))}")
                outcomes = run_tree(tree, args.labels, args.jobs, stem + ".xml", stem + ".log")
                for name, outcome in outcomes.items():
                    counts.setdefault(name, {"passed": 0, "failed": 0, "skipped": 0})[outcome] += 1
                failed = sorted(n for n, o in outcomes.items() if o == "failed")
                if failed:
                    failed_runs.append(f"run {run}, {tree}: {', '.join(failed)} ({stem}.log)")
                else:
                    os.remove(stem + ".log")
                print(f"test_repeat: run {run}/{args.runs} {tree}: {len(outcomes)} tests, "
                      f"{len(failed)} failed", flush=True)
    finally:
        for p in busy:
            p.kill()
            p.wait()

    loads = os.getloadavg()
    print(f"\n{args.runs} runs of the tests labelled '{args.labels}' in {', '.join(trees)}, "
          f"{args.busy} busy loops beside them, {time.monotonic() - began:.0f} s, "
          f"load average at the end {loads[0]:.1f} {loads[1]:.1f} {loads[2]:.1f} "
          f"on {os.cpu_count()} processors\n")
    print(table(counts, args.runs))
    for line in failed_runs:
        print("failed: " + line)
    return 1 if failed_runs else 0


if __name__ == "__main__":
    sys.exit(main())
