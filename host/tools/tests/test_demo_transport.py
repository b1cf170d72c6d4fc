import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
import demo_transport  # noqa: E402


def row(t, empty=0, audible=1, **extra):
    r = {"time_ms": t, "held_frames": 1920, "guard_frames": 480, "target_frames": 960,
         "drift_ppm": 0.0, "output_empty": empty, "audible_revision": audible}
    r.update(extra)
    return r


def test_events_count_each_rise_of_the_empty_count_and_each_audible_switch():
    rows = [row(1000), row(1200, empty=2), row(1400, empty=2, audible=2),
            row(1600, empty=3, audible=2)]
    dry, switches = demo_transport.events(rows)
    assert dry == [0.2, 0.2, 0.6]
    assert switches == [0.4]
    assert demo_transport.events([]) == ([], [])


def test_rows_are_read_in_time_order_without_a_cut_last_line(tmp_path):
    path = tmp_path / "t.jsonl"
    path.write_text(json.dumps(row(1200)) + "\n" + json.dumps(row(1000)) + "\n" + '{"time_ms": 14',
                    encoding="utf-8")
    assert [r["time_ms"] for r in demo_transport.read_rows(path)] == [1000, 1200]


def test_a_sample_needs_every_field_of_the_transport_report(tmp_path):
    control = str(tmp_path / "control")
    assert demo_transport.sample(control) is None  # nothing written yet
    report = {key: 0 for key in demo_transport.FIELDS}
    report["time_ms"] = 5
    with open(control + ".transport", "w", encoding="utf-8") as f:
        json.dump(report, f)
    assert demo_transport.sample(control)["audible_revision"] == 0  # no engine status yet
    del report["drift_ppm"]
    with open(control + ".transport", "w", encoding="utf-8") as f:
        json.dump(report, f)
    assert demo_transport.sample(control) is None


def test_the_picture_is_a_png(tmp_path):
    out = tmp_path / "t.png"
    demo_transport.plot([row(1000), row(1200, empty=1), row(1400, audible=2, empty=1)], out,
                        swap_ms=1100)
    assert out.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
