"""Timing helpers for the listener_space benchmarks."""
import statistics
import time

_UNITS = {"us": (1e6, 1), "ms": (1e3, 3)}


def timed(setup, call, repeat):
    """Seconds taken by `call`, `repeat` times, each after an untimed `setup`."""
    samples = []
    for _ in range(repeat):
        setup()
        start = time.perf_counter()
        call()
        samples.append(time.perf_counter() - start)
    return samples


def print_table(rows, unit):
    """One line per (name, samples) row: run count, median and minimum in `unit` ("us" or "ms")."""
    scale, digits = _UNITS[unit]
    print(f"{'case':44} {'runs':>6} {'median':>12} {'min':>12}")
    for name, samples in rows:
        print(f"{name:44} {len(samples):6d} {statistics.median(samples) * scale:9.{digits}f} {unit}"
              f" {min(samples) * scale:9.{digits}f} {unit}")
