"""Timings of corvane.listener_space: first `measured` of a subject, and cold
(uncached) and warm (cached) `hrir` at 48000 Hz and at an odd rate."""
import corvane.listener_space as ls
from timing import print_table, timed


def main():
    ls.manifest()
    rows = []
    first = timed(lambda: None, lambda: ls.measured("H7"), 1)
    rows.append(("measured, first call of the process", first))
    rows.append(("measured, uncached (hash, parse, hull)",
                 timed(ls.measured.cache_clear, lambda: ls.measured("H7"), 20)))
    for rate in (48000, 44101):
        once = timed(ls._hrir.cache_clear, lambda: ls.hrir({"id": "H7"}, 33.3, 12.1, rate), 1)
        rows.append((f"hrir {rate} Hz, cold, first of its rate", once))
        rows.append((f"hrir {rate} Hz, cold", timed(ls._hrir.cache_clear,
                                                    lambda: ls.hrir({"id": "H7"}, 33.3, 12.1, rate), 20)))
        rows.append((f"hrir {rate} Hz, warm", timed(lambda: None,
                                                    lambda: ls.hrir({"id": "H7"}, 33.3, 12.1, rate), 2000)))
    print_table(rows, "us")


if __name__ == "__main__":
    main()
