"""Per-ear head-response kernels for the demo's headphone graph, from the listener-space
data set through corvane.listener_space: two virtual speakers at +-30 degrees.

  demo_kernels.py OUT.txt [--build BUILD_DIR] [--subject H5] [--taps 256]

One kernel a line, "<output> <input> <tap> ...", as corvane_demo_graphs reads them:
output o (ear) from input i (speaker) is the head response of speaker i at ear o.
"""

import argparse
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))


def speaker_kernels(ls, subject="H5", taps=256, rate=48000):
    """{(output, input): taps}; the pair is scaled so that no ear exceeds unit gain."""
    kernels = {}
    for speaker, azimuth in ((0, 30), (1, -30)):
        h = np.asarray(ls.hrir({"id": subject}, azimuth, 0, rate), dtype=float)
        for ear in range(2):
            kernels[(ear, speaker)] = h[ear, :taps]
    # Scale by the loudest ear's summed magnitude response, so the graph cannot clip a
    # full-scale correlated input.
    peak = max(np.max(np.abs(np.fft.rfft(kernels[(e, 0)], 1024))
                      + np.abs(np.fft.rfft(kernels[(e, 1)], 1024))) for e in range(2))
    return {k: v / peak for k, v in kernels.items()}


def write_kernels(path, kernels):
    with open(path, "w", encoding="ascii") as f:
        for (output, speaker), taps in sorted(kernels.items()):
            f.write(f"{output} {speaker} " + " ".join(repr(float(t)) for t in taps) + "\n")


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("out")
    p.add_argument("--build", default=os.path.join(HERE, "..", "..", "build"))
    p.add_argument("--subject", default="H5")
    p.add_argument("--taps", type=int, default=256)
    a = p.parse_args(argv)
    sys.path.insert(0, os.path.join(a.build, "python"))
    from corvane import listener_space
    write_kernels(a.out, speaker_kernels(listener_space, a.subject, a.taps))
    return 0


if __name__ == "__main__":
    sys.exit(main())
