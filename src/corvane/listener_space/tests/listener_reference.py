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


def unit(azimuth, elevation):
    a, e = np.radians([azimuth, elevation])
    return np.array([np.cos(e) * np.cos(a), np.cos(e) * np.sin(a), np.sin(e)])


def angles(point):
    p = np.asarray(point, dtype=np.float64)
    p = p / max(np.linalg.norm(p), 1e-12)
    return float(np.degrees(np.arctan2(p[1], p[0]))), float(np.degrees(np.arcsin(np.clip(p[2], -1, 1))))


def late_directions():
    rng = np.random.default_rng(17034)
    return [(rng.uniform(-180, 180), rng.uniform(-55, 65)) for _ in range(24)]


def room_ir(hrir, candidate, azimuth, elevation, rate, room, fade=True):
    """Room response built step by step with NumPy and SciPy; `hrir` is the head
    response function. Images nearer than the source arrive with the direct sound."""
    from scipy.signal import butter, sosfilt

    direct = hrir(candidate, azimuth, elevation, rate)
    count = max(direct.shape[1], round(rate * 0.15))
    result = np.zeros((2, count))
    result[:, :direct.shape[1]] = direct
    amount, size, warmth = room["ambience"], room["size"], room["warmth"]
    if amount <= 0:
        return result
    dimensions = np.array([3.8, 3.2, 2.6]) * (0.8 + 0.8 * size)
    source = 1.2 * unit(azimuth, elevation)
    absorption = 0.2 + 0.6 * warmth

    def add(response, delay, gain, sos):
        reflection = sosfilt(sos, response, axis=-1)
        length = min(count - delay, reflection.shape[1])
        if length > 0:
            result[:, delay:delay + length] += reflection[:, :length] * gain

    images = butter(1, 10000 - 6500 * absorption, fs=rate, output="sos")
    for axis in range(3):
        for side in (-1, 1):
            image = source.copy()
            image[axis] = side * dimensions[axis] - source[axis]
            distance = float(np.linalg.norm(image))
            delay = max(0, round((distance - 1.2) / 343.0 * rate))
            add(hrir(candidate, *angles(image), rate), delay, amount * 0.7 * 1.2 / distance, images)
    late = butter(1, 5000 - 3000 * warmth, fs=rate, output="sos")
    for i, (az, el) in enumerate(late_directions()):
        seconds = 0.021 + (i / 23) ** 0.7 * (0.085 + 0.025 * size)
        delay = round(seconds * rate)
        if delay >= count - 128:
            continue
        add(hrir(candidate, az, el, rate), delay, amount * 0.09 * np.exp(-seconds / (0.032 + 0.02 * size)), late)
    n = min(count - direct.shape[1], round(rate * 0.008))
    if fade and n > 0:
        result[:, count - n:] *= np.linspace(1.0, 0.0, n)
    return result
