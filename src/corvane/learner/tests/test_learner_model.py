"""The preference model: fit, predict, rank, information_gain and their dispatch."""
import hashlib
import json
import math
import os
import pathlib
import subprocess
import sys
import types
from collections import Counter

import numpy as np
import pytest
import scipy.optimize
from scipy.special import expit, softmax

import corvane.learner as learner
import corvane.preference_search as preference_search
from scripted_listener import answers

NOT_FINISHED = "The EQ calculation did not finish. Your choices and previous result are saved."
ANOTHER_ATTEMPT = "The EQ calculation needs another attempt. Your choices and previous result are saved."


def pk(frequency, gain, q=1.0):
    return {"frequency": frequency, "gain": gain, "q": q, "type": "PK"}


A = learner.candidate([pk(120.0, 3.0)])
B = learner.candidate([pk(3000.0, -2.0, 1.5)])
C = learner.candidate([pk(8000.0, 2.5, 0.8), pk(400.0, -1.0)])
D = learner.candidate([])
CTX1 = {"track": "one", "level": "comfortable", "audio": [0.0, 0.0, 0.0]}
CTX2 = {"track": "one", "level": "louder", "audio": [0.2, 0.1, -0.4]}
CTX3 = {"track": "two", "level": "quiet", "audio": [0.5, 0.5, 0.5]}


def event(response, heard, ctx, winner=None):
    return {"response": response, "heard_candidates": heard, "context": ctx, "winner": winner}


def mixed_state():
    return {"events": [
        event("winner", [A, B], CTX1, A["id"]),
        event("winner", [B, A], CTX1, A["id"]),          # same set, other order: shares the key
        event("winner", [A, B, C], CTX2, C["id"]),
        event("equal", [B, C, D], CTX3),
        event("winner", [C, D], CTX3, "not-heard"),      # treated as the first heard winning
        event("inaudible", [A, B], CTX1),
        event("winner", [A], CTX1, A["id"]),             # one heard candidate: counted, no row
        event("winner", [B, C], CTX2, C["id"]),
    ]}


def key(e):
    return learner.identity([e["context"], sorted(c["id"] for c in e["heard_candidates"])])


def reference_rows(state):
    counted = [e for e in state["events"] if e["response"] in ("winner", "equal")]
    counts = Counter(key(e) for e in counted)
    rows = []
    for e in counted:
        heard = e["heard_candidates"]
        if len(heard) < 2:
            continue
        ids = [c["id"] for c in heard]
        winner = ids.index(e["winner"]) if e["response"] == "winner" and e["winner"] in ids else 0
        rows.append((learner.FEATURES(heard, e["context"]), winner, e["response"], 1 / math.sqrt(counts[key(e)])))
    return rows


def reference_objective(rows, w):
    value, gradient = 0.5 * w @ w, w.copy()
    for phi, winner, kind, weight in rows:
        m = len(phi)
        if kind == "equal":
            centered = phi - phi.mean(axis=0)
            v = centered @ w
            value += weight * 0.125 * (v @ v) / m
            gradient += weight * 0.25 * (centered.T @ v) / m
        else:
            prob = softmax(phi @ w)
            observed = 0.9 * prob[winner] + 0.1 / m
            value -= weight * np.log(observed)
            gradient += weight * (0.9 * prob[winner] / observed) * (phi.T @ prob - phi[winner])
    return value, gradient


def reference_fisher(rows, w):
    h = np.identity(112)
    for phi, winner, kind, weight in rows:
        m = len(phi)
        if kind == "equal":
            centered = phi - phi.mean(axis=0)
            h += weight * 0.25 * centered.T @ centered / m
        else:
            prob = softmax(phi @ w)
            z = phi - prob @ phi
            observed = 0.9 * prob[winner] + 0.1 / m
            h += weight * (0.9 * prob[winner] / observed) * (z.T * prob) @ z
    return h


@pytest.fixture
def minimize_calls(monkeypatch):
    """Records every call of scipy.optimize.minimize and lets it run."""
    calls = []
    real = scipy.optimize.minimize

    def spy(*args, **kwargs):
        result = real(*args, **kwargs)
        calls.append((args, kwargs, result))
        return result

    monkeypatch.setattr(scipy.optimize, "minimize", spy)
    return calls


def fake_minimize(monkeypatch, x, success=True, nit=7):
    monkeypatch.setattr(scipy.optimize, "minimize",
                        lambda *a, **k: types.SimpleNamespace(success=success, x=np.asarray(x, float), nit=nit))


# ---- fit ------------------------------------------------------------------------

def test_fit_calls_lbfgsb_as_specified_and_objective_matches(minimize_calls):
    state = mixed_state()
    model = learner.fit(state)
    ((args, kwargs, result),) = minimize_calls
    fun, x0 = args
    assert np.array_equal(x0, np.zeros(112)) and x0.dtype == np.float64
    assert kwargs == {"jac": True, "method": "L-BFGS-B",
                      "options": {"maxiter": 160, "ftol": 1e-10, "gtol": 1e-7}}
    rows = reference_rows(state)
    assert model["events_used"] == len(rows) == 6
    rng = np.random.default_rng(1)
    for w in (np.zeros(112), rng.normal(0, 0.5, 112), rng.normal(0, 3.0, 112)):
        value, gradient = fun(w)
        want_value, want_gradient = reference_objective(rows, w)
        assert type(value) is float
        assert value == pytest.approx(want_value, rel=1e-12)
        np.testing.assert_allclose(gradient, want_gradient, rtol=1e-10, atol=1e-12)


def test_gradient_matches_finite_differences(minimize_calls):
    learner.fit(mixed_state())
    fun = minimize_calls[0][0][0]
    w = np.random.default_rng(2).normal(0, 1.0, 112)
    _, gradient = fun(w)
    h = 1e-6
    numeric = np.array([(fun(w + h * e)[0] - fun(w - h * e)[0]) / (2 * h) for e in np.identity(112)])
    np.testing.assert_allclose(gradient, numeric, rtol=1e-6, atol=1e-7)


def test_repetition_weights(minimize_calls):
    base = event("winner", [A, B, C], CTX1, B["id"])
    variants = {
        1: [base],
        2: [base, event("winner", [C, A, B], CTX1, B["id"])],
        3: [base, event("winner", [C, A, B], CTX1, B["id"]), event("winner", [B, C, A], CTX1, B["id"])],
    }
    noise = [event("inaudible", [A, B, C], CTX1), event("uncertain", [A, B, C], CTX1),
             event("none", [A, B, C], CTX1), event("winner", [A, B], CTX1, A["id"])]
    w = np.random.default_rng(3).normal(0, 1.0, 112)
    data_terms = {}
    for count, events in variants.items():
        learner.fit({"events": events + noise[:3]})
        fun = minimize_calls[-1][0][0]
        data_terms[count] = fun(w)[0] - 0.5 * w @ w
    # n answers over one heard set in one context, each weighing 1/sqrt(n): n/sqrt(n) of one.
    assert data_terms[2] == pytest.approx(math.sqrt(2) * data_terms[1], rel=1e-12)
    assert data_terms[3] == pytest.approx(math.sqrt(3) * data_terms[1], rel=1e-12)
    # Another heard set or another context is another key.
    learner.fit({"events": variants[1] + noise[3:] + [event("winner", [A, B, C], CTX2, B["id"])]})
    rows = reference_rows({"events": variants[1] + noise[3:] + [event("winner", [A, B, C], CTX2, B["id"])]})
    assert [r[3] for r in rows] == [1.0, 1.0, 1.0]


def test_fitted_model_record():
    state = mixed_state()
    model = learner.fit(state)
    assert list(model) == ["weights", "covariance", "events_used", "convergence", "iterations", "objective",
                           "gradient_norm", "feature_version", "approximation", "event_digest"]
    assert json.loads(json.dumps(model)) == model
    w = np.array(model["weights"])
    assert w.shape == (112,) and all(type(v) is float for v in model["weights"])
    rows = reference_rows(state)
    value, gradient = reference_objective(rows, w)
    assert model["objective"] == pytest.approx(value, rel=1e-12)
    assert model["gradient_norm"] == pytest.approx(np.linalg.norm(gradient), rel=1e-6, abs=1e-12)
    assert model["gradient_norm"] <= 0.001
    cov = np.array(model["covariance"])
    np.testing.assert_allclose(cov, np.linalg.inv(reference_fisher(rows, w)), rtol=1e-9, atol=1e-12)
    assert model["convergence"] is True and type(model["iterations"]) is int and model["iterations"] > 0
    assert model["feature_version"] == "anchored-rff-v2-96"
    assert model["approximation"] == "fixed-rank contextual GP; lapse-logit MAP/Fisher covariance"
    assert model["event_digest"] == learner.identity(state["events"])
    assert state == mixed_state()
    # The winner drawn towards: A beat B twice in CTX1.
    mean, _, _ = learner.predict(model, [A, B], CTX1)
    assert mean[0] > mean[1]


def test_state_without_usable_answers_fits_to_the_prior():
    events = [event("inaudible", [A, B], CTX1), event("uncertain", [A, B], CTX1), event("none", [B, C], CTX2),
              event("winner", [A], CTX1, A["id"])]
    model = learner.fit({"events": events})
    assert model["weights"] == [0.0] * 112
    assert np.array_equal(np.array(model["covariance"]), np.identity(112))
    assert (model["events_used"], model["objective"], model["gradient_norm"]) == (0, 0.0, 0.0)
    assert model["event_digest"] != learner.fit({"events": events[:2]})["event_digest"]


@pytest.mark.parametrize("x, success, message", [
    ([0.001] + [0.0] * 111, True, None),
    ([0.0010001] + [0.0] * 111, True, ANOTHER_ATTEMPT),
    ([2000.0] + [0.0] * 111, True, ANOTHER_ATTEMPT),        # the bound does not grow with the prior term
    ([0.0] * 112, False, NOT_FINISHED),
    ([float("nan")] + [0.0] * 111, True, NOT_FINISHED),
    ([0.0] * 111 + [float("inf")], True, NOT_FINISHED),
])
def test_acceptance_boundaries(monkeypatch, x, success, message):
    fake_minimize(monkeypatch, x, success)
    state = {"events": [event("inaudible", [A, B], CTX1)]}
    if message is None:
        model = learner.fit(state)
        assert model["gradient_norm"] == 0.001 and model["iterations"] == 7
        assert model["weights"] == x
    else:
        with pytest.raises(ValueError) as raised:
            learner.fit(state)
        assert str(raised.value) == message


def point_with_gradient_norm(rows, centre, target):
    """A point near centre where the reference gradient norm is close to target."""
    direction = np.zeros(112)
    direction[0] = 1.0
    lo, hi = 0.0, 1.0
    for _ in range(80):
        t = (lo + hi) / 2
        if np.linalg.norm(reference_objective(rows, centre + t * direction)[1]) < target:
            lo = t
        else:
            hi = t
    return centre + lo * direction


@pytest.mark.parametrize("events, norm, accepted", [
    # Two answers of weight 1: the bound is 0.002.
    ([event("winner", [A, B], CTX1, A["id"]), event("winner", [B, C], CTX3, C["id"])], 0.0015, True),
    ([event("winner", [A, B], CTX1, A["id"]), event("winner", [B, C], CTX3, C["id"])], 0.0025, False),
    # Two answers sharing a key weigh 1/sqrt(2) each: the bound is sqrt(2) / 1000.
    ([event("winner", [A, B], CTX1, A["id"]), event("winner", [B, A], CTX1, A["id"])], 0.0013, True),
    ([event("winner", [A, B], CTX1, A["id"]), event("winner", [B, A], CTX1, A["id"])], 0.0015, False),
    # One answer: the bound stays 0.001.
    ([event("winner", [A, B], CTX1, A["id"])], 0.0009, True),
    ([event("winner", [A, B], CTX1, A["id"])], 0.0011, False),
])
def test_acceptance_bound_scales_with_the_answers(monkeypatch, events, norm, accepted):
    state = {"events": events}
    rows = reference_rows(state)
    optimum = np.array(learner.fit(state)["weights"])
    x = point_with_gradient_norm(rows, optimum, norm)
    fake_minimize(monkeypatch, x)
    if accepted:
        assert learner.fit(state)["gradient_norm"] == pytest.approx(norm, rel=1e-3)
    else:
        with pytest.raises(ValueError) as raised:
            learner.fit(state)
        assert str(raised.value) == ANOTHER_ATTEMPT


def test_long_histories_are_accepted_once_converged(minimize_calls):
    # Scripted listeners' 1000 answers: L-BFGS-B stops on its relative objective
    # tolerance with gradient norms above 0.001 (here 0.0011 to 0.0014); the fits
    # are accepted all the same.
    norms = []
    for seed, most_heard, pool_size in ((0, 4, 200), (2, 4, 200), (3, 8, 100)):
        state = answers(1000, seed=seed, most_heard=most_heard, pool_size=pool_size)
        model = learner.fit(state)
        assert minimize_calls[-1][2].success and model["events_used"] == 1000
        assert model["gradient_norm"] <= 0.001 * 1000
        norms.append(model["gradient_norm"])
    assert max(norms) > 0.001


@pytest.mark.parametrize("state, error", [
    ({}, KeyError),
    ({"events": [{"heard_candidates": [A, B], "context": CTX1}]}, KeyError),
    ({"events": [{"response": "winner", "context": CTX1}]}, KeyError),
    ({"events": [{"response": "equal", "heard_candidates": [A, B]}]}, KeyError),
    ({"events": [event("winner", [A, {"bands": []}], CTX1)]}, KeyError),
])
def test_fit_key_errors(state, error):
    with pytest.raises(error):
        learner.fit(state)


# ---- predict, rank, information_gain ---------------------------------------------

def zero_model():
    return {"weights": [0.0] * 112, "covariance": np.identity(112).tolist()}


def test_predict_matches_the_formula():
    model = learner.fit(mixed_state())
    for m in (zero_model(), model):
        mean, variance, probability = learner.predict(m, [A, B, C, D], CTX2)
        phi = learner.FEATURES([A, B, C, D], CTX2)
        w, cov = np.array(m["weights"]), np.array(m["covariance"])
        np.testing.assert_allclose(mean, phi @ w, rtol=1e-12, atol=1e-15)
        np.testing.assert_allclose(variance, np.einsum("ij,jk,ik->i", phi, cov, phi), rtol=1e-12)
        np.testing.assert_allclose(probability, expit(phi @ w / np.sqrt(1 + np.pi * variance / 8)), rtol=1e-12)
        assert mean[3] == 0.0 and variance[3] == 0.0 and probability[3] == 0.5
    _, _, p = learner.predict(zero_model(), [A, B], CTX1)
    assert np.array_equal(p, [0.5, 0.5])
    with pytest.raises(KeyError):
        learner.predict({"weights": [0.0] * 112}, [A], CTX1)


class FakePredict:
    """Probabilities per track for the two candidates; records the contexts asked."""

    def __init__(self, table):
        self.table = table
        self.contexts = []

    def __call__(self, model, candidates, ctx):
        self.contexts.append(ctx)
        p = np.array(self.table[(ctx["track"], ctx["level"])])
        return np.zeros(len(p)), np.full(len(p), 0.1 * len(self.contexts)), p


def test_rank_mixes_tracks(monkeypatch):
    fake = FakePredict({("one", "comfortable"): [0.4, 0.9], ("one", "louder"): [0.6, 0.7],
                        ("two", "quiet"): [0.4, 0.2]})
    monkeypatch.setattr(learner, "predict", fake)
    state = {"events": [
        event("winner", [A, B], CTX3, A["id"]),
        event("winner", [A, B], CTX1, A["id"]),
        event("winner", [B, C], dict(CTX1), B["id"]),      # an equal context counts once
        event("equal", [A, B], {"track": "three", "level": "quiet"}),
        event("winner", [A, C], CTX2, A["id"]),
    ]}
    score, uncertainty = learner.rank(state, [A, B], zero_model())
    assert [c["track"] for c in fake.contexts] == ["one", "one", "two"]
    assert fake.contexts[0] is CTX1 and fake.contexts[1] is CTX2
    track_one = np.array([0.5, 0.8])
    track_two = np.array([0.4, 0.2]) - 0.6 * np.maximum(0, 0.5 - np.array([0.4, 0.2]))
    assert track_two[0] == pytest.approx(0.34)
    np.testing.assert_allclose(score, 0.7 * (track_one + track_two) / 2 + 0.3 * np.minimum(track_one, track_two),
                               rtol=1e-15)
    np.testing.assert_allclose(uncertainty, [(0.15 + 0.3) / 2] * 2, rtol=1e-12)


def test_rank_without_winner_answers_uses_the_unknown_context(monkeypatch):
    seen = []
    real = learner.predict

    def spy(model, candidates, ctx):
        seen.append(ctx)
        return real(model, candidates, ctx)

    monkeypatch.setattr(learner, "predict", spy)
    score, uncertainty = learner.rank({"events": [event("equal", [A, B], CTX1)]}, [A, B, D], zero_model())
    assert seen == [{"track": "unknown", "level": "comfortable", "audio": [0, 0, 0]}]
    assert all(type(v) is int for v in seen[0]["audio"])
    assert np.array_equal(score, [0.5, 0.5, 0.5])
    assert uncertainty[2] == 0.0


def test_rank_through_a_replaced_predict_gives_the_same_scores(monkeypatch):
    # rank shares curves and context-free sums across contexts only with the
    # module's own predict; a pass-through predict must see the same numbers.
    state = mixed_state()
    model = learner.fit(state)
    candidates = [A, B, C, D, learner.candidate([pk(60.0, -2.0, 0.7), pk(5000.0, 1.5)])]
    own = learner.rank(state, candidates, model)
    real = learner.predict
    monkeypatch.setattr(learner, "predict", lambda m, c, ctx: real(m, c, ctx))
    passed = learner.rank(state, candidates, model)
    for got, want in zip(own, passed):
        assert np.array_equal(got, want)
    assert len(set(own[0])) == len(candidates)


@pytest.mark.parametrize("form", [
    lambda m: m,                                                            # lists of floats, as stored
    lambda m: {"weights": np.array(m["weights"]), "covariance": np.array(m["covariance"])},
    lambda m: {"weights": tuple(m["weights"]), "covariance": [tuple(r) for r in m["covariance"]]},
    lambda m: {"weights": m["weights"], "covariance": np.array(m["covariance"], np.float32).astype(float)},
])
def test_model_numbers_in_any_array_form(form):
    model = learner.fit(mixed_state())
    given = form(model)
    w, cov = np.asarray(given["weights"], float), np.asarray(given["covariance"], float)
    phi = learner.FEATURES([A, B, C], CTX2)
    mean, variance, probability = learner.predict(given, [A, B, C], CTX2)
    np.testing.assert_allclose(mean, phi @ w, rtol=1e-12)
    np.testing.assert_allclose(variance, np.einsum("ij,jk,ik->i", phi, cov, phi), rtol=1e-12)
    gain = learner.information_gain(given, A, [B, C], CTX2)
    np.testing.assert_allclose(gain, learner.information_gain(
        {"weights": w.tolist(), "covariance": cov.tolist()}, A, [B, C], CTX2), rtol=1e-15)


def test_model_numbers_numpy_cannot_use_fail_as_in_numpy():
    model = learner.fit(mixed_state())
    with pytest.raises(ValueError):
        learner.predict({"weights": model["weights"][:111], "covariance": model["covariance"]}, [A], CTX1)
    with pytest.raises(ValueError):
        learner.information_gain({"weights": model["weights"], "covariance": [[0.0] * 112] * 3}, A, [B], CTX1)
    with pytest.raises(TypeError):      # complex numbers reach scipy's expit, which refuses them
        learner.predict({"weights": [1j] * 112, "covariance": model["covariance"]}, [A], CTX1)


def test_information_gain():
    model = learner.fit(mixed_state())
    gain = learner.information_gain(model, A, [A, B, C], CTX1)
    assert gain[0] == 0.0
    phi = learner.FEATURES([A, A, B, C], CTX1)
    contrast = phi[1:] - phi[0]
    w, cov = np.array(model["weights"]), np.array(model["covariance"])
    variance = np.maximum(0, np.einsum("ij,jk,ik->i", contrast, cov, contrast))
    p = expit(contrast @ w / np.sqrt(1 + np.pi * variance / 8))
    np.testing.assert_allclose(gain, 0.5 * np.log1p(variance * p * (1 - p)), rtol=1e-12)
    assert np.all(gain[1:] > 0)
    with pytest.raises(TypeError):
        learner.information_gain(model, A, (B, C), CTX1)


# ---- dispatch -------------------------------------------------------------------

CURRENT = "sorvel-stable-preferences-1"


class StateDict(dict):
    pass


@pytest.mark.parametrize("state, current", [
    ({"engine": CURRENT}, True),
    (StateDict(engine=CURRENT), True),
    ({"engine": "corvane-contextual-preferences-0.5.0"}, False),
    ({}, False),
    (types.MappingProxyType({"engine": CURRENT}), False),
    ([("engine", CURRENT)], False),
])
def test_is_current(state, current):
    assert learner.is_current(state) is current


def test_current_states_go_to_preference_search():
    preference_search.calls.clear()
    state = {"engine": CURRENT}
    assert learner.fit(state) == ("preference_search", "fit")
    assert learner.rank(state, [A], model=None) == ("preference_search", "rank")
    assert learner.fit(state=state) == ("preference_search", "fit")
    assert learner.requested_source(state) == ("preference_search", "requested_source")
    assert learner.change_source(state) == ("preference_search", "change_source")
    assert learner.new_current_state() == ("preference_search", "new_state")
    assert preference_search.calls == [
        ("fit", (state,), {}), ("rank", (state, [A]), {"model": None}), ("fit", (state,), {}),
        ("requested_source", (state,), {}), ("change_source", (state,), {}),
        ("new_state", (None, 819, None, None), {}),
    ]
    assert preference_search.calls[0][1][0] is state


def test_own_states_run_the_module_functions():
    preference_search.calls.clear()
    state = mixed_state()
    assert learner.fit(state) == learner._legacy_fit(state)
    assert learner.rank(state, [A, B], zero_model())[0].shape == (2,)
    assert learner.requested_source(state) is None and learner.change_source(state) is None
    assert preference_search.calls == []
    for name in ("fit", "rank"):
        dispatcher, own = getattr(learner, name), getattr(learner, "_legacy_" + name)
        assert dispatcher.__name__ == name and dispatcher.__wrapped__ is own
        assert dispatcher.__module__ == own.__module__
    assert learner.ENGINES == ("corvane-contextual-preferences-0.5.0", CURRENT)
    with pytest.raises(TypeError):
        learner.fit()
    with pytest.raises(TypeError):
        learner.fit(state, 1)


def test_versioned_wraps_any_function():
    def probe(state, extra=0):
        "doc"
        return ("own", state, extra)

    wrapped = learner._versioned("probe", probe)
    assert wrapped.__name__ == "probe" and wrapped.__doc__ == "doc" and wrapped.__wrapped__ is probe
    assert wrapped({"engine": "x"}, extra=2) == ("own", {"engine": "x"}, 2)
    with pytest.raises(AttributeError):
        wrapped({"engine": CURRENT})   # the stand-in has no "probe"


def level_digest():
    """SHA-256 of the vector loops' results: feature rows, a fit, predictions, ranks and
    information gains (five candidates: a block of four rows and one more)."""
    state = mixed_state()
    options = [A, B, C, D, learner.candidate([pk(60.0, 2.0), pk(12000.0, -1.5, 0.7)])]
    model = learner.fit(state)
    digest = hashlib.sha256(json.dumps(model, sort_keys=True).encode())
    for ctx in (CTX1, CTX2, CTX3):
        digest.update(learner.FEATURES(options, ctx).tobytes())
        for values in learner.predict(model, options, ctx):
            digest.update(values.tobytes())
        digest.update(learner.information_gain(model, A, options[1:], ctx).tobytes())
    for values in learner.rank(state, options, model):
        digest.update(np.asarray(values).tobytes())
    return digest.hexdigest()


def test_baseline_level_gives_the_same_results_bit_for_bit():
    """CORVANE_SIMD=baseline runs the baseline variants of the vector loops; this process
    runs the processor's highest level."""
    here = pathlib.Path(__file__).resolve().parent
    paths = [str(here), str(here / "standins"), str(pathlib.Path(learner.__file__).resolve().parents[1])]
    code = f"import sys\nsys.path[:0] = {paths!r}\nimport test_learner_model as t\nprint(t.level_digest())"
    child = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300,
                           env=dict(os.environ, CORVANE_SIMD="baseline"))
    assert child.returncode == 0, child.stderr
    assert child.stdout.split()[-1] == level_digest()
