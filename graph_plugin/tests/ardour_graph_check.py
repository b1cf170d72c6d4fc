"""Checks the graph plug-in builds in a real host: Ardour's headless tools.

--scan N ...     ardour-vst-scanner scans each build CorvaneGraph<N>: name,
                 vendor, unique id and channel counts.
--session N      a session with build N on a track, then the recorder:
                 1. created and saved with a fresh instance (silence, latency 0);
                 2. a graph chunk (gain 0.5, 64 samples of delay) is written into
                    the saved session; a new process restores it (the host turns
                    mains on and then sets the chunk), plays audio through the
                    graph and saves again;
                 3. the chunk saved is the same graph; a third process restores
                    that session and plays the same graph.

Uses the helpers of platform/vst2/tests/ardour_check.py (given with --harness).
Exit code 0 when every check passes.
"""

import argparse
import base64
import importlib.util
import os
import re
import shutil
import struct
import sys
import time

GAIN = 0.5
DELAY = 64


def parse_args():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--harness", required=True, help="ardour_check.py")
    ap.add_argument("--cache", required=True, help="folder made by platform/vst2/tests/ardour_cache.sh")
    ap.add_argument("--plugin-dir", required=True, help="folder holding CorvaneGraph<N>.so")
    ap.add_argument("--recorder", required=True, help="the recorder plug-in's .so")
    ap.add_argument("--work", required=True, help="scratch folder (emptied first)")
    ap.add_argument("--scan", type=int, nargs="*", default=[], help="builds to scan")
    ap.add_argument("--session", type=int, nargs="*", default=[], help="builds to run in sessions")
    return ap.parse_args()


def load_harness(path):
    module_spec = importlib.util.spec_from_file_location("ardour_check", path)
    module = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(module)
    return module


def unique_id(n):
    return int.from_bytes(b"CvG" + bytes([0x30 + n]), "big")


def gain_graph(n, rate):
    """A graph description with n inputs and outputs: identity dry matrix, one
    single-tap FIR of GAIN per output, DELAY samples of output delay."""
    out = bytearray(b"CVG1")
    out += struct.pack("<iiiiii", rate, n, n, n, 0, 0)        # rate, inputs, outputs, firs, biquads, level mode
    out += struct.pack("<ddd", 1.0, 3.0, 0.0)                 # input gain, lift, offset
    out += struct.pack("<iI", 0, 0)                           # alignment delay, flags
    for o in range(n):
        out += struct.pack("<i", DELAY)
        out += struct.pack(f"<{n}d", *[1.0 if i == o else 0.0 for i in range(n)])
    for o in range(n):
        out += struct.pack("<iiId", o, o, 1, GAIN)
    return bytes(out)


def copy_dated(src, dst):
    # The host drops a cache entry that is not newer than its plug-in file and
    # stores the entry's time in whole seconds: date the copies a minute back.
    shutil.copy(src, dst)
    past = int(time.time()) - 60
    os.utime(dst, (past, past))


def with_chunk(text, uid, chunk):
    """The session text with the plug-in's processor holding `chunk`."""
    proc = re.search(r'<Processor [^>]*unique-id="%d"[^>]*>.*?</Processor>' % uid, text, re.S)
    if not proc:
        return None
    body = proc.group(0)
    node = '<chunk program="0">%s</chunk>' % base64.b64encode(chunk).decode("ascii")
    body, count = re.subn(r"<lxvst([^>]*?)/>", lambda m: "<lxvst%s>%s</lxvst>" % (m.group(1), node),
                          body, count=1)
    if count == 0:
        body, count = re.subn(r"(<lxvst[^>]*>)(.*?)(</lxvst>)",
                              lambda m: m.group(1) + node + m.group(3), body, count=1, flags=re.S)
    if count == 0:
        return None
    return text[:proc.start()] + body + text[proc.end():]


def main():
    args = parse_args()
    h = load_harness(args.harness)
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    failures = []
    started = time.monotonic()

    def fail(text):
        failures.append(text)
        print("FAIL:", text)

    tools = h.tool_env(args.cache, args.work, args.work, "", 1)["ARDOUR_ROOT"]
    scanner = os.path.join(tools, "ardour-vst-scanner")
    luasession = os.path.join(tools, "luasession")

    # Scans: every build in a folder of its own.
    for n in args.scan:
        folder = os.path.join(args.work, f"scan{n}")
        os.makedirs(os.path.join(folder, "home"))
        plugin = os.path.join(folder, f"CorvaneGraph{n}.so")
        copy_dated(os.path.join(args.plugin_dir, f"CorvaneGraph{n}.so"), plugin)
        env = h.tool_env(args.cache, folder, os.path.join(folder, "home"), "", n)
        rc, text, _ = h.run([scanner, "-v", "-f", plugin], env, os.path.join(folder, "scan.log"))
        m = re.search(r"<VST2Info ([^>]*)>", text)
        if rc != 0 or not m:
            fail(f"scan {n}: no plug-in found (exit {rc})\n{text[-2000:]}")
            continue
        info = dict(re.findall(r'(\w+)="([^"]*)"', m.group(1)))
        expect = {"name": "Corvane Graph", "creator": "Corvane", "category": "Effect",
                  "id": str(unique_id(n)), "n_inputs": str(n), "n_outputs": str(n),
                  "can_process_replace": "1", "has_editor": "0"}
        wrong = {k: (info.get(k), v) for k, v in expect.items() if info.get(k) != v}
        if wrong:
            fail(f"scan {n}: {wrong}")
    if args.scan:
        print(f"scanned {len(args.scan)} build(s) in {time.monotonic() - started:.1f} s")

    # Sessions.
    for n in args.session:
        folder = os.path.join(args.work, f"session{n}")
        plugins = os.path.join(folder, "plugins")
        home = os.path.join(folder, "home")
        os.makedirs(plugins)
        os.makedirs(home)
        plugin = os.path.join(plugins, f"CorvaneGraph{n}.so")
        copy_dated(os.path.join(args.plugin_dir, f"CorvaneGraph{n}.so"), plugin)
        recorder = os.path.join(plugins, "CorvaneRecorder.so")
        copy_dated(args.recorder, recorder)
        session_dir = os.path.join(folder, "session")
        session_file = os.path.join(session_dir, "s.ardour")
        uid = unique_id(n)
        chunk = gain_graph(n, h.RATE)

        def env_for(run_name):
            return h.tool_env(args.cache, plugins, home, os.path.join(folder, run_name + ".raw"), n)

        for so in (plugin, recorder):
            h.run([scanner, "-f", so], env_for("scan"), os.path.join(folder, "scan.log"))

        def session_run(run_name, script):
            path = os.path.join(folder, run_name + ".lua")
            with open(path, "w") as f:
                f.write(script)
            rc, text, secs = h.run(["stdbuf", "-o0", luasession, path], env_for(run_name),
                                   os.path.join(folder, run_name + ".log"))
            print(f"session {n} {run_name}: exit {rc} in {secs:.1f} s")
            found = h.checks(text)
            if "missing" in found:
                fail(f"session {n} {run_name}: {found['missing']} not found by the host")
            return rc, text, found

        def check_run(run_name, found, latency, silent):
            got = found.get("latency", [])
            if not got or any(int(v) != latency for v in got):
                fail(f"session {n} {run_name}: host reports latency {got}, expected {latency}")
            rms = h.recorded_rms(os.path.join(folder, run_name + ".raw"), n)
            if rms is None or rms[0] < h.RATE // 2:
                fail(f"session {n} {run_name}: the recorder saw {0 if rms is None else rms[0]} frames")
                return None
            levels = rms[1]
            print(f"session {n} {run_name}: RMS {', '.join(f'{v:.4g}' for v in levels)}")
            if silent and any(v != 0.0 for v in levels):
                fail(f"session {n} {run_name}: a fresh instance played {levels}")
            if not silent and not all(v > 1e-3 for v in levels):
                fail(f"session {n} {run_name}: no audio through the graph: {levels}")
            return levels

        save = '\nSession:save_state("", false, false, false, false, false)\nprint("CHECK saved")\n'

        # 1. Fresh instance: silence, nothing to save as a chunk.
        rc, text, found = session_run("first", h.first_script(session_dir, "Corvane Graph", n, []))
        if "saved" not in found:
            fail(f"session {n} first: not saved (exit {rc})\n{text[-3000:]}")
            continue
        check_run("first", found, 0, silent=True)

        # 2. The graph chunk written into the session, restored, played, saved.
        with open(session_file) as f:
            text = with_chunk(f.read(), uid, chunk)
        if text is None:
            fail(f"session {n}: no place for the chunk in the saved session")
            continue
        with open(session_file, "w") as f:
            f.write(text)
        rc, text, found = session_run("second", h.second_script(session_dir, []) + save)
        if "saved" not in found:
            fail(f"session {n} second: restored session did not play and save (exit {rc})\n{text[-3000:]}")
            continue
        second = check_run("second", found, DELAY, silent=False)

        # 3. The same graph saved, and restored in a third process.
        saved, _ = h.plugin_chunk(session_file, uid)
        if saved != chunk:
            fail(f"session {n}: saved chunk is {None if saved is None else len(saved)} bytes, "
                 f"not the {len(chunk)}-byte graph")
            continue
        rc, text, found = session_run("third", h.second_script(session_dir, []))
        if "played" not in found:
            fail(f"session {n} third: restored session did not play (exit {rc})\n{text[-3000:]}")
            continue
        third = check_run("third", found, DELAY, silent=False)
        if second and third and any(abs(a - b) > 0.01 * max(a, b) for a, b in zip(second, third)):
            fail(f"session {n}: levels differ between the restores: {second} {third}")

    print(f"graph plug-in ardour check: {len(failures)} failure(s) in {time.monotonic() - started:.1f} s")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
