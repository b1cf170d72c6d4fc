"""Timings of corvane.listener_space kernel sets at 48000 Hz for a stereo and an
8-channel route, cold (response caches empty, data set loaded) and warm, and of
`render_probe`. The application's channel directions come from the test
stand-in of corvane.spatial."""
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent / "tests" / "standins"))

import corvane.listener_space as ls  # noqa: E402
from timing import print_table, timed  # noqa: E402

SETTINGS = {"personal": {"schema": 1, "reuse_scope": "all_headphone_outputs",
                         "candidate": {"id": "H7", "itd": 1.05, "spectral": 0.97}}}
ROUTE = {"rate": 48000}
ROUTES = {"stereo": ["FL", "FR"], "8 channels": ["FL", "FR", "FC", "LFE", "BL", "BR", "SL", "SR"]}


def empty_responses():
    ls._room_ir.cache_clear()
    ls._hrir.cache_clear()


def main():
    ls.measured("H7")
    rows = []
    first = timed(empty_responses, lambda: ls.kernels(SETTINGS, ROUTE, ROUTES["8 channels"], 0), 1)
    rows.append(("kernels 8 channels, first of the process", first))
    for name, labels in ROUTES.items():
        rows.append((f"kernels {name}, cold",
                     timed(empty_responses, lambda: ls.kernels(SETTINGS, ROUTE, labels, -3), 30)))
        rows.append((f"kernels {name}, warm",
                     timed(lambda: None, lambda: ls.kernels(SETTINGS, ROUTE, labels, -3), 300)))
    candidate = SETTINGS["personal"]["candidate"]
    rows.append(("render_probe, room cached",
                 timed(lambda: None, lambda: ls.render_probe(candidate, (30, 0), 12), 30)))
    rows.append(("render_probe, cold",
                 timed(empty_responses, lambda: ls.render_probe(candidate, (30, 0), 12), 30)))
    print_table(rows, "ms")


if __name__ == "__main__":
    main()
