"""The engine against CamillaDSP and BruteFIR on the same filters (make bench BENCH=peers).

    bench_peers.py --camilladsp PROGRAM [--build DIR] [--core N] [--seconds S] [--rounds R]

Each shape's filters are written once by corvane_peers_engine, as a graph description for
the engine and as coefficient files for the peers. Every program reads the same 48 kHz
stereo float file and writes a raw float file: the engine through CorvaneGraph's
cvg_process at 128 frames a call (and at 1024, the column "ours 1024"), CamillaDSP from a RawFile capture to a File playback,
BruteFIR through its file I/O at 32 bits and partition 128.

The cost of a program is its processor time (user + sys of the process and of every process
it started) over a long input less that over a short one, which cancels its start-up (the
loading of the filters, FFT plans, the files), divided by the difference in frames. The
programs run one after the other on one core, the same order in every round, and the
smallest time of each over the rounds counts. Each peer's output of the long input is
compared with the engine's, sample for sample after the lag that fits best.
"""

import argparse
import ctypes
import os
import resource
import subprocess
import sys
import time

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RATE = 48000
CHANNELS = 2
SHORT_FRAMES = 24 * 1024
MAX_LAG = 2048  # frames by which a peer's output may trail the engine's

# name, row label, peer runs: (label, kind, block)
SHAPES = [
    ("fir8192", "FIR 2x2, four 8192-tap filters",
     [("CamillaDSP 128", "camilladsp", 128), ("BruteFIR 128", "brutefir", 128)]),
    ("fir32768", "FIR 2x2, four 32768-tap filters",
     [("CamillaDSP 128", "camilladsp", 128), ("BruteFIR 128", "brutefir", 128)]),
    ("biquads8-fir8192", "8 biquads per channel, then the FIR 2x2 8192",
     [("CamillaDSP 128", "camilladsp", 128)]),
    ("biquads16", "16 biquads per channel",
     [("CamillaDSP 128", "camilladsp", 128), ("CamillaDSP 1024", "camilladsp", 1024)]),
]
COLUMNS = ["CamillaDSP 128", "CamillaDSP 1024", "BruteFIR 128"]
ENGINE_1024 = "ours 1024"  # the engine at 1024 frames a call
FIR_TAPS = {"fir8192": 8192, "fir32768": 32768, "biquads8-fir8192": 8192}


def fir_files(folder):
    """The shape's FIR files as {(output, input): path}, in output and input order."""
    found = {}
    for name in sorted(os.listdir(folder)):
        if name.startswith("fir_") and name.endswith(".f64"):
            found[(int(name[4]), int(name[5]))] = os.path.join(folder, name)
    return found


def biquads(folder):
    """The shape's sections in processing order: (channel, b0, b1, b2, a1, a2)."""
    with open(os.path.join(folder, "biquads.txt"), encoding="ascii") as f:
        return [(int(p[0]), *map(float, p[1:])) for p in (line.split() for line in f) if p]


def camilladsp_config(folder, source, target, chunk):
    """CamillaDSP's configuration: the sections on each input, then the FIR 2x2 as a mixer
    to one channel per kernel, a convolution on each, and a mixer summing them per output."""
    lines = ["devices:", f"  samplerate: {RATE}", f"  chunksize: {chunk}",
             f"  capture: {{type: RawFile, channels: {CHANNELS}, filename: '{source}', "
             "format: F32_LE}",
             f"  playback: {{type: File, channels: {CHANNELS}, filename: '{target}', "
             "format: F32_LE}", "filters:"]
    pipeline = []
    sections = biquads(folder)
    for k, (channel, b0, b1, b2, a1, a2) in enumerate(sections):
        lines.append(f"  bq{k}: {{type: Biquad, parameters: {{type: Free, a1: {a1!r}, "
                     f"a2: {a2!r}, b0: {b0!r}, b1: {b1!r}, b2: {b2!r}}}}}")
        pipeline.append(f"  - {{type: Filter, channels: [{channel}], names: [bq{k}]}}")
    firs = fir_files(folder)
    if firs:
        for k, ((o, i), path) in enumerate(firs.items()):
            lines.append(f"  fir_{o}{i}: {{type: Conv, parameters: {{type: Raw, "
                         f"filename: '{path}', format: F64_LE}}}}")
            pipeline.append(f"  - {{type: Filter, channels: [{k}], names: [fir_{o}{i}]}}")
        lines += ["mixers:", "  split:", f"    channels: {{in: {CHANNELS}, out: {len(firs)}}}",
                  "    mapping:"]
        lines += [f"      - {{dest: {k}, sources: [{{channel: {i}}}]}}"
                  for k, (_, i) in enumerate(firs)]
        lines += ["  sum:", f"    channels: {{in: {len(firs)}, out: {CHANNELS}}}", "    mapping:"]
        for o in range(CHANNELS):
            sources = ", ".join(f"{{channel: {k}}}" for k, key in enumerate(firs) if key[0] == o)
            lines.append(f"      - {{dest: {o}, sources: [{sources}]}}")
        pipeline.insert(len(sections), "  - {type: Mixer, name: split}")
        pipeline.append("  - {type: Mixer, name: sum}")
    return "\n".join(lines + ["pipeline:"] + pipeline) + "\n"


def brutefir_config(folder, source, target, partition, wisdom):
    """BruteFIR's configuration: one filter from each input to each output, summed there."""
    firs = fir_files(folder)
    blocks = FIR_TAPS[os.path.basename(folder)] // partition
    lines = ["float_bits: 32;", f"sampling_rate: {RATE};", f"filter_length: {partition},{blocks};",
             "overflow_warnings: false;", "show_progress: false;", "lock_memory: false;",
             f'convolver_config: "{wisdom}";']
    for (o, i), path in firs.items():
        lines.append(f'coeff "c{o}{i}" {{ filename: "{path}"; format: "FLOAT64_LE"; }};')
    names = ", ".join(f'"in{c}"' for c in range(CHANNELS))
    lines.append(f'input {names} {{ device: "file" {{ path: "{source}"; }}; '
                 f'sample: "FLOAT_LE"; channels: {CHANNELS}; }};')
    names = ", ".join(f'"out{c}"' for c in range(CHANNELS))
    lines.append(f'output {names} {{ device: "file" {{ path: "{target}"; }}; '
                 f'sample: "FLOAT_LE"; channels: {CHANNELS}; }};')
    for (o, i) in firs:
        lines.append(f'filter "f{o}{i}" {{ from_inputs: "in{i}"; to_outputs: "out{o}"; '
                     f'coeff: "c{o}{i}"; }};')
    return "\n".join(lines) + "\n"


def compare(reference, other, max_lag=MAX_LAG):
    """The peer's output `other` against the engine's `reference` (interleaved stereo float
    arrays): the lag in frames (0 to max_lag) by which `other` fits best, then over the
    frames both have after it, the count of bit-identical samples, of samples compared, and
    the largest absolute difference."""
    reference, other = np.asarray(reference, np.float32), np.asarray(other, np.float32)
    frames = min(len(reference), len(other)) // CHANNELS
    window = min(frames, 4 * max_lag) * CHANNELS
    best = None
    for lag in range(0, min(max_lag, frames - 1) + 1):
        span = min(window, len(other) - lag * CHANNELS, len(reference))
        a = reference[:span].astype(np.float64)
        b = other[lag * CHANNELS:lag * CHANNELS + span].astype(np.float64)
        if span > 0 and np.any(a != 0):
            error = float(np.max(np.abs(a - b)))
            if best is None or error < best[1]:
                best = (lag, error)
    lag = best[0] if best else 0
    count = min(len(reference), len(other) - lag * CHANNELS)
    a, b = reference[:count], other[lag * CHANNELS:lag * CHANNELS + count]
    same = int(np.count_nonzero(a.view(np.uint32) == b.view(np.uint32)))
    largest = float(np.max(np.abs(a.astype(np.float64) - b))) if count else 0.0
    return lag, same, count, largest


class Reaper:
    """Processor time of finished child processes, those a run leaves behind included: this
    process becomes the subreaper of every orphan, and waits for it."""

    def __init__(self):
        if ctypes.CDLL(None, use_errno=True).prctl(36, 1, 0, 0, 0) != 0:  # PR_SET_CHILD_SUBREAPER
            sys.exit("bench_peers: cannot become a subreaper")

    @staticmethod
    def used():
        r = resource.getrusage(resource.RUSAGE_CHILDREN)
        return r.ru_utime + r.ru_stime

    def run(self, command, env, log):
        """Runs command to its end and that of every process it started; their CPU seconds."""
        before = self.used()
        with open(log, "wb") as out:
            code = subprocess.call(command, env=env, stdin=subprocess.DEVNULL, stdout=out,
                                   stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 30
        while True:
            try:
                if os.waitpid(-1, os.WNOHANG)[0] == 0:
                    if time.monotonic() > deadline:
                        sys.exit(f"bench_peers: {command[0]} left processes running")
                    time.sleep(0.01)
            except ChildProcessError:
                break
        if code != 0:
            with open(log, encoding="utf-8", errors="replace") as f:
                sys.exit(f"bench_peers: {' '.join(command)} failed ({code}):\n{f.read()[-2000:]}")
        return self.used() - before


class Bench:
    def __init__(self, args):
        self.args = args
        self.work = os.path.join(args.build, "peers", "work")
        self.tool = os.path.join(args.build, "bench", "corvane_peers_engine")
        self.library = os.path.join(args.build, "lib", "libCorvaneGraph.so")
        self.home = os.path.join(args.build, "peers", "brutefir-home")  # its defaults file
        self.wisdom = os.path.join(args.build, "peers", "brutefir-wisdom")
        self.long_frames = max(2 * SHORT_FRAMES, int(args.seconds * RATE) // 1024 * 1024)
        self.reaper = Reaper()
        for path in (self.tool, self.library, args.camilladsp):
            if not os.path.isfile(path):
                sys.exit(f"bench_peers: {path} is missing")
        os.makedirs(self.home, exist_ok=True)

    def prepare(self):
        """The inputs, each shape's filters, and every program's command for each length:
        {shape: [(label, {length: (command, env, output)})]}, the engine first."""
        inputs = {}
        for length, frames in (("short", SHORT_FRAMES), ("long", self.long_frames)):
            inputs[length] = os.path.join(self.work, f"input-{length}.f32")
            os.makedirs(self.work, exist_ok=True)
            subprocess.run([self.tool, "noise", str(frames), inputs[length]], check=True)
        runs = {}
        for shape, _, peers in SHAPES:
            folder = os.path.join(self.work, shape)
            os.makedirs(folder, exist_ok=True)
            subprocess.run([self.tool, "filters", shape, folder], check=True)
            runs[shape] = [("engine", {length: self.engine_run(folder, length, source, 128)
                                       for length, source in inputs.items()}),
                           (ENGINE_1024, {length: self.engine_run(folder, length, source, 1024)
                                          for length, source in inputs.items()})]
            for label, kind, block in peers:
                runs[shape].append((label, {
                    length: self.peer_run(folder, kind, block, length, source)
                    for length, source in inputs.items()}))
        return runs

    def engine_run(self, folder, length, source, block):
        suffix = "" if block == 128 else f"-{block}"
        target = os.path.join(folder, f"engine{suffix}-{length}.f32")
        graph = os.path.join(folder, "graph.cvg")
        command = [self.tool, "run", self.library, graph, source, target, str(block)]
        return command, dict(os.environ), target

    def peer_run(self, folder, kind, block, length, source):
        target = os.path.join(folder, f"{kind}-{block}-{length}.f32")
        config = os.path.join(folder, f"{kind}-{block}-{length}.conf")
        env = dict(os.environ)
        if kind == "camilladsp":
            text = camilladsp_config(folder, source, target, block)
            command = [self.args.camilladsp, "--loglevel", "warn", config]
        else:
            text = brutefir_config(folder, source, target, block, self.wisdom)
            command = ["brutefir", config]
            env["HOME"] = self.home
        with open(config, "w", encoding="utf-8") as f:
            f.write(text)
        return command, env, target

    def measure(self, runs):
        """{(shape, label): {length: smallest CPU seconds}}, over alternating rounds."""
        best = {}
        core = ["taskset", "-c", str(self.args.core)]
        for shape, programs in runs.items():  # a first run of each, untimed: caches, FFT wisdom
            for label, lengths in programs:
                command, env, _ = lengths["short"]
                self.reaper.run(core + command, env, os.path.join(self.work, "run.log"))
        for _ in range(self.args.rounds):
            for shape, programs in runs.items():
                for label, lengths in programs:
                    for length, (command, env, _) in lengths.items():
                        seconds = self.reaper.run(core + command, env,
                                                  os.path.join(self.work, "run.log"))
                        slot = best.setdefault((shape, label), {})
                        slot[length] = min(slot.get(length, seconds), seconds)
        return best

    def ns_per_frame(self, times):
        return (times["long"] - times["short"]) * 1e9 / (self.long_frames - SHORT_FRAMES)


def cell(value, width, form="{:.0f}"):
    return f"{(form.format(value) if value is not None else '-'):>{width}}"


def print_table(bench, best, versions):
    width = max(len(label) for _, label, _ in SHAPES)
    print(f"ns per frame of 48 kHz stereo, block 128 (CamillaDSP {versions['camilladsp']} at "
          f"its chunk, BruteFIR {versions['brutefir']} at 32 bits and partition 128): CPU time "
          f"(user+sys) over {bench.long_frames} frames less that over {SHORT_FRAMES}, the "
          f"smallest of {bench.args.rounds} alternating runs, core {bench.args.core}")
    head = f"{'shape':<{width}} {'engine':>8} {ENGINE_1024:>10}" + "".join(
        f" {c:>15}" for c in COLUMNS)
    head += "".join(f" {'engine/' + c:>22}" for c in COLUMNS)
    print(head)
    for shape, label, _ in SHAPES:
        engine = bench.ns_per_frame(best[(shape, "engine")])
        peers = [bench.ns_per_frame(best[(shape, c)]) if (shape, c) in best else None
                 for c in COLUMNS]
        line = f"{label:<{width}} {engine:>8.0f}" + cell(
            bench.ns_per_frame(best[(shape, ENGINE_1024)]), 11)
        line += "".join(cell(p, 16) for p in peers)
        line += "".join(cell(engine / p if p else None, 23, "{:.2f}") for p in peers)
        print(line)


def print_outputs(runs):
    print("outputs of the long input against the engine's: bit-identical samples of those "
          "compared, largest difference, lag in frames")
    for shape, label, _ in SHAPES:
        programs = dict(runs[shape])
        reference = np.fromfile(programs["engine"]["long"][2], dtype="<f4")
        peak = float(np.max(np.abs(reference)))
        for peer, lengths in runs[shape][1:]:
            other = np.fromfile(lengths["long"][2], dtype="<f4")
            lag, same, count, largest = compare(reference, other)
            note = "" if len(other) == len(reference) else \
                f" ({len(other) // CHANNELS} frames, the engine's {len(reference) // CHANNELS})"
            print(f"  {label}, {peer}: {same}/{count} identical, largest difference "
                  f"{largest:.3g} (output peak {peak:.3g}), lag {lag}{note}")


def versions(camilladsp):
    out = subprocess.run([camilladsp, "--version"], capture_output=True, text=True).stdout.split()
    brutefir = subprocess.run(["dpkg-query", "-W", "-f=${Version}", "brutefir"],
                              capture_output=True, text=True).stdout.strip()
    return {"camilladsp": out[1] if len(out) > 1 else "?", "brutefir": brutefir or "?"}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--camilladsp", required=True)
    parser.add_argument("--build", default=os.path.join(ROOT, os.environ.get("CORVANE_BUILD_DIR",
                                                                             "build")))
    parser.add_argument("--core", type=int, default=max(os.sched_getaffinity(0)))
    parser.add_argument("--seconds", type=float, default=20.0)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    bench = Bench(args)
    runs = bench.prepare()
    load = os.getloadavg()[0]
    best = bench.measure(runs)
    print(f"load average {load:.1f} before the runs, {os.getloadavg()[0]:.1f} after them, on "
          f"{os.cpu_count()} processors")
    print_table(bench, best, versions(args.camilladsp))
    print_outputs(runs)
    return 0


if __name__ == "__main__":
    sys.exit(main())
