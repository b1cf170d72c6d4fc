"""Test stand-in for the desktop application's corvane.dsp: filter bands and
their combined response in dB (a smooth bump per band, linear in the gain)."""
import math

import numpy as np

TYPES = ("LS", "HS", "PK")


class Band:
    def __init__(self, frequency, gain, q, type="PK", **extra):
        for name, value in (("frequency", frequency), ("gain", gain), ("q", q)):
            if isinstance(value, bool) or not isinstance(value, (int, float)):
                raise TypeError(f"band {name} must be a number")
            if not math.isfinite(value):
                raise ValueError(f"band {name} must be finite")
        if frequency <= 0 or q <= 0:
            raise ValueError("band frequency and q must be positive")
        if type not in TYPES:
            raise ValueError(f"unknown band type {type!r}")
        self.frequency, self.gain, self.q, self.type = frequency, gain, q, type
        self.extra = dict(extra)

    def to_dict(self):
        return {"frequency": self.frequency, "gain": self.gain, "q": self.q, "type": self.type,
                **self.extra}

    def shape(self, frequencies):
        octaves = np.log2(np.asarray(frequencies, float) / self.frequency)
        if self.type == "PK":
            return np.exp(-0.5 * (octaves * self.q * 1.5) ** 2)
        slope = 1.0 / (1.0 + np.exp(-octaves * 4.0 * self.q))
        return 1.0 - slope if self.type == "LS" else slope


def response(bands, frequencies):
    frequencies = np.asarray(frequencies, float)
    total = np.zeros(len(frequencies))
    for band in bands:
        total = total + band.gain * band.shape(frequencies)
    return total
