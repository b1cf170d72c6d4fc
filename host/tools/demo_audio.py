"""Audio files and summaries for the host demo.

  demo_audio.py music OUT.wav [--bars 8]      a generated music-like test signal
  demo_audio.py sink-to-wav IN.f32 OUT.wav    raw interleaved float32 to a WAV file
  demo_audio.py summary CONTROL_PATH          latency, drift, revisions and underruns
  demo_audio.py marker-latency MUSIC.wav VIRTUAL.ticks SPEAKERS.f32 SPEAKERS.ticks
      [--graph-latency FRAMES]                 the music's own transients as markers

WAV files are 32-bit float (format 3). The music is deterministic: a chord progression
with a bass line, kick, snare and hi-hat, 48 kHz stereo.
"""

import argparse
import json
import struct
import sys
import time

import numpy as np

RATE = 48000
CHANNELS = 2


def write_wav(path, frames, rate=RATE):
    """Writes a (frames, channels) float array as an IEEE-float WAV file."""
    data = np.ascontiguousarray(frames, dtype="<f4")
    channels = data.shape[1]
    body = data.tobytes()
    block = 4 * channels
    fmt = struct.pack("<HHIIHHH", 3, channels, rate, rate * block, block, 32, 0)
    fact = struct.pack("<I", data.shape[0])
    chunks = (b"fmt " + struct.pack("<I", len(fmt)) + fmt
              + b"fact" + struct.pack("<I", len(fact)) + fact
              + b"data" + struct.pack("<I", len(body)) + body)
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 4 + len(chunks)) + b"WAVE" + chunks)


def read_wav(path):
    """Reads an IEEE-float WAV file written by write_wav: (rate, (frames, channels))."""
    with open(path, "rb") as f:
        raw = f.read()
    if raw[:4] != b"RIFF" or raw[8:12] != b"WAVE":
        raise ValueError(f"{path}: not a WAV file")
    pos, rate, channels, samples = 12, None, None, None
    while pos + 8 <= len(raw):
        tag, size = raw[pos:pos + 4], struct.unpack("<I", raw[pos + 4:pos + 8])[0]
        payload = raw[pos + 8:pos + 8 + size]
        if tag == b"fmt ":
            code, channels, rate = struct.unpack("<HHI", payload[:8])
            if code != 3:
                raise ValueError(f"{path}: not a float WAV file")
        elif tag == b"data":
            samples = np.frombuffer(payload, dtype="<f4")
        pos += 8 + size + (size & 1)
    if rate is None or samples is None:
        raise ValueError(f"{path}: no fmt or data chunk")
    return rate, samples.reshape(-1, channels)


def _note(midi):
    return 440.0 * 2.0 ** ((midi - 69) / 12.0)


def music(bars=8, bpm=120.0, seed=7):
    """A few bars of I-vi-IV-V chords, a bass line and simple percussion."""
    rng = np.random.default_rng(seed)
    beat = int(round(RATE * 60.0 / bpm))
    bar = 4 * beat
    total = bars * bar
    out = np.zeros((total, CHANNELS))
    progression = [(60, 64, 67), (57, 60, 64), (53, 57, 60), (55, 59, 62)]  # C Am F G
    t_bar = np.arange(bar) / RATE
    chord_env = np.minimum(1.0, t_bar / 0.02) * np.exp(-t_bar * 0.8)
    t_beat = np.arange(beat) / RATE
    for b in range(bars):
        start = b * bar
        chord = progression[b % len(progression)]
        pad = np.zeros(bar)
        for k, midi in enumerate(chord):
            f = _note(midi)
            pad += (np.sin(2 * np.pi * f * t_bar) + 0.3 * np.sin(4 * np.pi * f * t_bar)) / (k + 2)
        pad *= 0.25 * chord_env
        out[start:start + bar, 0] += pad * 0.8
        out[start:start + bar, 1] += pad * 0.6
        root = _note(chord[0] - 24)
        for q in range(4):
            s = start + q * beat
            # Bass: root on beats 1 and 3, the fifth on 2 and 4.
            f = root if q % 2 == 0 else root * 1.5
            env = np.minimum(1.0, t_beat / 0.005) * np.exp(-t_beat * 4.0)
            bass = 0.3 * env * np.tanh(2.0 * np.sin(2 * np.pi * f * t_beat))
            out[s:s + beat] += bass[:, None]
            if q % 2 == 0:  # kick: a falling sine
                phase = 2 * np.pi * np.cumsum(50.0 + 100.0 * np.exp(-t_beat * 30.0)) / RATE
                kick = 0.5 * np.exp(-t_beat * 12.0) * np.sin(phase)
                out[s:s + beat] += kick[:, None]
            else:  # snare: a noise burst
                snare = 0.2 * np.exp(-t_beat * 25.0) * rng.standard_normal(beat)
                out[s:s + beat, 0] += snare * 0.9
                out[s:s + beat, 1] += snare
            for h in range(2):  # hi-hat on eighths: differenced noise, right of centre
                hs = s + h * (beat // 2)
                n = beat // 2
                hat = np.diff(rng.standard_normal(n + 1)) * 0.04 * np.exp(-t_beat[:n] * 60.0)
                out[hs:hs + n, 0] += hat * 0.5
                out[hs:hs + n, 1] += hat
    return (out * (0.7 / np.max(np.abs(out)))).astype(np.float32)


def sink_to_wav(source, target, rate=RATE, channels=CHANNELS):
    raw = np.fromfile(source, dtype="<f4")
    whole = raw.size - raw.size % channels  # a sink cut mid-frame drops the partial frame
    write_wav(target, raw[:whole].reshape(-1, channels), rate)
    return whole // channels


def read_json(path, attempts=20):
    """A status object; these files are rewritten in place, so a short or partial read is
    read again. None when the file is missing or never reads whole."""
    for _ in range(attempts):
        try:
            with open(path, encoding="utf-8") as f:
                text = f.read()
        except FileNotFoundError:
            return None
        try:
            return json.loads(text)
        except ValueError:
            time.sleep(0.01)
    return None


def summary(control_path):
    transport = read_json(control_path + ".transport")
    status = read_json(control_path + ".status")
    lines = []
    if transport is None:
        lines.append("transport: no status file")
    else:
        lines.append("latency: %.2f ms (graph %d frames)"
                     % (transport["latency_ms"], transport["dsp_latency_frames"]))
        lines.append("drift: %d ppm, clock ratio observed %.9f%s"
                     % (transport["drift_ppm"], transport["clock_ratio_observed"],
                        " (measured)" if transport["clock_measured"] else ""))
        lines.append("frames: captured %d, rendered %d, queued %d"
                     % (transport["captured"], transport["rendered"], transport["queued"]))
        lines.append("underruns: output empty %d times, %d discontinuities"
                     % (transport["output_empty"], transport["discontinuities"]))
    if status is None:
        lines.append("engine: no status file")
    else:
        lines.append("revision: %d, audible %d%s"
                     % (status["revision"], status["audible_revision"],
                        " (lease expired)" if status["expired"] else ""))
    return "\n".join(lines)


def read_ticks(path):
    """A sink's tick log: (first device frame, tick time in 100 ns, frames) per tick."""
    rows = [line.split()[:3] for line in open(path, encoding="ascii") if line.strip()]
    return np.array(rows, dtype=np.int64).reshape(-1, 3)


def marker_latency(music_path, virtual_ticks, sink_path, sink_ticks, graph_latency=0,
                   rate=RATE, window=16384):
    """Milliseconds from a frame playing on the virtual input to it playing on the
    listening output, the graph's latency excluded, at the end of the run: the median over
    the last eight one-window pieces of what the output played, each found in the music by
    cross-correlation. The virtual
    input plays the music looped from its first device frame; the loopback's timestamps
    put a tick's frames over the period before it. None when nothing was played."""
    _, song = read_wav(music_path)
    song = song.mean(axis=1)
    vt = read_ticks(virtual_ticks)
    st = read_ticks(sink_ticks)
    raw = np.fromfile(sink_path, dtype="<f4")
    played = raw[:raw.size - raw.size % CHANNELS].reshape(-1, CHANNELS).mean(axis=1)
    if len(vt) < 2 or len(st) == 0:
        return None
    # Time of each virtual device frame: from the tick before its own to its own.
    starts = np.concatenate(([vt[0, 1] - vt[0, 2] * 1e7 / rate], vt[:-1, 1].astype(float)))
    gap = vt[:, 1] - starts > 2 * vt[:, 2] * 1e7 / rate
    starts[gap] = vt[gap, 1] - vt[gap, 2] * 1e7 / rate

    def virtual_time(frame):
        k = np.searchsorted(vt[:, 0], frame, side="right") - 1
        return starts[k] + (frame - vt[k, 0]) / vt[k, 2] * (vt[k, 1] - starts[k])

    def virtual_frame(t):
        k = min(max(np.searchsorted(vt[:, 1], t) , 0), len(vt) - 1)
        return int(vt[k, 0] - (vt[k, 1] - t) * rate / 1e7)

    offsets = np.concatenate(([0], np.cumsum(st[:, 2])))
    found = []
    search = int(0.25 * rate)
    for i0 in range(0, len(played) - window, window):
        y = played[i0:i0 + window]
        if np.sqrt(np.mean(y * y)) < 1e-3:
            continue  # qualification's silence, or the output not yet started
        k = np.searchsorted(offsets, i0, side="right") - 1
        t_out = st[k, 1] + (i0 - offsets[k]) * 1e7 / rate
        first = virtual_frame(t_out) - search
        if first < vt[0, 0]:
            continue
        x = song[np.arange(first, first + search + window) % len(song)]
        n = 1 << int(np.ceil(np.log2(len(x) + window)))
        corr = np.fft.irfft(np.fft.rfft(x, n) * np.conj(np.fft.rfft(y, n)), n)[:search + 1]
        lag = int(np.argmax(corr))
        frame = first + lag + 0.0
        found.append((t_out - virtual_time(frame)) / 1e4 - graph_latency * 1000.0 / rate)
    return float(np.median(found[-8:])) if found else None


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("music")
    p.add_argument("out")
    p.add_argument("--bars", type=int, default=8)
    p = sub.add_parser("sink-to-wav")
    p.add_argument("source")
    p.add_argument("target")
    p.add_argument("--rate", type=int, default=RATE)
    p.add_argument("--channels", type=int, default=CHANNELS)
    p = sub.add_parser("summary")
    p.add_argument("control_path")
    p = sub.add_parser("marker-latency")
    for name in ("music", "virtual_ticks", "sink", "sink_ticks"):
        p.add_argument(name)
    p.add_argument("--graph-latency", type=int, default=0)
    a = parser.parse_args(argv)
    if a.command == "music":
        write_wav(a.out, music(a.bars))
    elif a.command == "sink-to-wav":
        sink_to_wav(a.source, a.target, a.rate, a.channels)
    elif a.command == "marker-latency":
        ms = marker_latency(a.music, a.virtual_ticks, a.sink, a.sink_ticks, a.graph_latency)
        print("marker latency: no music reached the listening output" if ms is None
              else "marker latency: %.2f ms (the music's own transients from the virtual "
                   "input to the listening output, graph excluded)" % ms)
    else:
        print(summary(a.control_path))
    return 0


if __name__ == "__main__":
    sys.exit(main())
