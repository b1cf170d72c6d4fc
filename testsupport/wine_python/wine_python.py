"""Runs a Windows CPython (python.exe or pythonw.exe of an interpreter tree) under Wine 8,
with Wine's gaps closed for it: the standard handles are pipes (Wine 8's interpreter aborts
in init_sys_streams when its output is a regular file, as a CI log is), and this folder is
on its PYTHONPATH, so sitecustomize.py closes the other two gaps at start (wine_gaps.py).
For tests only.

    wine_python.py --prefix DIR --python EXE [--dll WINE_COMPLEX_DLL] [--exclusions FILE]
                   [--timeout S] [--env NAME=VALUE ...] -- ARG ...

With --exclusions, each pytest node id listed there (`path::name  reason`, `#` starts a
comment) is passed as --deselect. From Python: `run(...)` gives (exit code, output), and
`environment(...)` the environment to start any Windows program with whose Python children
need the gaps closed.
"""

import argparse
import os
import subprocess
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import wine_test  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))


def windows_path(path):
    """A Unix path as a Windows program under Wine names it (the Unix root is drive Z:)."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def environment(prefix, dll=None, extra=None):
    env = wine_test.wine_env(os.path.abspath(prefix))
    env["PYTHONPATH"] = windows_path(HERE)
    if dll:
        env["CORVANE_WINE_COMPLEX_DLL"] = windows_path(dll)
    env["PYTHONIOENCODING"] = "utf-8"
    env.update(extra or {})
    return env


def run(python, args, prefix, dll=None, extra_env=None, timeout=1200, cwd=None):
    """Runs `python ARGS` under Wine in `prefix`; returns (exit code or None on time-out,
    output). The output is read from a pipe until the program ends; a Wine service that
    inherited the pipe's end does not hold the caller."""
    wine_test.ensure_prefix(os.path.abspath(prefix), start_server=False)
    process = subprocess.Popen([os.path.join(wine_test.WINE_DIR, "wine64"), python, *args],
                               env=environment(prefix, dll, extra_env), cwd=cwd,
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT)
    chunks = []

    def read():
        for chunk in iter(lambda: process.stdout.read1(65536), b""):
            chunks.append(chunk)

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    try:
        code = process.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
        code = None
    reader.join(timeout=5)
    return code, b"".join(chunks)


def deselections(path):
    names = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if line:
                names += ["--deselect", line.split()[0]]
    return names


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--prefix", required=True)
    parser.add_argument("--python", required=True)
    parser.add_argument("--dll")
    parser.add_argument("--exclusions")
    parser.add_argument("--timeout", type=float, default=1200)
    parser.add_argument("--env", action="append", default=[])
    parser.add_argument("args", nargs=argparse.REMAINDER)
    options = parser.parse_args()
    args = options.args[1:] if options.args[:1] == ["--"] else options.args
    if options.exclusions:
        args += deselections(options.exclusions)
    if options.dll and not os.path.isfile(options.dll):
        sys.exit(f"{options.dll} is missing: build the Windows tree first")
    extra = dict(item.split("=", 1) for item in options.env)
    code, output = run(options.python, args, options.prefix, options.dll, extra,
                       options.timeout)
    sys.stdout.buffer.write(output)
    sys.stdout.flush()
    if code is None:
        print(f"wine_python: {options.python} did not end within {options.timeout:.0f} s")
        return 1
    return code


if __name__ == "__main__":
    sys.exit(main())
