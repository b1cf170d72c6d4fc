"""Reference head-response synthesis written with NumPy and SciPy routines, for
comparison with the module's own arithmetic."""
import math

import numpy as np
from scipy.signal import resample_poly


def face_weights(measured_set, azimuth, elevation):
    _, _, triangles, inverse, _ = measured_set
    a, e = np.radians([azimuth, elevation])
    p = np.array([np.cos(e) * np.cos(a), np.cos(e) * np.sin(a), np.sin(e)])
    every = np.einsum("tij,j->ti", inverse, p)
    face = int(np.argmax(every.min(axis=1)))
    weights = np.maximum(every[face], 0.0)
    return triangles[face], weights / weights.sum()


def mixed(measured_set, itd, spectral, azimuth, elevation):
    """(logmag (2, 257), delay (2,)) after mixing, delay scaling and warp."""
    logs, delays = measured_set[0], measured_set[1]
    indices, weights = face_weights(measured_set, azimuth, elevation)
    logmag = np.einsum("k,kej->ej", weights, logs[indices])
    delay = 48.0 + (np.einsum("k,ke->e", weights, delays[indices]) - 48.0) * itd
    if spectral != 1.0:
        bins = np.arange(logmag.shape[1], dtype=np.float64)
        ramp = np.clip((bins * 48000 / 512 - 1800.0) / 2200.0, 0.0, 1.0)
        warped = bins / (1.0 + (spectral - 1.0) * ramp)
        logmag = np.stack([np.interp(warped, bins, row) for row in logmag])
    return logmag, delay


def minimum_phase(logmag):
    cepstrum = np.fft.irfft(logmag, 512, axis=-1)
    causal = np.zeros_like(cepstrum)
    causal[..., 0] = cepstrum[..., 0]
    causal[..., 1:256] = 2.0 * cepstrum[..., 1:256]
    causal[..., 256] = cepstrum[..., 256]
    minimum = np.fft.irfft(np.exp(np.fft.rfft(causal, axis=-1)), 512, axis=-1)[..., :256].copy()
    minimum[..., 232:] *= 1.0 - np.arange(24) / 23.0
    return minimum


def placement_taps(fraction):
    taps = np.sinc(np.arange(17) - 8 - fraction) * np.hanning(17)
    return taps / taps.sum()


def place(logmag, delay, rate=48000):
    minimum = minimum_phase(logmag)
    result = np.zeros((2, 368))
    for ear in (0, 1):
        integer = int(delay[ear])
        result[ear, integer:integer + 272] = np.convolve(minimum[ear], placement_taps(delay[ear] - integer))
    if rate != 48000:
        g = math.gcd(rate, 48000)
        result = resample_poly(result, rate // g, 48000 // g, axis=1) * 48000 / rate
    return result


def hrir(measured_set, itd, spectral, azimuth, elevation, rate=48000):
    return place(*mixed(measured_set, itd, spectral, azimuth, elevation), rate)
