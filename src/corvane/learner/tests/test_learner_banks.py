"""Model-driven banks: focused_bank, narrowing_count and the A/B challenger detail_pair."""
import copy
import json
import pathlib
import subprocess
import sys

import numpy as np
import pytest

import corvane.learner as L
from corvane.dsp import Band

EYE = np.eye(112).tolist()
ZERO_MODEL = {"weights": [0.0] * 112, "covariance": EYE}     # what fit gives without answers
SILENT_MODEL = {"weights": [0.0] * 112, "covariance": [[0.0] * 112 for _ in range(112)]}  # no information gain
CTX = {"track": "song-a", "level": "comfortable", "audio": [0.1, -0.2, 0.3]}
ROOT = pathlib.Path(__file__).resolve().parent


def flat():
    return L.candidate([])


def state_of(incumbent, **keys):
    state = {"engine": L.ENGINE, "phase": "focused", "model": ZERO_MODEL, "selected": incumbent,
             "alternatives": [], "block": 0, "bank": [incumbent], "events": []}
    state.update(keys)
    return state


def event(heard, response="uncertain", phase=None, context=CTX, winner=None):
    e = {"response": response, "heard_candidates": heard, "context": context, "winner": winner}
    if phase is not None:
        e["phase"] = phase
    return e


def ids(cands):
    return [c["id"] for c in cands]


def new_band(frequency, gain):
    """The candidate `variations` of the flat curve makes for a new band."""
    return L.candidate([Band(frequency, gain, 0.8).to_dict()])


@pytest.fixture
def captured_rank(monkeypatch):
    """Records every candidate list that reaches rank, then ranks them as usual."""
    calls = []

    def rank(state, candidates, model):
        calls.append((list(candidates), model))
        return L._legacy_rank(state, candidates, model)

    monkeypatch.setattr(L, "rank", rank)
    return calls


@pytest.fixture
def scored(monkeypatch):
    """rank replaced by fixed scores per candidate id (0 otherwise) and zero uncertainty."""
    table = {}

    def rank(state, candidates, model):
        return np.array([table.get(c["id"], 0.0) for c in candidates]), np.zeros(len(candidates))

    monkeypatch.setattr(L, "rank", rank)
    return table


@pytest.fixture
def no_fit(monkeypatch):
    def fit(state):
        raise AssertionError("fit must not run here")

    monkeypatch.setattr(L, "fit", fit)


def reference_focused(state, count):
    """focused_bank written with NumPy, as an independent check of the picks."""
    incumbent = state.get("pass_incumbent", state["selected"])
    step, treble = (1.2 if count >= 12 else 0.65), (1.2 if count >= 6 else 0.65)
    values = L.pool(state)
    for seed in [incumbent, state["selected"]] + state["alternatives"][:2]:
        values += L.variations(seed, step) + L.upper_treble_variations(seed, treble)
    cands = list({c["id"]: c for c in values}.values())
    score, var = L.rank(state, cands, state["model"])
    vectors = np.stack([L.curve(c) for c in cands])
    keys = ids(cands)
    score = score - 0.035 * np.minimum(np.linalg.norm(vectors - L.curve(incumbent), axis=1), 8)
    chosen = list(dict.fromkeys([keys.index(flat()["id"]), keys.index(incumbent["id"])]))
    glob = L.exploration_pool()[1 + (7 * state["block"]) % 23]
    if count >= 4 and keys.index(glob["id"]) not in chosen:
        chosen.append(keys.index(glob["id"]))
    if count >= 6:
        air = L.upper_treble_variations(incumbent, 1.2)
        for direction in (-1, 1):
            options = [keys.index(a["id"]) for a in air
                       if a["bands"][-1]["gain"] * direction > 0 and a["id"] in keys]
            if options:
                chosen.append(max(options, key=lambda i: score[i] + 0.045 * np.sqrt(var[i])))
        chosen = list(dict.fromkeys(chosen))
    while len(chosen) < min(count, len(cands)):
        d = np.linalg.norm(vectors[:, None, :] - vectors[chosen][None, :, :], axis=-1).min(axis=1)
        acquisition = score + 0.045 * np.sqrt(var) + 0.015 * np.minimum(d, 4)
        acquisition[chosen] = -np.inf
        acquisition[d < 0.08] = -np.inf
        if not np.isfinite(acquisition).any():
            break
        chosen.append(int(np.argmax(acquisition)))
    return [keys[i] for i in chosen]


# ---------------------------------------------------------------- focused_bank

class TestFocusedBank:
    @pytest.mark.parametrize("count, size", [(1, 1), (3, 3), (4, 4), (8, 8)])
    def test_flat_incumbent_fixed_picks(self, count, size):
        state = state_of(flat(), block=2)
        bank = L.focused_bank(state, count)
        assert len(bank) == size
        assert bank[0]["id"] == flat()["id"]  # flat and incumbent are one entry
        rest = ids(bank[1:])
        if count >= 4:
            assert rest[0] == L.exploration_pool()[15]["id"]
        if count >= 6:
            air = L.upper_treble_variations(flat(), 1.2)
            assert bank[2]["id"] in ids(a for a in air if a["bands"][-1]["gain"] < 0)
            assert bank[3]["id"] in ids(a for a in air if a["bands"][-1]["gain"] > 0)
        assert len(set(ids(bank))) == size
        assert ids(bank) == reference_focused(state, count)

    @pytest.mark.parametrize("count", [1, 3, 4, 6, 8, 12])
    def test_matches_reference_with_answers(self, count):
        a = L.candidate([Band(300, 2.0, 1.0, "PK")], "a")
        b = L.candidate([Band(2600, -1.5, 0.7, "PK"), Band(9000, 1.0, 0.707, "HS")], "b")
        alts = [b, L.exploration_pool()[7], L.exploration_pool()[12]]
        state = state_of(a, alternatives=alts, block=5, bank=[a, b],
                         events=[event([a, b], "winner", winner=a["id"])])
        state["pass_incumbent"] = b
        state["model"] = {"weights": (np.sin(np.arange(112)) / 4).tolist(), "covariance": EYE}
        bank = L.focused_bank(state, count)
        assert ids(bank) == reference_focused(state, count)
        assert ids(bank[:2]) == [flat()["id"], b["id"]]

    def test_count_one_keeps_both_fixed_picks(self):
        incumbent = L.exploration_pool()[9]
        state = state_of(L.exploration_pool()[3], pass_incumbent=incumbent)
        bank = L.focused_bank(state, 1)
        assert ids(bank) == [flat()["id"], incumbent["id"]]
        assert bank[1] == incumbent and bank[1] is not incumbent
        bank[1]["bands"].clear()
        assert incumbent["bands"]

    @pytest.mark.parametrize("block, entry", [(0, 1), (1, 8), (2, 15), (3, 22), (4, 6), (23, 1), (-1, 17)])
    def test_global_candidate_sequence(self, block, entry):
        bank = L.focused_bank(state_of(flat(), block=block), 4)
        assert bank[1]["id"] == L.exploration_pool()[entry]["id"]

    def test_greedy_fill_stops_when_only_near_duplicates_remain(self, captured_rank):
        incumbent = L.candidate([Band(1000, 0.2, 1.0)])
        bank = L.focused_bank(state_of(incumbent), 1000)
        (candidates, _), = captured_rank
        assert len(bank) < len(candidates)
        vectors = {c["id"]: L.curve(c) for c in candidates}
        chosen = [vectors[i] for i in ids(bank)]
        for c in candidates:
            if c["id"] not in ids(bank):
                assert min(np.linalg.norm(vectors[c["id"]] - v) for v in chosen) < 0.08
        for k in range(2, len(chosen)):  # no greedy pick is a near-duplicate of an earlier pick
            assert min(np.linalg.norm(chosen[k] - v) for v in chosen[:k]) >= 0.08

    @pytest.mark.parametrize("count, steps", [
        (4, (0.65, 0.65)), (6, (0.65, 1.2)), (11, (0.65, 1.2)), (12, (1.2, 1.2)),
    ])
    def test_seeds_and_steps(self, captured_rank, count, steps):
        incumbent = L.candidate([Band(450, 1.0, 1.0)], "incumbent")
        selected = L.candidate([Band(5000, -1.0, 1.0)], "selected")
        alts = [L.candidate([Band(f, 1.5, 2.0)], "alt") for f in (80, 700, 3000)]
        state = state_of(selected, pass_incumbent=incumbent, alternatives=alts, bank=[selected, incumbent])
        L.focused_bank(state, count)
        seen = set(ids(captured_rank[0][0]))
        for seed in (incumbent, selected, alts[0], alts[1]):
            assert set(ids(L.variations(seed, steps[0]))) <= seen
            assert set(ids(L.upper_treble_variations(seed, steps[1]))) <= seen
        own = [v for v in L.variations(alts[2], steps[0]) if v["reason"].startswith("refine")]
        assert own and not set(ids(own)) & seen  # the third alternative is no seed

    def test_model_from_state_or_fit(self, monkeypatch, captured_rank):
        model = copy.deepcopy(ZERO_MODEL)
        state = state_of(flat(), model=model)
        monkeypatch.setattr(L, "fit", lambda s: pytest.fail("fit with a model at hand"))
        L.focused_bank(state, 3)
        assert captured_rank[-1][1] is model
        fitted = []
        monkeypatch.setattr(L, "fit", lambda s: fitted.append(s) or ZERO_MODEL)
        L.focused_bank(state_of(flat(), model=None), 3)
        assert len(fitted) == 1 and captured_rank[-1][1] is ZERO_MODEL

    def test_does_not_change_the_state(self):
        state = state_of(L.exploration_pool()[4], alternatives=[L.exploration_pool()[6]], model=None)
        before = copy.deepcopy(state)
        L.focused_bank(state, 8)
        assert state == before

    def test_errors(self):
        stranger = L.candidate([Band(777, 1.0, 1.0)])
        with pytest.raises(ValueError):
            L.focused_bank(state_of(flat(), pass_incumbent=stranger), 3)
        for key in ("model", "selected", "alternatives", "block"):
            state = state_of(flat())
            del state[key]
            with pytest.raises(KeyError):
                L.focused_bank(state, 3)


# ------------------------------------------------------------- narrowing_count

def clear_win_state(lead, phase="broad", others=1):
    """A state whose model gives the last winner a lead of `lead` standard deviations over the
    second heard candidate; a third one, when asked for, is the winner's curve again."""
    heard = [L.exploration_pool()[3], L.exploration_pool()[4], copy.deepcopy(L.exploration_pool()[3])]
    heard = heard[:others + 1]
    phi = L.FEATURES(heard, CTX)
    direction = phi[0] - phi[1]
    weights = direction / (direction @ direction)   # utility difference 1 against the first other
    sd = 1.0 / lead
    cov = (sd ** 2 / (direction @ direction)) * np.eye(112)
    model = {"weights": weights.tolist(), "covariance": cov.tolist()}
    return state_of(heard[0], phase=phase, model=model,
                    events=[event(heard, "winner", winner=heard[0]["id"])])


class TestNarrowingCount:
    @pytest.mark.parametrize("phase, high", [("broad", 8), ("focused", 4), ("nuance", 4), ("detail", 4)])
    @pytest.mark.parametrize("change", [
        {"events": []},
        {"events": [event([flat(), flat()], "equal")]},
        {"events": [event([flat(), flat()], "inaudible")]},
        {"events": [event([flat(), flat()], "uncertain")]},
        {"events": [event([flat(), flat()], "none")]},
        {"model": None},
        {"events": [{}]},
    ])
    def test_larger_size(self, phase, high, change):
        state = clear_win_state(3.0, phase)
        state.update(change)
        assert L.narrowing_count(state) == high

    @pytest.mark.parametrize("lead, phase, expected", [
        (3.0, "broad", 6), (1.05, "broad", 6), (0.95, "broad", 8),
        (3.0, "nuance", 3), (0.5, "focused", 4),
    ])
    def test_clear_win(self, lead, phase, expected):
        assert L.narrowing_count(clear_win_state(lead, phase)) == expected

    def test_every_other_option_must_be_beaten(self):
        state = clear_win_state(3.0, others=2)
        # no lead at all over the third heard option
        assert L.narrowing_count(state) == 8

    def test_only_the_winner_heard(self):
        state = clear_win_state(3.0)
        state["events"][-1]["heard_candidates"] = state["events"][-1]["heard_candidates"][:1]
        assert L.narrowing_count(state) == 8

    def test_variance_floor(self):
        state = clear_win_state(3.0)
        state["model"]["covariance"] = SILENT_MODEL["covariance"]
        assert L.narrowing_count(state) == 6  # spread floored at 1e-6, no division by zero
        state["model"]["weights"] = [0.0] * 112
        assert L.narrowing_count(state) == 8

    def test_errors(self):
        state = clear_win_state(3.0)
        state["events"][-1]["winner"] = "not heard"
        with pytest.raises(StopIteration):
            L.narrowing_count(state)
        for key in ("phase", "events"):
            state = clear_win_state(3.0)
            del state[key]
            with pytest.raises(KeyError):
                L.narrowing_count(state)


# ----------------------------------------------------------------- detail_pair

def detail_events(n, **extra):
    return [event([flat()], phase="detail", **extra) for _ in range(n)]


class TestDetailPair:
    @pytest.mark.parametrize("n, entry", [(6, 0), (13, 1), (20, 2), (160, 22), (167, 0)])
    @pytest.mark.parametrize("incumbent_index", [0, 5])
    def test_exploration_check(self, no_fit, n, entry, incumbent_index):
        incumbent = L.exploration_pool()[incumbent_index]
        options = [c for c in L.exploration_pool() if c["id"] != incumbent["id"]]
        events = detail_events(n) + [event([flat()], phase="broad") for _ in range(3)]
        state = state_of(incumbent, events=events)
        del state["model"]  # never read on this path
        pair = L.detail_pair(state, CTX)
        assert pair[0] is incumbent
        assert pair[1] == options[entry % 23]

    def test_exploration_check_skipped_in_focus_refinement(self):
        incumbent = L.exploration_pool()[5]
        state = state_of(incumbent, events=detail_events(6), focus_refinement={"region": "presence"})
        pair = L.detail_pair(state, CTX)
        assert pair[1]["reason"] == "targeted frequency and bandwidth"
        assert 1200 <= pair[1]["bands"][-1]["frequency"] <= 5000
        assert pair[1]["bands"][:-1] == incumbent["bands"]

    @pytest.mark.parametrize("n, focus, inaudible, ctx, step", [
        (0, None, None, CTX, 0.65),
        (5, None, None, CTX, 0.65 / 1.1),
        (50, None, None, CTX, 0.325),
        (112, None, None, CTX, 0.65 / (1 + 112 / 50)),
        (200, None, None, CTX, 0.2),
        (0, None, CTX, CTX, 1.0),
        (0, None, dict(CTX, level="quiet"), CTX, 0.65),
        (0, None, dict(CTX, track="song-b"), CTX, 0.65),
        (0, None, CTX, None, 0.65),
        (200, None, CTX, CTX, 1.0),
        (0, {"region": "air"}, None, CTX, 0.65),
    ])
    def test_step(self, captured_rank, n, focus, inaudible, ctx, step):
        events = detail_events(n)
        if inaudible is not None:
            events.insert(0, event([flat(), flat()], "inaudible", context=inaudible))
        state = state_of(flat(), events=events, focus_refinement=focus)
        L.detail_pair(state, ctx)
        (options, _), = captured_rank
        if focus:
            assert len(options) == 24
            assert {o["bands"][-1]["gain"] for o in options} == {round(-step, 6), round(step, 6)}
            return
        new = [o for o in options if o["reason"] == "new local band / interaction"]
        assert [o["bands"][0]["gain"] for o in new[:2]] == [round(-step, 6), round(step, 6)]
        assert len(options) == 14 + 4 + 96  # variations, upper treble, all targeted regions

    def test_incumbent_never_its_own_challenger(self, captured_rank):
        # the clipped frequency and q moves give the incumbent back
        incumbent = L.candidate([Band(18000.0, 1.0, 4.0).to_dict()])
        assert sum(o["id"] == incumbent["id"] for o in L.variations(incumbent, 0.65)) == 2
        L.detail_pair(state_of(incumbent), CTX)
        (options, _), = captured_rank
        assert incumbent["id"] not in ids(options)
        assert len(options) == 7 + 14 + 4 + 96 - 2

    @pytest.mark.parametrize("heard_at, x_score, y_score, winner", [
        ([], 1.0, 0.95, "x"),
        ([-1], 1.0, 0.95, "y"),
        ([-5], 1.0, 0.95, "y"),
        ([-6], 1.0, 0.95, "x"),          # older than the last five events
        ([-1, -2, -3], 1.0, 0.85, "x"),  # once, however often heard
        ([-1], 1.0, 0.93, "y"),
    ])
    def test_recency_penalty(self, scored, heard_at, x_score, y_score, winner):
        x, y = new_band(900, 0.65), new_band(300, -0.65)
        scored.update({x["id"]: x_score, y["id"]: y_score})
        events = [event([flat()]) for _ in range(8)]
        for position in heard_at:
            events[position] = event([flat(), x])
        state = state_of(flat(), model=SILENT_MODEL, events=events)
        assert L.detail_pair(state, CTX)[1]["id"] == {"x": x, "y": y}[winner]["id"]

    @pytest.mark.parametrize("inaudible, count, x_gain, x_score, winner", [
        (new_band(900, 1.0), 1, 1.0, 1.0, "y"),      # same direction and size
        (new_band(900, 1.0), 1, -1.0, 1.0, "y"),     # against it: blind to the sign
        (new_band(900, 0.9), 1, 1.0, 1.0, "y"),      # 1.11 times its size
        (new_band(900, 0.5), 1, 1.0, 1.0, "x"),      # twice its size
        (new_band(300, 1.0), 1, 1.0, 1.0, "x"),      # another direction
        (new_band(900, 1.0), 2, 1.0, 1.2, "y"),      # adds up: 1.2 - 0.4
        (new_band(900, 1.0), 8, 1.0, 2.4, "y"),      # 2.4 - 1.6
        (new_band(900, 1.0), 9, 1.0, 2.6, "x"),      # only the last eight count
        (flat(), 1, 1.0, 1.0, "x"),                  # no difference: skipped
    ])
    def test_inaudible_penalty(self, scored, inaudible, count, x_gain, x_score, winner):
        x, y = new_band(900, x_gain), new_band(300, -1.0)
        scored.update({x["id"]: x_score, y["id"]: 0.85})
        events = [event([inaudible, flat()], "inaudible") for _ in range(count)]
        events += [event([flat()]) for _ in range(5)]  # keeps the heard candidates out of the recency set
        state = state_of(flat(), model=SILENT_MODEL, events=events)
        assert L.detail_pair(state, CTX)[1]["id"] == {"x": x, "y": y}[winner]["id"]

    def test_inaudible_needs_two_heard_and_a_context(self, scored):
        x, y = new_band(900, 1.0), new_band(300, -1.0)
        scored.update({x["id"]: 1.0, y["id"]: 0.85})
        padding = [event([flat()]) for _ in range(5)]
        three = event([new_band(900, 1.0), flat(), flat()], "inaudible")
        state = state_of(flat(), model=SILENT_MODEL, events=[three] + padding)
        assert L.detail_pair(state, CTX)[1]["id"] == x["id"]
        two = event([new_band(900, 0.65), flat()], "inaudible")
        state = state_of(flat(), model=SILENT_MODEL, events=[two] + padding)
        scored.update({new_band(900, 0.65)["id"]: 1.0, new_band(300, -0.65)["id"]: 0.85})
        assert L.detail_pair(state, None)[1]["id"] == new_band(900, 0.65)["id"]  # no context: ignored

    def test_first_maximum_and_own_objects(self, scored):
        state = state_of(flat(), model=SILENT_MODEL)
        pair = L.detail_pair(state, CTX)
        assert pair[0] is state["selected"]
        assert pair[1] == L.variations(flat(), 0.65)[0]  # all scores equal: the first option

    def test_model_from_state_or_fit(self, monkeypatch, captured_rank):
        fitted = []
        monkeypatch.setattr(L, "fit", lambda s: fitted.append(s) or ZERO_MODEL)
        L.detail_pair(state_of(flat(), model=None), CTX)
        L.detail_pair(state_of(flat(), model={}), CTX)
        assert len(fitted) == 2 and captured_rank[-1][1] is ZERO_MODEL
        L.detail_pair(state_of(flat(), model=SILENT_MODEL), CTX)
        assert len(fitted) == 2 and captured_rank[-1][1] is SILENT_MODEL

    def test_errors(self):
        for key in ("selected", "events", "model"):
            state = state_of(flat())
            del state[key]
            with pytest.raises(KeyError):
                L.detail_pair(state, CTX)
        with pytest.raises(KeyError):
            L.detail_pair(state_of(flat(), focus_refinement={"area": "air"}), CTX)


# ------------------------------------------------------------- determinism

SCRIPT = """
import json, sys
sys.path[:0] = {paths!r}
import numpy as np
import corvane.learner as L
from corvane.dsp import Band
a = L.candidate([Band(300, 2.0, 1.0, "PK")], "a")
b = L.candidate([Band(2600, -1.5, 0.7, "PK")], "b")
ctx = {{"track": "song-a", "level": "louder", "audio": [0.1, 0.2, 0.3]}}
state = {{"engine": L.ENGINE, "phase": "focused", "model": None, "selected": a, "alternatives": [b],
          "block": 3, "bank": [a, b],
          "events": [{{"response": "winner", "heard_candidates": [a, b], "context": ctx, "winner": a["id"],
                      "phase": "detail"}}]}}
state["model"] = {{"weights": (np.arange(112) / 500.0 - 0.1).tolist(), "covariance": np.eye(112).tolist()}}
print(json.dumps([[c["id"] for c in L.opening_bank(b)], [c["id"] for c in L.focused_bank(state, 8)],
                  L.detail_pair(state, ctx)[1]["id"], L.narrowing_count(state)]))
"""


def test_same_banks_in_another_process():
    paths = [p for p in sys.path if p]
    script = SCRIPT.format(paths=paths)
    first = json.loads(subprocess.run([sys.executable, "-c", script], check=True, capture_output=True,
                                      text=True, cwd=ROOT).stdout)
    second = json.loads(subprocess.run([sys.executable, "-c", script], check=True, capture_output=True,
                                       text=True, cwd=ROOT).stdout)
    namespace = {}
    exec(compile(script.replace("print(", "result = ("), "<script>", "exec"), namespace)
    assert first == second == json.loads(namespace["result"])
    assert len(first[0]) == 16 and len(first[1]) == 8
