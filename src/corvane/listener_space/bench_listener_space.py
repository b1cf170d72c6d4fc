"""Timings of corvane.listener_space: first `measured` of a subject, and cold
(uncached) and warm (cached) `hrir` at 48000 Hz and at an odd rate."""
import statistics
import time

import corvane.listener_space as ls


def timed(setup, call, repeat):
    samples = []
    for _ in range(repeat):
        setup()
        start = time.perf_counter()
        call()
        samples.append(time.perf_counter() - start)
    return samples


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
    print(f"{'case':44} {'runs':>6} {'median':>12} {'min':>12}")
    for name, samples in rows:
        print(f"{name:44} {len(samples):6d} {statistics.median(samples) * 1e6:9.1f} us"
              f" {min(samples) * 1e6:9.1f} us")


if __name__ == "__main__":
    main()
