import os
import sys

import numpy as np
import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
import bench_peers  # noqa: E402


def noise(frames, seed=7):
    return np.random.default_rng(seed).uniform(-0.2, 0.2, 2 * frames).astype(np.float32)


def delayed(x, frames):
    return np.concatenate([np.zeros(2 * frames, np.float32), x])


def nudged(x, index, amount):
    y = x.copy()
    y[index] += np.float32(amount)
    return y


# (name, engine's output, peer's output, lag, bit-identical samples, samples compared, largest)
base = noise(5000)
CASES = [
    ("identical", base, base.copy(), 0, 10000, 10000, 0.0),
    # -0.0 against 0.0: equal values, not the same bits.
    ("signed zero", np.array([0, 1, 0, 1], np.float32), np.array([-0.0, 1, 0, 1], np.float32),
     0, 3, 4, 0.0),
    ("one sample off", base, nudged(base, 777, 1e-3), 0, 9999, 10000, 1e-3),
    # An output that trails by two partitions, cut to its input's length.
    ("delayed by 256 frames", base, delayed(base, 256)[:10000], 256, 9488, 9488, 0.0),
    ("delayed and longer", base, nudged(delayed(base, 3), 2 * 3 + 101, -2e-3),
     3, 9999, 10000, 2e-3),
    ("shorter", base, base[:6000].copy(), 0, 6000, 6000, 0.0),
]


@pytest.mark.parametrize("name,reference,other,lag,same,count,largest", CASES,
                         ids=[c[0] for c in CASES])
def test_compare_finds_the_lag_and_counts_the_identical_samples(name, reference, other, lag, same,
                                                                 count, largest):
    got_lag, got_same, got_count, got_largest = bench_peers.compare(reference, other)
    assert (got_lag, got_same, got_count) == (lag, same, count)
    assert got_largest == pytest.approx(largest, rel=1e-3, abs=1e-9)


def test_a_different_output_is_not_fitted_away_by_a_lag():
    # A peer that computed something else: no lag makes it match, and the difference shows.
    lag, same, count, largest = bench_peers.compare(base, noise(5000, seed=8))
    assert same < count // 100
    assert largest > 0.1

