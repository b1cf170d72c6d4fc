import json
import os
import sys

import numpy as np
import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
import demo_audio  # noqa: E402


def test_music_is_deterministic_stereo_and_within_full_scale(tmp_path):
    a = demo_audio.music(bars=2)
    b = demo_audio.music(bars=2)
    assert a.shape == (2 * 4 * 24000, 2)
    assert np.array_equal(a, b)
    assert 0.5 < np.max(np.abs(a)) <= 0.7 + 1e-6
    # Not a constant tone: the spectrum of the first and the second bar differ.
    bar = 4 * 24000
    assert not np.allclose(np.abs(np.fft.rfft(a[:bar, 0])), np.abs(np.fft.rfft(a[bar:, 0])),
                           rtol=0.1)
    path = tmp_path / "m.wav"
    demo_audio.write_wav(path, a)
    rate, back = demo_audio.read_wav(path)
    assert rate == 48000 and np.array_equal(back, a)


def test_sink_to_wav_keeps_frames_and_drops_a_partial_one(tmp_path):
    frames = np.arange(10, dtype="<f4").reshape(5, 2)
    raw = tmp_path / "sink.f32"
    raw.write_bytes(frames.tobytes() + np.float32(99).tobytes())
    assert demo_audio.sink_to_wav(raw, tmp_path / "s.wav") == 5
    rate, back = demo_audio.read_wav(tmp_path / "s.wav")
    assert rate == 48000 and np.array_equal(back, frames)
    with pytest.raises(ValueError):
        demo_audio.read_wav(raw)


def test_summary_reads_both_files_and_says_which_is_missing(tmp_path):
    control = str(tmp_path / "control")
    assert demo_audio.summary(control) == "transport: no status file\nengine: no status file"
    transport = {"latency_ms": 12.5, "dsp_latency_frames": 64, "drift_ppm": -3,
                 "clock_ratio_observed": 1.0000021, "clock_measured": True, "captured": 4800,
                 "rendered": 4700, "queued": 100, "output_empty": 2, "discontinuities": 0}
    (tmp_path / "control.transport").write_text(json.dumps(transport, separators=(",", ":")))
    (tmp_path / "control.status").write_text(
        '{"revision":3,"audible_revision":2,"expired":false}')
    text = demo_audio.summary(control)
    assert "latency: 12.50 ms (graph 64 frames)" in text
    assert "drift: -3 ppm" in text and "(measured)" in text
    assert "underruns: output empty 2 times" in text
    assert "revision: 3, audible 2" in text


def test_a_partly_written_status_file_reads_as_missing(tmp_path):
    (tmp_path / "c.status").write_text('{"revision":3,"audi')
    assert demo_audio.read_json(str(tmp_path / "c.status"), attempts=2) is None


def test_speaker_kernels_map_ears_to_outputs_and_cannot_clip(tmp_path):
    import demo_kernels

    class FakeSpace:  # a loud response, louder at the near ear
        def hrir(self, candidate, azimuth, elevation, rate):
            near, far = (0, 1) if azimuth > 0 else (1, 0)
            h = np.zeros((2, 300))
            h[near, 0], h[near, 1] = 3.0, 1.0
            h[far, 5] = 1.5
            return h

    k = demo_kernels.speaker_kernels(FakeSpace(), taps=256)
    assert sorted(k) == [(0, 0), (0, 1), (1, 0), (1, 1)]
    assert all(v.size == 256 for v in k.values())
    assert k[(0, 0)][0] > k[(1, 0)][5] > 0  # speaker 0 is nearer the left ear
    for ear in range(2):
        total = np.abs(np.fft.rfft(k[(ear, 0)], 1024)) + np.abs(np.fft.rfft(k[(ear, 1)], 1024))
        assert np.max(total) <= 1.0 + 1e-12
    demo_kernels.write_kernels(tmp_path / "k.txt", k)
    rows = (tmp_path / "k.txt").read_text().splitlines()
    assert [r.split()[:2] for r in rows] == [["0", "0"], ["0", "1"], ["1", "0"], ["1", "1"]]
    assert float(rows[0].split()[2]) == k[(0, 0)][0]


def test_marker_latency_finds_a_known_delay_through_both_tick_logs(tmp_path):
    # The virtual input plays the music from device frame 0 in 480-frame ticks; a tick's
    # frames played over the period before it. The listening output starts later, with its
    # own tick times, and plays the music 25 ms (1200 frames) after the virtual input did.
    rate, period = 48000, 480
    song = demo_audio.music(bars=2)
    wav = tmp_path / "music.wav"
    demo_audio.write_wav(wav, song)
    hns = 1e7 / rate
    v0 = 5_000_000  # the virtual input's first tick
    with open(tmp_path / "virtual.ticks", "w") as f:
        for k in range(400):
            f.write("%d %d %d 0\n" % (k * period, v0 + (k + 1) * period * hns, period))
    delay = 1200
    o0 = v0 + 60_000  # the listening output's first tick, 6 ms later
    ticks, frames = [], []
    for k in range(360):
        t = o0 + k * period * hns
        ticks.append("%d %d %d 0\n" % (k * period, t, period))
        # The frame played at t + j/rate left the virtual input delay frames earlier.
        first = (t - delay * hns - v0) / hns
        idx = np.round(first + np.arange(period)).astype(int)
        frames.append(np.where(idx[:, None] >= 0, song[np.clip(idx, 0, None) % len(song)], 0))
    (tmp_path / "out.ticks").write_text("".join(ticks))
    np.concatenate(frames).astype("<f4").tofile(tmp_path / "out.f32")
    ms = demo_audio.marker_latency(wav, tmp_path / "virtual.ticks", tmp_path / "out.f32",
                                   tmp_path / "out.ticks")
    assert ms == pytest.approx(25.0, abs=0.05)
    # The graph's own latency is left out.
    ms = demo_audio.marker_latency(wav, tmp_path / "virtual.ticks", tmp_path / "out.f32",
                                   tmp_path / "out.ticks", graph_latency=48)
    assert ms == pytest.approx(24.0, abs=0.05)
