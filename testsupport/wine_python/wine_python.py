"""Runs a Windows CPython (python.exe or pythonw.exe of an interpreter tree) under Wine 8,
with Wine's gaps closed for it: the standard handles are pipes (Wine 8's interpreter aborts
in init_sys_streams when its output is a regular file, as a CI log is), and the tree's
lib/site-packages holds corvane_wine_gaps.pth, which closes the others at every start of
that tree (wine_gaps.py), also in a child that a test starts with an environment of its own.
The prefix's crash debugger is turned off, so a program that aborts ends instead of waiting
for a debugger without a display. For tests only.

    wine_python.py --prefix DIR --python EXE [--dll WINE_COMPLEX_DLL] [--exclusions FILE]
                   [--timeout S] [--env NAME=VALUE ...] -- ARG ...

With --exclusions, each pytest node id listed there (`path::name  reason`, `#` starts a
comment) is passed as --deselect. From Python: `run(...)` gives (exit code, output);
`install_gaps(tree, dll)` and `without_crash_debugger(prefix)` prepare a tree and a prefix
for a Windows program that starts the tree's interpreter itself (give that program pipes or
/dev/null as its standard handles, which its children inherit).
"""

import argparse
import os
import subprocess
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import wine_test  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))


def windows_path(path):
    """A Unix path as a Windows program under Wine names it (the Unix root is drive Z:)."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def tree_of(python):
    """The interpreter tree of python.exe (its folder) or of bin/pythonw.exe."""
    folder = os.path.dirname(os.path.abspath(python))
    return os.path.dirname(folder) if os.path.basename(folder).lower() == "bin" else folder


def install_gaps(tree, dll):
    """Writes corvane_wine_gaps.pth into the tree's lib/site-packages: at interpreter start
    it closes the gaps with `dll` (a no-op on Windows)."""
    line = (f"import sys; sys.path.append(r\"{windows_path(HERE)}\"); import wine_gaps; "
            f"wine_gaps.close_gaps(r\"{windows_path(dll)}\")\n")
    path = os.path.join(tree, "lib", "site-packages", "corvane_wine_gaps.pth")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == line:
                return
    except FileNotFoundError:
        pass
    written = f"{path}.{os.getpid()}"   # tests starting at once each write their own
    with open(written, "w", encoding="utf-8") as f:
        f.write(line)
    os.replace(written, path)


AEDEBUG = r"HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug"


def without_crash_debugger(prefix):
    """Removes the prefix's AeDebug debugger once (winedbg would wait for a display)."""
    mark = os.path.join(prefix, ".corvane-no-crash-debugger")
    if os.path.exists(mark):
        return
    subprocess.run([os.path.join(wine_test.WINE_DIR, "wine64"), "reg", "delete", AEDEBUG, "/v",
                    "Debugger", "/f"], env=wine_test.wine_env(prefix), stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120, check=False)
    open(mark, "w").close()


def environment(prefix, extra=None):
    env = wine_test.wine_env(os.path.abspath(prefix))
    env["PYTHONIOENCODING"] = "utf-8"
    env.update(extra or {})
    return env


def run(python, args, prefix, dll=None, extra_env=None, timeout=1200, cwd=None):
    """Runs `python ARGS` under Wine in `prefix`; returns (exit code or None on time-out,
    output). The output is read from a pipe until the program ends; a Wine service that
    inherited the pipe's end does not hold the caller."""
    prefix = os.path.abspath(prefix)
    wine_test.ensure_prefix(prefix, start_server=True)
    without_crash_debugger(prefix)
    if dll:
        install_gaps(tree_of(python), dll)
    process = subprocess.Popen([os.path.join(wine_test.WINE_DIR, "wine64"), python, *args],
                               env=environment(prefix, extra_env), cwd=cwd,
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
    return [word for name in wine_test.exclusions(path) for word in ("--deselect", name)]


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
