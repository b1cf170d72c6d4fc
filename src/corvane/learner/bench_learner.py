"""Benchmark of corvane.learner: fit over scripted listening histories and the
feature map over a bank of candidates. Prints a table; run by `make bench`."""
import pathlib
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent
# The built module comes from the path the caller gives (tools/bench.sh: the build tree).
sys.path[:0] = [str(HERE / "tests" / "standins"), str(HERE / "tests")]

import numpy as np  # noqa: E402

import corvane.learner as learner  # noqa: E402
from scripted_listener import answers, candidate_pool  # noqa: E402


def best_of(repeats, work):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        result = work()
        times.append(time.perf_counter() - start)
    return min(times), result


def main():
    rows = []
    for n in (100, 300, 1000):
        state = answers(n, seed=0)
        seconds, model = best_of(3, lambda: learner.fit(state))
        rows.append((f"fit, {n} answers", seconds,
                     f"{model['iterations']} iterations, gradient norm {model['gradient_norm']:.2e}"))

    bank = candidate_pool(np.random.default_rng(11), 500)
    ctx = {"track": "bench", "level": "comfortable", "audio": [0.1, -0.2, 0.3]}
    learner._curve.cache_clear()
    start = time.perf_counter()
    learner.FEATURES(bank, ctx)
    rows.append(("FEATURES, 500 candidates, curves not cached", time.perf_counter() - start, ""))
    seconds, _ = best_of(5, lambda: learner.FEATURES(bank, ctx))
    rows.append(("FEATURES, 500 candidates, curves cached", seconds, ""))

    width = max(len(r[0]) for r in rows)
    print(f"{'case'.ljust(width)}  {'seconds':>9}  notes")
    for name, seconds, note in rows:
        print(f"{name.ljust(width)}  {seconds:9.4f}  {note}")


if __name__ == "__main__":
    main()
