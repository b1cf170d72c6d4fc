"""Benchmark of the listening passes of corvane.learner: question, answer,
advance and validate over a whole scripted run and at 100 and 300 stored events,
with a biquad `response` stand-in. Prints p50/p95 per call, the share of time in
the stand-in's `response`, and the module's own time per answer plus next
question, split into the model and bank builders and the rest; run by `make bench`."""
import copy
import json
import math
import os
import pathlib
import sys
import time
import types

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
HERE = pathlib.Path(__file__).resolve().parent
# The built module comes from the path the caller gives (tools/bench.sh: the build tree).
sys.path[:0] = [str(HERE / "tests" / "standins"), str(HERE / "tests")]

import numpy as np  # noqa: E402

RATE = 48000.0


class Band:
    """RBJ cookbook peaking and shelving filters at 48 kHz."""

    def __init__(self, frequency, gain, q, type="PK", **extra):
        for name, value in (("frequency", frequency), ("gain", gain), ("q", q)):
            if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value):
                raise ValueError(f"invalid band {name}")
        if not 0 < frequency < RATE / 2 or q <= 0 or type not in ("LS", "HS", "PK"):
            raise ValueError("invalid band")
        self.frequency, self.gain, self.q, self.type, self.extra = frequency, gain, q, type, dict(extra)

    def to_dict(self):
        return {"frequency": self.frequency, "gain": self.gain, "q": self.q, "type": self.type, **self.extra}

    def coefficients(self):
        a = 10 ** (self.gain / 40)
        w = 2 * math.pi * self.frequency / RATE
        cw, alpha = math.cos(w), math.sin(w) / (2 * self.q)
        if self.type == "PK":
            b = (1 + alpha * a, -2 * cw, 1 - alpha * a)
            d = (1 + alpha / a, -2 * cw, 1 - alpha / a)
        else:
            root = 2 * math.sqrt(a) * alpha
            s = 1 if self.type == "LS" else -1
            b = (a * ((a + 1) - s * (a - 1) * cw + root), s * 2 * a * ((a - 1) - s * (a + 1) * cw),
                 a * ((a + 1) - s * (a - 1) * cw - root))
            d = ((a + 1) + s * (a - 1) * cw + root, -s * 2 * ((a - 1) + s * (a + 1) * cw),
                 (a + 1) + s * (a - 1) * cw - root)
        return b, d


def response(bands, frequencies):
    z = np.exp(-1j * 2 * np.pi * np.asarray(frequencies, float) / RATE)
    total = np.zeros(len(z))
    for band in bands:
        b, a = band.coefficients()
        h = (b[0] + b[1] * z + b[2] * z * z) / (a[0] + a[1] * z + a[2] * z * z)
        total += 20 * np.log10(np.abs(h))
    return total


dsp = types.ModuleType("corvane.dsp")
dsp.Band, dsp.response = Band, response
sys.modules["corvane.dsp"] = dsp

import corvane.learner as learner  # noqa: E402
from pass_listener import Listener  # noqa: E402

# Time spent inside these, exclusive of the others they call.
STANDIN = ("response", "consolidated")
BUILDERS = ("fit", "rank", "pool", "focused_bank", "detail_pair", "narrowing_count", "opening_bank")


class Clock:
    def __init__(self):
        self.exclusive = {}
        self.stack = []

    def wrap(self, name, function):
        def timed(*args, **kwargs):
            self.stack.append(0.0)
            start = time.perf_counter()
            try:
                return function(*args, **kwargs)
            finally:
                elapsed = time.perf_counter() - start
                children = self.stack.pop()
                self.exclusive[name] = self.exclusive.get(name, 0.0) + elapsed - children
                if self.stack:
                    self.stack[-1] += elapsed
        return timed

    def take(self):
        taken, self.exclusive = self.exclusive, {}
        return taken


CLOCK = Clock()


def install():
    import corvane.eq_refinement as eq_refinement
    learner.response = CLOCK.wrap("response", learner.response)
    eq_refinement.consolidated = CLOCK.wrap("consolidated", eq_refinement.consolidated)
    for name in BUILDERS:
        setattr(learner, name, CLOCK.wrap(name, getattr(learner, name)))


class Samples:
    def __init__(self):
        self.times = {}
        self.parts = {}

    def measure(self, name, work):
        CLOCK.take()
        start = time.perf_counter()
        result = work()
        elapsed = time.perf_counter() - start
        parts = CLOCK.take()
        self.times.setdefault(name, []).append(elapsed)
        total = self.parts.setdefault(name, {})
        for key, value in parts.items():
            total[key] = total.get(key, 0.0) + value
        return result

    def rows(self, label):
        for name in ("question", "answer", "advance", "validate"):
            t = np.array(self.times.get(name, []))
            if not len(t):
                continue
            parts = self.parts[name]
            standin = sum(parts.get(k, 0.0) for k in STANDIN)
            builders = sum(parts.get(k, 0.0) for k in BUILDERS)
            print(f"{label:<22}{name:<10}{len(t):>5}{np.percentile(t, 50) * 1e3:>10.2f}"
                  f"{np.percentile(t, 95) * 1e3:>10.2f}{standin / t.sum() * 100:>10.1f}%"
                  f"{builders / t.sum() * 100:>10.1f}%")

    def per_answer(self, label):
        """Module time per answer plus its next question, without the stand-in."""
        turns = len(self.times["answer"])
        total = sum(sum(self.times[n]) for n in ("question", "answer"))
        parts = {}
        for name in ("question", "answer"):
            for key, value in self.parts[name].items():
                parts[key] = parts.get(key, 0.0) + value
        standin = sum(parts.get(k, 0.0) for k in STANDIN)
        builders = sum(parts.get(k, 0.0) for k in BUILDERS)
        own = (total - standin) / turns
        rest = (total - standin - builders) / turns
        detail = ", ".join(f"{k} {parts[k] / turns * 1e3:.2f}" for k in BUILDERS if k in parts)
        print(f"{label}: module time per answer + next question {own * 1e3:.2f} ms "
              f"(state and schedule code {rest * 1e3:.2f} ms; {detail} ms)")


def turns(state, listener, samples, count):
    """count answered questions, advancing (a new song after "finished") when a block is complete."""
    for _ in range(count):
        q = samples.measure("question", lambda: learner.question(state, listener.source(state)))
        winner = listener.listen(q)
        samples.measure("answer", lambda: learner.answer(state, "winner", winner))
        stored = json.loads(json.dumps(state))
        samples.measure("validate", lambda: learner.validate(stored))
        if learner.progress(state)["complete"]:
            result = samples.measure("advance", lambda: learner.advance(state))
            if result == "finished":
                samples.measure("advance", lambda: learner.advance(state, reopen=True))


def grow(state, listener, events):
    while len(state["events"]) < events:
        q = learner.question(state, listener.source(state))
        learner.answer(state, "winner", listener.listen(q), infer=False)
        if learner.progress(state)["complete"]:
            if learner.advance(state) == "finished":
                learner.advance(state, reopen=True)
    learner.update_result(state)


def main():
    install()
    print(f"OPENBLAS_NUM_THREADS={os.environ['OPENBLAS_NUM_THREADS']}; times in ms; "
          "share of the call's time in the response stand-in and in the model and bank builders")
    print(f"{'':<22}{'call':<10}{'n':>5}{'p50':>10}{'p95':>10}{'response':>11}{'builders':>11}")
    listener = Listener()
    state = learner.new_state()
    run = Samples()
    turns(state, listener, run, 18)
    run.rows("full run (18 answers)")
    run.per_answer("full run")
    for events in (100, 300):
        state = learner.new_state()
        grow(state, listener, events)
        samples = Samples()
        turns(state, listener, samples, 20)
        samples.rows(f"at {events} events")
        samples.per_answer(f"at {events} events")


if __name__ == "__main__":
    main()
