"""Checks a VST 2 plug-in in a real host: Ardour's headless tools.

1. ardour-vst-scanner scans the plug-in: name, unique id and channel counts.
2. A Lua session (one process) puts it on a track, followed by the recorder
   plug-in, sets the given parameters, plays one second of the dummy backend's
   sine input through it and saves the session.
3. Optionally the chunk in the saved session is checked or replaced.
4. A second process loads the saved session, reads the parameters back and
   plays again.
Both runs must pass audio through the plug-in to the recorder.

Exit code 0 when every check passes; the failures are printed otherwise.
"""

import argparse
import base64
import math
import os
import re
import shlex
import shutil
import struct
import subprocess
import sys
import tempfile
import time

RATE = 48000


def parse_args():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--cache", required=True, help="folder made by ardour_cache.sh")
    ap.add_argument("--plugin", required=True, help="the plug-in's .so")
    ap.add_argument("--recorder", required=True, help="the recorder plug-in's .so")
    ap.add_argument("--name", required=True, help="effect name the host lists")
    ap.add_argument("--id", required=True, help="unique id as four characters")
    ap.add_argument("--inputs", type=int, required=True)
    ap.add_argument("--outputs", type=int, required=True)
    ap.add_argument("--param", action="append", default=[],
                    help="INDEX=VALUE (normalised) set in the first run, expected after restore")
    ap.add_argument("--restored-param", action="append", default=[],
                    help="INDEX=VALUE expected after restore (default: the --param values)")
    ap.add_argument("--chunk-magic", help="the saved session's chunk must start with these bytes")
    ap.add_argument("--chunk", help="file whose bytes replace the saved chunk before the restore")
    ap.add_argument("--chunk-hex", help="the replacement chunk as hexadecimal text")
    ap.add_argument("--latency", type=int,
                    help="latency in samples the host must report for the plug-in in both runs")
    ap.add_argument("--min-rms", type=float, default=1e-3,
                    help="least RMS the recorder must see after the plug-in")
    ap.add_argument("--work", help="scratch folder (default: a new temporary folder)")
    ap.add_argument("--keep", action="store_true", help="keep the scratch folder")
    return ap.parse_args()


def tool_env(cache, plugin_dir, home, recorder_file, channels):
    env = dict(os.environ)
    with open(os.path.join(cache, "env.sh")) as f:
        for line in f:
            m = re.match(r"export (\w+)='(.*)'$", line.strip())
            if m:
                env[m.group(1)] = m.group(2)
    env.update({
        "LXVST_PATH": plugin_dir,
        "HOME": home,
        "CORVANE_RECORDER_FILE": recorder_file,
        "CORVANE_RECORDER_CHANNELS": str(channels),
    })
    return env


def run(cmd, env, log, timeout=120):
    start = time.monotonic()
    with open(log, "w") as out:
        try:
            rc = subprocess.run(cmd, env=env, stdout=out, stderr=subprocess.STDOUT,
                                timeout=timeout, check=False).returncode
        except subprocess.TimeoutExpired:
            rc = "timeout"
    with open(log, errors="replace") as f:
        text = f.read()
    return rc, text, time.monotonic() - start


def lua_quote(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


LUA_START = """
ARDOUR.config():set_hide_dummy_backend(false)
local be = AudioEngine:set_backend("None (Dummy)", "", "")
be:set_device_name("Sine Wave"); be:set_sample_rate({rate}); be:set_buffer_size(256)
AudioEngine:start(false)
"""

LUA_PLAY = """
t:monitoring_control():set_value(ARDOUR.MonitorChoice.MonitorInput, PBD.GroupControlDisposition.NoGroup)
Session:request_roll(ARDOUR.TransportRequestSource.TRS_UI)
ARDOUR.LuaAPI.usleep(1000000)
Session:request_stop(false, false, ARDOUR.TransportRequestSource.TRS_UI)
ARDOUR.LuaAPI.usleep(100000)
print("CHECK latency", p:to_insert():signal_latency())
"""

LUA_PARAMS = """
for _, i in ipairs({{{indices}}}) do
  local v, _ = ARDOUR.LuaAPI.get_processor_param(p, i, true)
  print(string.format("CHECK param %d %.9g", i, v))
end
"""


def first_script(session_dir, name, channels, params):
    sets = "\n".join(
        f'print("CHECK set {i}", ARDOUR.LuaAPI.set_processor_param(p, {i}, {v!r}))'
        for i, v in params)
    return (LUA_START.format(rate=RATE) + f"""
create_session({lua_quote(session_dir)}, "s", {RATE})
local t = Session:new_audio_track({channels}, {channels}, nil, 1, "T",
  ARDOUR.PresentationInfo.max_order, ARDOUR.TrackMode.Normal, true):front()
-- The dummy backend has fewer capture ports than a wide track: feed every
-- track input, reusing the ports in turn.
local phys = C.StringVector()
AudioEngine:get_physical_inputs(ARDOUR.DataType("audio"), phys, 0, 0)
local names = phys:table()
for i = 0, t:n_inputs():n_audio() - 1 do
  local port = t:input():audio(i)
  if #names > 0 and not port:connected() then port:connect(names[(i % #names) + 1]) end
end
local p = ARDOUR.LuaAPI.new_plugin(Session, {lua_quote(name)}, ARDOUR.PluginType.LXVST, "")
if p:isnil() then print("CHECK missing plugin") return end
t:add_processor_by_index(p, 0, nil, true)
local r = ARDOUR.LuaAPI.new_plugin(Session, "Corvane Recorder", ARDOUR.PluginType.LXVST, "")
if r:isnil() then print("CHECK missing recorder") return end
t:add_processor_by_index(r, 1, nil, true)
{sets}
""" + LUA_PLAY + LUA_PARAMS.format(indices=", ".join(str(i) for i, _ in params)) + """
Session:save_state("", false, false, false, false, false)
print("CHECK saved")
""")


def second_script(session_dir, params):
    return (LUA_START.format(rate=RATE) + f"""
load_session({lua_quote(session_dir)}, "s")
local t = Session:route_by_name("T"):to_track()
local p = t:nth_plugin(0)
if p:isnil() then print("CHECK missing plugin") return end
print("CHECK restored", p:display_name())
""" + LUA_PARAMS.format(indices=", ".join(str(i) for i, _ in params)) + LUA_PLAY + """
print("CHECK played")
""")


def checks(text):
    found = {}
    for line in text.splitlines():
        if line.startswith("CHECK "):
            parts = line[6:].split(None, 1)
            found.setdefault(parts[0], []).append(parts[1] if len(parts) > 1 else "")
    return found


def recorded_rms(path, channels):
    """RMS per channel of what the recorder saw, skipping the first 0.1 s."""
    if not os.path.exists(path):
        return None
    with open(path, "rb") as f:
        data = f.read()
    frames = len(data) // (4 * channels)
    skip = min(frames, RATE // 10)
    values = struct.unpack(f"<{frames * channels}f", data[:frames * channels * 4])
    out = []
    for c in range(channels):
        xs = values[skip * channels + c::channels]
        out.append(math.sqrt(sum(x * x for x in xs) / len(xs)) if xs else 0.0)
    return frames, out


def parse_params(items):
    out = []
    for item in items:
        index, value = item.split("=", 1)
        out.append((int(index), float(value)))
    return out


def plugin_chunk(session_file, unique_id, replacement=None):
    """The base64 chunk of the plug-in's processor in a saved session, and the
    session text with it replaced when replacement (bytes) is given."""
    with open(session_file) as f:
        text = f.read()
    proc = re.search(r'<Processor [^>]*unique-id="%d"[^>]*>.*?</Processor>' % unique_id, text, re.S)
    if not proc:
        return None, text
    chunk = re.search(r'(<chunk program="0">)([^<]*)(</chunk>)', proc.group(0))
    if not chunk:
        return None, text
    if replacement is not None:
        body = (proc.group(0)[:chunk.start(2)] + base64.b64encode(replacement).decode("ascii") +
                proc.group(0)[chunk.end(2):])
        text = text[:proc.start()] + body + text[proc.end():]
    return base64.b64decode(chunk.group(2)), text


def main():
    args = parse_args()
    params = parse_params(args.param)
    restored = parse_params(args.restored_param) if args.restored_param else params
    want_id = int.from_bytes(args.id.encode("latin-1"), "big")
    work = args.work or tempfile.mkdtemp(prefix="corvane-ardour-")
    if args.work:
        shutil.rmtree(work, ignore_errors=True)
        os.makedirs(work)
    plugin_dir = os.path.join(work, "plugins")
    os.makedirs(plugin_dir)
    plugin = os.path.join(plugin_dir, os.path.basename(args.plugin))
    shutil.copy(args.plugin, plugin)
    recorder = os.path.join(plugin_dir, "CorvaneRecorder.so")
    shutil.copy(args.recorder, recorder)
    # The host drops a cache entry that is not newer than its plug-in file, and
    # stores the entry's time in whole seconds: date the copies a minute back.
    past = int(time.time()) - 60
    for path in (plugin, recorder):
        os.utime(path, (past, past))
    home = os.path.join(work, "home")
    os.makedirs(home)
    session_dir = os.path.join(work, "session")
    failures = []
    started = time.monotonic()

    def fail(text):
        failures.append(text)
        print("FAIL:", text)

    def env_for(run_name):
        return tool_env(args.cache, plugin_dir, home,
                        os.path.join(work, run_name + ".raw"), args.outputs)

    tools = tool_env(args.cache, plugin_dir, home, "", args.outputs)["ARDOUR_ROOT"]
    scanner = os.path.join(tools, "ardour-vst-scanner")
    luasession = os.path.join(tools, "luasession")

    # 1. Scan (this also fills the host's plug-in cache in HOME for the sessions).
    rc, text, secs = run([scanner, "-v", "-f", plugin], env_for("scan"),
                         os.path.join(work, "scan.log"))
    print(f"scan: exit {rc} in {secs:.1f} s")
    m = re.search(r"<VST2Info ([^>]*)>", text)
    if rc != 0 or not m:
        fail(f"scanner found no plug-in (exit {rc})\n{text[-2000:]}")
    else:
        info = dict(re.findall(r'(\w+)="([^"]*)"', m.group(1)))
        expect = {"name": args.name, "id": str(want_id), "n_inputs": str(args.inputs),
                  "n_outputs": str(args.outputs), "can_process_replace": "1"}
        for key, value in expect.items():
            if info.get(key) != value:
                fail(f"scan: {key} is {info.get(key)!r}, expected {value!r}")
    rc, text, _ = run([scanner, "-f", recorder], env_for("scan"), os.path.join(work, "scan2.log"))
    if rc != 0:
        fail(f"scanner refused the recorder (exit {rc})")

    def session_run(run_name, script):
        path = os.path.join(work, run_name + ".lua")
        with open(path, "w") as f:
            f.write(script)
        cmd = ["stdbuf", "-o0", luasession, path]
        rc, text, secs = run(cmd, env_for(run_name), os.path.join(work, run_name + ".log"))
        print(f"{run_name}: exit {rc} in {secs:.1f} s")
        found = checks(text)
        if "missing" in found:
            fail(f"{run_name}: {found['missing']} not found by the host")
        return rc, text, found

    def check_latency(run_name, found):
        if args.latency is None:
            return
        got = found.get("latency", [])
        if not got or any(int(v) != args.latency for v in got):
            fail(f"{run_name}: host reports latency {got}, expected {args.latency}")

    def check_audio(run_name):
        got = recorded_rms(os.path.join(work, run_name + ".raw"), args.outputs)
        if got is None or got[0] < RATE // 2:
            fail(f"{run_name}: the recorder saw {0 if got is None else got[0]} frames")
            return
        frames, levels = got
        print(f"{run_name}: {frames} frames after the plug-in, RMS {', '.join(f'{v:.4g}' for v in levels)}")
        for c, v in enumerate(levels):
            if not v > args.min_rms:
                fail(f"{run_name}: output {c} RMS {v:.3g} is not above {args.min_rms}")

    def check_params(run_name, found, params):
        got = {}
        for item in found.get("param", []):
            i, v = item.split()
            got[int(i)] = float(v)
        for i, v in params:
            if i not in got or abs(got[i] - v) > 1e-6:
                fail(f"{run_name}: parameter {i} is {got.get(i)}, expected {v}")

    # 2. First session: set, play, save.
    rc, text, found = session_run("first", first_script(session_dir, args.name, args.inputs, params))
    if "saved" not in found:
        fail(f"first: session not saved (exit {rc})\n{text[-3000:]}")
    else:
        for item in found.get("set", []):
            if item.split()[-1] != "true":
                fail(f"first: set_processor_param {item}")
        check_params("first", found, params)
        check_latency("first", found)
        check_audio("first")

    # 3. The saved chunk.
    session_file = os.path.join(session_dir, "s.ardour")
    if not failures and (args.chunk_magic or args.chunk or args.chunk_hex):
        replacement = bytes.fromhex(args.chunk_hex) if args.chunk_hex else None
        if args.chunk:
            with open(args.chunk, "rb") as f:
                replacement = f.read()
        saved, text = plugin_chunk(session_file, want_id, replacement)
        if saved is None:
            fail("the saved session holds no chunk for the plug-in")
        else:
            print(f"saved chunk: {len(saved)} bytes")
            if args.chunk_magic and not saved.startswith(args.chunk_magic.encode("latin-1")):
                fail(f"saved chunk starts {saved[:8]!r}, expected {args.chunk_magic!r}")
            if replacement is not None:
                with open(session_file, "w") as f:
                    f.write(text)

    # 4. Second process: restore and play.
    if not failures:
        rc, text, found = session_run("second", second_script(session_dir, restored))
        if "played" not in found:
            fail(f"second: restored session did not play (exit {rc})\n{text[-3000:]}")
        else:
            check_params("second", found, restored)
            check_latency("second", found)
            check_audio("second")

    print(f"ardour check: {len(failures)} failure(s) in {time.monotonic() - started:.1f} s")
    if failures and not args.keep:
        print("scratch folder kept:", work)
    elif not args.keep and not args.work:
        shutil.rmtree(work, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
