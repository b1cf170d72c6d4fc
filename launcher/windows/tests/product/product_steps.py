"""The calls the stand-in application makes into the extension modules and the graph
library, written once so that the same calls run under Wine (from launch_gui.py) and on
Linux (from this file's command line, against the Linux build) and their results can be
compared. Also the graph descriptions and control envelopes the stand-in writes.

    product_steps.py --packages DIR [--packages DIR ...] --library SO --compare RESULTS.json

runs the calls on Linux and compares them with the results the stand-in wrote: exit 0 when
they agree (integers, texts and ids exactly, the modules' reals within 1e-12 and the graph
library's within the cross-build tolerance, with the share equal to the bit reported), else
1 with the differences listed.
"""

import ctypes
import json
import math
import struct
import sys

RATE = 48000
SWAP_REVISION = 7
SWAP_DELAY = 96  # the swapped graph's output delay: its latency, which the transport file shows
GRAPH_TOLERANCE = 1e-6  # as the cross-build check of the graph library
# The modules' reals: the two targets' mathematical functions (the C runtimes' and NumPy's
# builds for each) may round the last bit differently; their results lie within about 1e-16.
MODULE_TOLERANCE = 1e-12

# ---- graph descriptions and control envelopes --------------------------------------------


def graph_description(delay=0, taps=((0.5, 0.25, 0.125), (0.75, -0.25))):
    """A 48 kHz stereo graph: output o is FIR taps[o] of input o, delayed by `delay`."""
    inputs = outputs = 2
    header = struct.pack("<4siiiiiidddiI", b"CVG1", RATE, inputs, outputs, len(taps), 0, 0,
                         1.0, 0.0, 0.0, 0, 0)
    rows = b"".join(struct.pack("<i", delay) + struct.pack("<2d", 0.0, 0.0)
                    for _ in range(outputs))
    firs = b"".join(struct.pack("<iiI", o, o, len(k)) + struct.pack(f"<{len(k)}d", *k)
                    for o, k in enumerate(taps))
    return header + rows + firs


def fnv1a(data):
    h = 0x811C9DC5
    for b in data:
        h = ((h ^ b) * 16777619) & 0xFFFFFFFF
    return h


def envelope(revision, payload, expires_ms=0):
    return struct.pack("<4sQQIII", b"CVC1", revision, expires_ms, len(payload), fnv1a(payload),
                       0) + payload


# ---- the extension modules ---------------------------------------------------------------

TARGET = [{"frequency": 120.0, "gain": 2.5, "q": 0.8, "type": "PK"},
          {"frequency": 9000.0, "gain": -1.5, "q": 0.707, "type": "HS"}]
SOURCE = {"id": "song-a", "level_context": "comfortable", "audio_features": [0.1, -0.2, 0.3],
          "title": "SONG-A"}
PROFILE = {"schema": 1, "binding": {"endpoint": "e1"},
           "evidence": {"accuracy": {"acceptable": False}},
           "candidate": {"id": "H7", "itd": 1.05, "spectral": 0.95},
           "room": {"size": 0.6, "ambience": 0.3, "warmth": 0.4}, "mode": "music"}
ROUTE = {"device": {"id": "e1"}, "rate": RATE}


def plain(value):
    """`value` with NumPy scalars and arrays as Python numbers and lists, for JSON."""
    if isinstance(value, dict):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    if hasattr(value, "tolist"):
        return plain(value.tolist())
    return value


def learner_steps(learner, turns=3):
    """A new state and `turns` questions answered by a listener who prefers the candidate
    nearest a hidden target curve."""
    import numpy as np
    state = learner.new_state(None, 11)
    target = learner.curve(learner.candidate(TARGET))
    asked = []
    for _ in range(turns):
        q = learner.question(state, dict(SOURCE))
        played = q["candidates"][:4]
        q["heard"].extend(c["id"] for c in played)
        distance = [float(np.linalg.norm(learner.curve(c) - target)) for c in played]
        winner = played[int(np.argmin(distance))]["id"]
        learner.answer(state, "winner", winner)
        asked.append({"heard": [c["id"] for c in played], "winner": winner,
                      "distance": distance})
    learner.validate(state)
    selected = state["selected"]
    return {"turns": asked, "progress": plain(learner.progress(state)),
            "selected": selected["id"], "selected_curve": plain(learner.curve(selected))}


def listener_steps(listener_space):
    """The kernel set of a personal profile with a room, for a stereo headphone route."""
    filters, latency, metadata = listener_space.kernels({"personal": PROFILE}, ROUTE,
                                                        ["FL", "FR"], -4.5)
    return {"shape": list(filters.shape), "latency": int(latency), "metadata": plain(metadata),
            "filters": plain(filters)}


def module_results(learner, listener_space):
    return {"learner": learner_steps(learner), "listener_space": listener_steps(listener_space)}


# ---- the graph library -------------------------------------------------------------------


def graph_library(path):
    """The library at `path` with the exports the stand-in calls typed."""
    lib = ctypes.CDLL(path)
    lib.cvg_create.restype = ctypes.c_void_p
    lib.cvg_create.argtypes = [ctypes.c_char_p, ctypes.c_int]
    lib.cvg_destroy.argtypes = [ctypes.c_void_p]
    lib.cvg_latency.argtypes = [ctypes.c_void_p]
    lib.cvg_process.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_float),
                                ctypes.POINTER(ctypes.c_float), ctypes.c_int]
    lib.cvg_meters.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_double)]
    lib.cvg_can_update.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
    lib.cvg_checksum.restype = ctypes.c_uint32
    lib.cvg_checksum.argtypes = [ctypes.c_char_p, ctypes.c_size_t]
    return lib


def graph_results(lib, frames=480):
    """One block of a stereo sine pair through the initial graph, its meters and checksum,
    and the swapped graph's latency and whether it can take over the initial one."""
    description = graph_description()
    swapped = graph_description(SWAP_DELAY)
    handle = lib.cvg_create(description, len(description))
    other = lib.cvg_create(swapped, len(swapped))
    if not handle or not other:
        raise RuntimeError("cvg_create refused a graph")
    block = (ctypes.c_float * (2 * frames))()
    for i in range(frames):
        block[2 * i] = 0.5 * math.sin(2 * math.pi * 440 * i / RATE)
        block[2 * i + 1] = 0.25 * math.sin(2 * math.pi * 1000 * i / RATE)
    out = (ctypes.c_float * (2 * frames))()
    lib.cvg_process(handle, block, out, frames)
    meters = (ctypes.c_double * 7)()
    lib.cvg_meters(handle, meters)
    result = {"checksum": lib.cvg_checksum(description, len(description)),
              "latency": lib.cvg_latency(handle), "swapped_latency": lib.cvg_latency(other),
              "can_update": lib.cvg_can_update(other, handle), "meters": list(meters),
              "output": list(out)}
    lib.cvg_destroy(other)
    lib.cvg_destroy(handle)
    return result


# ---- the comparison ----------------------------------------------------------------------


class Comparison:
    """Every place where the Windows results differ from the Linux ones beyond `tolerance`
    (reals) or at all (everything else), and how many reals were equal to the bit."""

    def __init__(self, tolerance):
        self.tolerance = tolerance
        self.found = []
        self.reals = self.exact = 0
        self.largest = 0.0

    def walk(self, windows, linux, path):
        if isinstance(linux, dict) and isinstance(windows, dict):
            for key in sorted(set(windows) | set(linux)):
                if key not in windows or key not in linux:
                    side = "Linux" if key in linux else "Windows"
                    self.found.append(f"{path}.{key}: only on {side}")
                else:
                    self.walk(windows[key], linux[key], f"{path}.{key}")
        elif isinstance(linux, list) and isinstance(windows, list):
            if len(linux) != len(windows):
                self.found.append(f"{path}: {len(windows)} items on Windows, {len(linux)} on Linux")
            else:
                for i, (w, li) in enumerate(zip(windows, linux)):
                    self.walk(w, li, f"{path}[{i}]")
        elif isinstance(linux, float) and isinstance(windows, float):
            self.reals += 1
            self.exact += windows == linux
            difference = abs(windows - linux)
            self.largest = max(self.largest, difference)
            if not difference <= self.tolerance:
                self.found.append(f"{path}: {windows!r} on Windows, {linux!r} on Linux")
        elif windows != linux or type(windows) is not type(linux):
            self.found.append(f"{path}: {windows!r} on Windows, {linux!r} on Linux")

    def summary(self, name):
        return (f"{name}: {len(self.found)} differences; {self.reals} reals, {self.exact} equal "
                f"to the bit, largest difference {self.largest:.3g} (tolerance {self.tolerance:g})")


def main(argv):
    import argparse
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--packages", action="append", default=[])
    parser.add_argument("--library", required=True)
    parser.add_argument("--compare", required=True)
    args = parser.parse_args(argv)
    sys.path[:0] = args.packages
    import corvane.learner as learner
    import corvane.listener_space as listener_space
    with open(args.compare, encoding="utf-8") as f:
        windows = json.load(f)
    linux = json.loads(json.dumps({"modules": module_results(learner, listener_space),
                                   "graph": graph_results(graph_library(args.library))}))
    failed = False
    for name, tolerance in (("modules", MODULE_TOLERANCE), ("graph", GRAPH_TOLERANCE)):
        comparison = Comparison(tolerance)
        comparison.walk(windows.get(name), linux[name], name)
        for line in comparison.found[:20]:
            print(line)
        if len(comparison.found) > 20:
            print(f"... {len(comparison.found) - 20} more")
        print(comparison.summary(name))
        failed |= bool(comparison.found)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
