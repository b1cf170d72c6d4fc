"""Runs one Windows test program under Wine, all of its cases in one Wine start.

The prefix is made once (wineboot) and shared by every program of a run; its server
stays up between programs for a while, so each start costs little. Cases that cannot
hold on Windows are left out by name: the exclusion file lists one GoogleTest name per
line with the reason beside it (`Suite.Case  reason`, `#` starts a comment).

    wine_test.py --prefix DIR --init
    wine_test.py --prefix DIR --exclusions FILE [--timeout S] PROGRAM [ARG ...]
"""

import argparse
import fcntl
import os
import subprocess
import sys
import tempfile

WINE_DIR = "/usr/lib/wine"


def wine_env(prefix):
    env = dict(os.environ)
    env["WINEPREFIX"] = prefix
    env["WINEDEBUG"] = "-all"
    env["WINEARCH"] = "win64"
    # No Mono or Gecko installer at prefix creation, and no display for console programs.
    env["WINEDLLOVERRIDES"] = "mscoree,mshtml="
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    return env


def ensure_prefix(prefix, start_server):
    """Makes the prefix when it is not there yet (one maker at a time); starts its server."""
    os.makedirs(os.path.dirname(prefix) or ".", exist_ok=True)
    env = wine_env(prefix)
    with open(prefix + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not os.path.isfile(os.path.join(prefix, "system.reg")):
            subprocess.run([os.path.join(WINE_DIR, "wine64"), "wineboot", "-i"], env=env,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True,
                           timeout=300)
        if not start_server:
            return
        # The server outlives the last program by a minute, so the next starts at once; the
        # prefix's own services start here, so that none of them holds a test's output open.
        subprocess.run([os.path.join(WINE_DIR, "wineserver"), "-p60"], env=env,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=False)
        subprocess.run([os.path.join(WINE_DIR, "wine64"), "cmd", "/c", "exit"], env=env,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=False, timeout=120)


def exclusions(path):
    names = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if line:
                names.append(line.split()[0])
    return names


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--prefix", required=True)
    parser.add_argument("--init", action="store_true")
    parser.add_argument("--exclusions")
    parser.add_argument("--timeout", type=float, default=1200)
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    prefix = os.path.abspath(args.prefix)
    ensure_prefix(prefix, start_server=args.init)
    if args.init:
        return 0
    if not args.command:
        sys.exit("no program given")
    command = [os.path.join(WINE_DIR, "wine64")] + args.command
    if args.exclusions:
        excluded = exclusions(args.exclusions)
        if excluded:
            command.append("--gtest_filter=-" + ":".join(excluded))
    # The output goes through a file: a Wine process that outlives the program (a service
    # the server started for it) keeps a file open, not the output pipe of the caller.
    with tempfile.TemporaryFile() as output:
        try:
            result = subprocess.run(command, env=wine_env(prefix), timeout=args.timeout,
                                    stdin=subprocess.DEVNULL, stdout=output,
                                    stderr=subprocess.STDOUT)
            code = result.returncode
        except subprocess.TimeoutExpired:
            code = None
        output.seek(0)
        sys.stdout.buffer.write(output.read())
        sys.stdout.flush()
    if code is None:
        print(f"wine_test: {args.command[0]} did not end within {args.timeout:.0f} s")
        return 1
    return code


if __name__ == "__main__":
    sys.exit(main())
