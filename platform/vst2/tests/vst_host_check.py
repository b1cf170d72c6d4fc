"""The plug-ins in a VST 2 host that others wrote: DawDreamer (JUCE's plug-in host), on Linux
with the Linux tree's .so files and, under Wine, on the Windows interpreter with the Windows
tree's DLLs, the same runs on both (dawdreamer_render.py):

- CorvaneGraph1, 2 and 8: a graph (biquads, FIRs, one with a convolution tail, delays, the
  room reverb) handed over as a program chunk in an .fxp preset, three seconds played with
  Bypass automated on and off again; the host's saved state is the graph's chunk, and a new
  instance given that saved state plays the same first second;
- CorvaneVolume: Lift and Offset set as parameters and Mode automated from More to Smooth,
  four seconds played (the leveller boosts from 2 s on); the host's saved state holds those
  settings, and a new instance given it plays three seconds with them.

The Linux host's samples must equal those of the Linux libraries for the same graph, input
and calls (the graph library's cvg_ functions, the volume's cv_ functions) exactly; the
Windows host's within FLOAT_TOLERANCE of full scale. What each host shows of the plug-ins
(channels, parameter names and texts, latency) must be as expected on both.

    vst_host_check.py --linux-python EXE --linux-plugins DIR --linux-graph-library SO
                      --windows-python EXE --windows-plugins DIR --windows-site DIR
                      --dll WINE_COMPLEX_DLL --prefix WINE_PREFIX --work DIR
"""

import argparse
import ctypes
import json
import math
import os
import shutil
import struct
import subprocess
import sys

import numpy

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "testsupport", "wine_python"))
import wine_python  # noqa: E402

RENDER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "dawdreamer_render.py")
RATE = 48000
BLOCK = 512
SECONDS = 3.0
FRAMES = int(RATE * SECONDS)
RESTORED_SECONDS = 1.0
# Block boundaries, where the host sets parameters; after the restored instances' second.
BYPASS_ON, BYPASS_OFF = 100 * BLOCK, 200 * BLOCK
# The leveller boosts only after 2 s, by tenths of a dB a second: four seconds with Mode at
# More, then Smooth from the first block after 3 s; three seconds restored (Smooth).
VOLUME_SECONDS = 4.0
VOLUME_FRAMES = int(RATE * VOLUME_SECONDS)
SMOOTH_FROM = 282 * BLOCK
VOLUME_RESTORED_SECONDS = 3.0
LIFT_DB, OFFSET_DB = 6.0, 12.0                     # the volume's Lift and Offset
FLOAT_TOLERANCE = 1e-6
GRAPH_BUILDS = (1, 2, 8)


def graph_id(n):
    return b"CvG" + bytes([0x30 + n])


def lowpass(frequency, q):
    """The coefficients b0 b1 b2 a1 a2 of a second-order low-pass section."""
    w = 2 * math.pi * frequency / RATE
    alpha = math.sin(w) / (2 * q)
    a0 = 1 + alpha
    b = (1 - math.cos(w)) / 2
    return [b / a0, 2 * b / a0, b / a0, -2 * math.cos(w) / a0, (1 - alpha) / a0]


def graph(n):
    """A graph description with n inputs and outputs: a dry matrix that mixes in the next
    channel, an input-side low-pass per input, an output-side section per output, per output
    a three-tap FIR and output 0 a 300-tap one beside it (two tail partitions), output
    delays of 16 samples a channel, and the room reverb (a pair, or one channel for n = 1)."""
    firs = [(o, o, [0.6, 0.25, -0.1]) for o in range(n)]
    firs.append((0, (n - 1) // 2, [0.3 * 0.99 ** t * (-1) ** t for t in range(300)]))
    biquads = [(0, c, lowpass(6000 + 500 * c, 0.707)) for c in range(n)]
    biquads += [(1, c, [0.9, -0.2, 0.05, -0.3, 0.1]) for c in range(n)]
    flags = 1 << 5
    out = bytearray(b"CVG1")
    out += struct.pack("<iiiiii", RATE, n, n, len(firs), len(biquads), 0)
    out += struct.pack("<ddd", 0.8, 3.0, 0.0)
    out += struct.pack("<iI", 0, flags)
    for o in range(n):
        row = [0.0] * n
        row[o] += 0.9
        row[(o + 1) % n] += 0.1
        out += struct.pack("<i", 16 * o) + struct.pack(f"<{n}d", *row)
    for side, channel, coefs in biquads:
        out += struct.pack("<Ii5d", side, channel, *coefs)
    for output, source, taps in firs:
        out += struct.pack("<iiI", output, source, len(taps))
        out += struct.pack(f"<{len(taps)}d", *taps)
    out += b"CVV1" if n > 1 else b"CVV2"
    out += struct.pack("<ii", 0, 1 if n > 1 else 0)
    out += struct.pack("<5d", 0.25, 1.0, 1.0, 0.99, 0.3) + struct.pack("<i", 480)
    for length in (113, 337, 127, 353):
        out += struct.pack("<id", length, 0.6)
    for length in (1361, 1493, 1627, 1777, 1901, 2053, 2203, 2351):
        out += struct.pack("<idd", length, 0.8, 0.3)
    return bytes(out)


def fxp(fx_id, version, chunk):
    """A VST 2 program file whose program is an opaque chunk ('FPCh')."""
    body = (b"FPCh" + struct.pack(">i", 1) + fx_id + struct.pack(">ii", version, 1)
            + b"Corvane sound".ljust(28, b"\0") + struct.pack(">i", len(chunk)) + chunk)
    return b"CcnK" + struct.pack(">i", len(body)) + body


def bank_chunk(data):
    """(plug-in id, chunk) of a VST 2 bank file whose bank is an opaque chunk ('FBCh'), as
    hosts save an instance: 28 bytes of header fields, 128 reserved, the chunk's size."""
    if len(data) < 160 or data[:4] != b"CcnK" or data[8:12] != b"FBCh":
        return None, None
    size = struct.unpack(">i", data[156:160])[0]
    return data[16:20], data[160:160 + size] if 160 + size == len(data) else None


def signal(channels, frames, seed, level):
    """Tones on every channel (a different pair each) under a little noise."""
    t = numpy.arange(frames) / RATE
    noise = numpy.random.default_rng(seed).standard_normal((channels, frames))
    tones = [numpy.sin(2 * math.pi * (110 + 70 * c) * t)
             + 0.5 * numpy.sin(2 * math.pi * (1500 + 333 * c) * t) for c in range(channels)]
    return (level * (numpy.array(tones) + 0.2 * noise)).astype(numpy.float32)


def plan(work):
    """Writes the runs' inputs, presets and automation into `work`; returns the plan."""
    def save(name, array):
        numpy.save(os.path.join(work, name), array)
        return name

    runs = []
    for n in GRAPH_BUILDS:
        name = f"graph{n}"
        with open(os.path.join(work, name + ".fxp"), "wb") as f:
            f.write(fxp(graph_id(n), 700, graph(n)))
        bypass = numpy.zeros(FRAMES, numpy.float32)
        bypass[BYPASS_ON:BYPASS_OFF] = 1.0
        runs.append({"name": name, "plugin": f"CorvaneGraph{n}",
                     "input": save(name + "_in.npy", signal(n, FRAMES, n, 0.2)),
                     "preset": name + ".fxp",
                     "automation": {"0": save(name + "_bypass.npy", bypass)},
                     "seconds": SECONDS, "save_state": True, "texts": [[0, 1.0], [0, 0.0]]})
        runs.append({"name": name + "_restored", "plugin": f"CorvaneGraph{n}",
                     "input": name + "_in.npy", "state_of": name, "seconds": RESTORED_SECONDS})
    mode = numpy.full(VOLUME_FRAMES, 1.0, numpy.float32)
    mode[SMOOTH_FROM:] = 0.5
    runs.append({"name": "volume", "plugin": "CorvaneVolume",
                 "input": save("volume_in.npy", signal(2, VOLUME_FRAMES, 20, 0.005)),
                 "parameters": {"1": LIFT_DB / 12, "2": OFFSET_DB / 48},
                 "automation": {"0": save("volume_mode.npy", mode)},
                 "seconds": VOLUME_SECONDS, "save_state": True,
                 "texts": [[0, 0.0], [0, 0.5], [0, 1.0], [1, LIFT_DB / 12], [2, OFFSET_DB / 48]]})
    runs.append({"name": "volume_restored", "plugin": "CorvaneVolume", "input": "volume_in.npy",
                 "state_of": "volume", "seconds": VOLUME_RESTORED_SECONDS})
    return {"rate": RATE, "block": BLOCK, "runs": runs}


class Libraries:
    """The Linux tree's graph library and the volume's cv_ face, for the expected samples."""

    def __init__(self, graph_library, volume):
        pointer, integer = ctypes.c_void_p, ctypes.c_int
        self.g = ctypes.CDLL(graph_library)
        self.g.cvg_create.restype = pointer
        self.g.cvg_create.argtypes = [ctypes.c_char_p, integer]
        self.g.cvg_destroy.argtypes = [pointer]
        self.g.cvg_latency.argtypes = [pointer]
        self.g.cvg_bypass.argtypes = [pointer, integer]
        self.g.cvg_process.argtypes = [pointer, pointer, pointer, integer]
        self.v = ctypes.CDLL(volume)
        self.v.cv_create.restype = pointer
        self.v.cv_create.argtypes = [ctypes.c_double]
        self.v.cv_destroy.argtypes = [pointer]
        self.v.cv_settings.argtypes = [pointer, integer, ctypes.c_float, ctypes.c_float]
        self.v.cv_process.argtypes = [pointer, pointer, integer]

    def graph(self, description, planar, bypass_span=None):
        """(latency, planar output) of the graph on `planar`, Bypass on over the span."""
        handle = self.g.cvg_create(description, len(description))
        if not handle:
            raise RuntimeError("the graph library refuses the test graph")
        try:
            frames = planar.shape[1]
            edges = sorted({0, frames, *[e for e in bypass_span or () if e < frames]})
            source = numpy.ascontiguousarray(planar.T)
            out = numpy.zeros_like(source)
            for start, end in zip(edges, edges[1:]):
                on = bypass_span is not None and bypass_span[0] <= start < bypass_span[1]
                self.g.cvg_bypass(handle, int(on))
                self.g.cvg_process(handle, source[start:].ctypes.data, out[start:].ctypes.data,
                                   end - start)
            return self.g.cvg_latency(handle), out.T
        finally:
            self.g.cvg_destroy(handle)

    def volume(self, planar, modes):
        """The leveller's output for `planar` stereo with LIFT_DB and OFFSET_DB, `modes` =
        [(first frame, level mode), ...]."""
        handle = self.v.cv_create(float(RATE))
        try:
            buffer = numpy.ascontiguousarray(planar.T)
            ends = [start for start, _ in modes[1:]] + [planar.shape[1]]
            for (start, mode), end in zip(modes, ends):
                self.v.cv_settings(handle, mode, LIFT_DB, OFFSET_DB)
                self.v.cv_process(handle, buffer[start:].ctypes.data, end - start)
            return buffer.T
        finally:
            self.v.cv_destroy(handle)


def expected_samples(libraries, work, runs):
    inputs = {run["name"]: numpy.load(os.path.join(work, run["input"])) for run in runs}
    expected = {}
    for n in GRAPH_BUILDS:
        name = f"graph{n}"
        expected[name + "_latency"], expected[name] = libraries.graph(
            graph(n), inputs[name], (BYPASS_ON, BYPASS_OFF))
    expected["volume"] = libraries.volume(inputs["volume"], [(0, 2), (SMOOTH_FROM, 1)])
    restored = inputs["volume_restored"][:, :int(RATE * VOLUME_RESTORED_SECONDS)]
    expected["volume_restored"] = libraries.volume(restored, [(0, 1)])
    return expected


class Check:
    def __init__(self):
        self.faults = []
        self.lines = []

    def expect(self, what, got, wanted):
        if got != wanted:
            self.faults.append(f"{what}: {got!r}, expected {wanted!r}")

    def samples(self, what, got, wanted, tolerance):
        if got.shape != wanted.shape:
            return self.faults.append(f"{what}: shape {got.shape}, expected {wanted.shape}")
        if not numpy.abs(wanted).max() > 1e-3:
            return self.faults.append(f"{what}: the expected output is silent")
        difference = numpy.abs(got.astype(numpy.float64) - wanted.astype(numpy.float64))
        worst = float(difference.max())
        self.lines.append(f"{what}: worst difference {worst:.3g}, "
                          f"{100 * float(numpy.mean(difference == 0.0)):.1f} % equal to the bit")
        if not worst <= tolerance:
            at = numpy.unravel_index(int(difference.argmax()), difference.shape)
            self.faults.append(f"{what}: channel {at[0]} frame {at[1]}: {got[at]!r}, expected "
                               f"{wanted[at]!r} (tolerance {tolerance})")


def check_graphs(check, side, out, runs, expected, tolerance):
    for n in GRAPH_BUILDS:
        name = f"{side} graph{n}"
        seen = runs[f"graph{n}"]
        check.expect(f"{name}: channels", (seen["inputs"], seen["outputs"]), (n, n))
        check.expect(f"{name}: parameters", seen["parameters"], ["Bypass"])
        check.expect(f"{name}: preset loaded", seen["preset_loaded"], True)
        check.expect(f"{name}: latency", seen["latency"], expected[f"graph{n}_latency"])
        check.expect(f"{name}: Bypass texts", [t[2] for t in seen["texts"]], ["Origina", "On"])
        with open(os.path.join(out, f"graph{n}.fxb"), "rb") as f:
            check.expect(f"{name}: saved state", bank_chunk(f.read()), (graph_id(n), graph(n)))
        check.expect(f"{name}: saved state loaded", runs[f"graph{n}_restored"]["state_loaded"],
                     True)
        check.samples(name, numpy.load(os.path.join(out, f"graph{n}.npy")),
                      expected[f"graph{n}"], tolerance)
        restored = numpy.load(os.path.join(out, f"graph{n}_restored.npy"))
        check.samples(f"{name} restored", restored,
                      expected[f"graph{n}"][:, :restored.shape[1]], tolerance)


def check_volume(check, side, out, runs, expected, tolerance):
    name = f"{side} volume"
    seen = runs["volume"]
    check.expect(f"{name}: channels", (seen["inputs"], seen["outputs"]), (2, 2))
    check.expect(f"{name}: parameters", seen["parameters"], ["Mode", "Lift", "Offset"])
    check.expect(f"{name}: latency", seen["latency"], 0)
    check.expect(f"{name}: texts", [t[2] for t in seen["texts"]],
                 ["Off", "Smooth", "More", f"{LIFT_DB:.1f}", f"{OFFSET_DB:.1f}"])
    with open(os.path.join(out, "volume.fxb"), "rb") as f:
        check.expect(f"{name}: saved state", bank_chunk(f.read()),
                     (b"CvDy", b"CVD1" + struct.pack("<3f", 0.5, LIFT_DB / 12, OFFSET_DB / 48)))
    check.expect(f"{name}: saved state loaded", runs["volume_restored"]["state_loaded"], True)
    check.samples(name, numpy.load(os.path.join(out, "volume.npy")), expected["volume"], tolerance)
    check.samples(f"{name} restored", numpy.load(os.path.join(out, "volume_restored.npy")),
                  expected["volume_restored"], tolerance)


def run_hosts(args):
    """The plan's runs in the Linux host and in the Windows host under Wine."""
    subprocess.run([args.linux_python, RENDER, args.work, args.linux_plugins, ".so", "linux"],
                   check=True, stdin=subprocess.DEVNULL)
    path = wine_python.windows_path
    code, output = wine_python.run(args.windows_python,
                                   [path(RENDER), path(args.work), path(args.windows_plugins),
                                    ".dll", "windows", path(args.windows_site)],
                                   args.prefix, args.dll, timeout=480)
    sys.stdout.buffer.write(output)
    sys.stdout.flush()
    if code != 0:
        sys.exit(f"the Windows host ended with {code}")


def main():
    parser = argparse.ArgumentParser()
    for name in ("linux-python", "linux-plugins", "linux-graph-library", "windows-python",
                 "windows-plugins", "windows-site", "dll", "prefix", "work"):
        parser.add_argument("--" + name, required=True)
    args = parser.parse_args()
    if not os.path.isdir(os.path.join(args.windows_site, "dawdreamer")):
        sys.exit(f"DawDreamer for Windows is missing in {args.windows_site}: make windows-deps")
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    the_plan = plan(args.work)
    with open(os.path.join(args.work, "plan.json"), "w", encoding="utf-8") as f:
        json.dump(the_plan, f, indent=1)
    run_hosts(args)
    libraries = Libraries(args.linux_graph_library,
                          os.path.join(args.linux_plugins, "CorvaneVolume.so"))
    expected = expected_samples(libraries, args.work, the_plan["runs"])
    check = Check()
    for side, tolerance in (("Linux", 0.0), ("Windows", FLOAT_TOLERANCE)):
        out = os.path.join(args.work, side.lower())
        with open(os.path.join(out, "report.json"), encoding="utf-8") as f:
            report = json.load(f)
        check.lines.append(f"{side}: {report['host']}")
        check_graphs(check, side, out, report["runs"], expected, tolerance)
        check_volume(check, side, out, report["runs"], expected, tolerance)
    print("\n".join(check.lines))
    if check.faults:
        print("\n".join(check.faults))
        sys.exit(f"{len(check.faults)} faults")
    print("the plug-ins give the same samples in DawDreamer on Linux and on Windows under Wine")


if __name__ == "__main__":
    main()
