"""Pass schedule: progress, coverage, advance and focused refinement over whole
scripted runs, the check of stored states, and the engine dispatch."""
import copy
import json
import sys

import numpy as np
import pytest

import corvane.learner as L
import corvane.preference_search as preference_search
from pass_listener import Listener

FINISH_CHOICES = "Finish the current choices, or review your result now."
FINISH_QUESTION = "Finish the current question or change material before changing banks."
SAME, NEW, DONE = "same_song", "new_song", "finished"
SONG = [SAME, SAME, SAME, NEW]     # broad -> focused -> nuance -> detail -> next song


def fresh():
    return L.new_state()


def summary(state):
    p = L.progress(state)
    return {k: p[k] for k in ("round", "completed", "remaining", "goal", "complete", "passNumber", "passGoal",
                              "passComplete", "finished", "label")}


def answer_n(state, n, listener=None):
    listener = listener or Listener()
    for _ in range(n):
        listener.turn(state)


# ---- progress -----------------------------------------------------------------------------

def test_progress_of_a_new_state():
    p = L.progress(fresh())
    assert p == {"round": 1, "completed": 0, "remaining": 1, "goal": 1, "complete": False, "unit": "comparisons",
                 "passNumber": 1, "passGoal": 3, "passComplete": False, "finished": False, "label": "Explore"}
    assert list(p) == ["round", "completed", "remaining", "goal", "complete", "unit", "passNumber", "passGoal",
                       "passComplete", "finished", "label"]


@pytest.mark.parametrize("phase, block_events, other_events, pass_index, expected", [
    ("broad", 1, 0, 0, (1, 1, 0, 1, True, 1, 3, False, False, "Explore")),
    ("focused", 2, 3, 0, (2, 1, 0, 1, True, 1, 3, False, False, "Narrow down")),
    ("nuance", 0, 2, 1, (3, 0, 1, 1, False, 2, 3, False, False, "Fine-tune")),
    ("detail", 2, 1, 1, (4, 2, 1, 3, False, 2, 3, False, False, "A/B refinement")),
    ("detail", 3, 0, 1, (4, 3, 0, 3, True, 2, 3, True, False, "A/B refinement")),
    ("detail", 4, 0, 2, (4, 3, 0, 3, True, 3, 3, True, True, "A/B refinement")),
    ("detail", 3, 0, 4, (4, 3, 0, 3, True, 5, 5, True, True, "A/B refinement")),   # reopened past the goal
])
def test_progress_counts_this_block_since_the_song_began(phase, block_events, other_events, pass_index,
                                                         expected):
    state = fresh()
    state.update(phase=phase, block=5, pass_index=pass_index)
    early = [{"block": 5}] * 2                  # same block, before pass_start: not counted
    state["events"] = early + [{"block": 4}] * other_events + [{"block": 5}] * block_events
    state["pass_start"] = 2
    keys = ("round", "completed", "remaining", "goal", "complete", "passNumber", "passGoal", "passComplete",
            "finished", "label")
    assert tuple(summary(state)[k] for k in keys) == expected


@pytest.mark.parametrize("n, song, expected", [
    (0, 0, (0, 3, False, 1, False)),
    (2, 0, (2, 1, False, 1, False)),
    (3, 0, (3, 0, True, 1, False)),
    (5, 1, (3, 0, True, 2, True)),
    (1, 1, (1, 2, False, 2, False)),
])
def test_progress_during_a_refinement(n, song, expected):
    state = fresh()
    state["events"] = [{"block": b} for b in range(4 + n)]     # every event counts, whatever its block
    state["pass_start"] = 4
    state["focus_refinement"] = {"region": "air", "song": song, "start": 4, "original": state["selected"]}
    p = L.progress(state)
    assert list(p) == ["round", "completed", "remaining", "goal", "complete", "unit", "passNumber", "passGoal",
                       "passComplete", "finished", "refining", "label"]
    assert (p["completed"], p["remaining"], p["complete"], p["passNumber"], p["finished"]) == expected
    assert (p["round"], p["goal"], p["passGoal"], p["passComplete"], p["refining"], p["label"]) == (
        4, 3, 2, p["complete"], True, "Focused refinement")


def test_progress_migrates_an_older_schedule():
    state = fresh()
    del state["pass_version"]
    assert L.progress(state)["passGoal"] == 4 and state["schedule_intro_pending"] is True


# ---- coverage ---------------------------------------------------------------------------------

def coverage_state(heard_in_block):
    state = fresh()
    state["bank"] = state["bank"][:6]
    ids = [c["id"] for c in state["bank"]]
    outside = L.candidate([{"frequency": 777.0, "gain": 1.0, "q": 1.0, "type": "PK"}])

    def event(block, heard, response="winner", track="t1"):
        return {"block": block, "response": response, "context": {"track": track},
                "heard_candidates": [{"id": i} for i in heard]}
    state["events"] = [
        event(0, ids[:heard_in_block[0]], track="t1"),
        event(0, ids[:heard_in_block[1]] + [outside["id"]], response="equal", track="t2"),
        event(1, ids, track="t3"),                                   # another block: ignored
        event(0, ids[:2], track="t1"),
        event(0, ids[:2], track="t4"),
    ]
    return state


@pytest.mark.parametrize("heard, options, enough", [((4, 2), 4, False), ((2, 5), 5, True), ((6, 0), 6, True)])
def test_coverage(heard, options, enough):
    state = coverage_state(heard)
    c = L.coverage(state)
    assert c == {"sources": 2, "options": options, "total": 6, "recommended_exposure": enough,
                 "can_refine": True}
    assert list(c) == ["sources", "options", "total", "recommended_exposure", "can_refine"]
    state["block"] = 2
    assert L.coverage(state) == {"sources": 0, "options": 0, "total": 6, "recommended_exposure": False,
                                 "can_refine": False}


# ---- advance and start_refinement ---------------------------------------------------------------

def test_advance_refusals_change_nothing():
    state = fresh()
    before = copy.deepcopy(state)
    with pytest.raises(ValueError) as error:
        L.advance(state)
    assert str(error.value) == FINISH_CHOICES and state == before
    L.question(state, {"id": "x"})
    before = copy.deepcopy(state)
    for reopen in (False, True):
        with pytest.raises(ValueError) as error:
            L.advance(state, reopen)
        assert str(error.value) == FINISH_QUESTION and state == before


def test_advance_through_the_phases_of_a_song(monkeypatch):
    listener = Listener()
    state = fresh()
    seen = []
    real = L.focused_bank

    def focused_bank(s, count):
        seen.append((s["block"], s["phase"], count))
        return real(s, count)
    monkeypatch.setattr(L, "focused_bank", focused_bank)

    answer_n(state, 1, listener)
    assert L.advance(state) == SAME
    assert (state["block"], state["phase"], len(state["bank"])) == (1, "focused", seen[0][2])
    assert seen[0][:2] == (1, "focused") and seen[0][2] in (6, 8)
    answer_n(state, 1, listener)
    assert L.advance(state) == SAME
    assert (state["block"], state["phase"]) == (2, "nuance") and seen[1][:2] == (2, "nuance")
    assert seen[1][2] in (3, 4) and len(state["bank"]) <= seen[1][2]
    bank = copy.deepcopy(state["bank"])
    answer_n(state, 1, listener)
    assert L.advance(state) == SAME
    assert (state["block"], state["phase"], state["bank"]) == (3, "detail", bank) and len(seen) == 2
    answer_n(state, 2, listener)
    with pytest.raises(ValueError, match=FINISH_CHOICES):
        L.advance(state)
    answer_n(state, 1, listener)
    assert L.advance(state) == NEW
    assert (state["block"], state["phase"], state["pass_index"], state["pass_start"]) == (4, "broad", 1, 6)
    assert state["bank"] == L.opening_bank(state["selected"])
    assert state["pass_incumbent"] == state["selected"] and state["pass_incumbent"] is not state["selected"]
    assert "generator_history" not in state


def test_a_failing_bank_leaves_the_state_unadvanced(monkeypatch):
    state = fresh()
    answer_n(state, 1)
    state["bank_version"] = "older-banks"
    before = copy.deepcopy(state)
    monkeypatch.setattr(L, "focused_bank", lambda s, count: 1 / 0)
    with pytest.raises(ZeroDivisionError):
        L.advance(state)
    assert state == before and list(state) == list(before)
    monkeypatch.setattr(L, "opening_bank", lambda adopted: 1 / 0)
    with pytest.raises(ZeroDivisionError):
        L.advance(state, reopen=True)
    assert state == before
    monkeypatch.undo()
    assert L.advance(state) == SAME and state["phase"] == "focused"


def test_generator_check_and_reopen():
    state = fresh()
    answer_n(state, 1)
    del state["bank_version"]
    state["focus_refinement"] = None
    assert L.advance(state, reopen=True) == NEW
    assert state["generator_history"] == [{"after_events": 1, "previous": None, "next": L.BANK_VERSION}]
    assert state["bank_version"] == L.BANK_VERSION and "focus_refinement" not in state
    assert (state["pass_index"], state["pass_start"], state["block"], state["phase"]) == (1, 1, 1, "broad")
    # reopen works without any answer in the block, and passGoal follows the song number
    assert L.advance(state, True) == NEW and L.advance(state, True) == NEW and L.advance(state, True) == NEW
    assert state["pass_index"] == 4 and L.progress(state)["passGoal"] == 5
    assert len(state["generator_history"]) == 1


def test_start_refinement():
    state = fresh()
    before = copy.deepcopy(state)
    for region in ("treble", None, "Bass"):
        with pytest.raises(ValueError, match="Choose an area to refine."):
            L.start_refinement(state, region)
    assert state == before
    answer_n(state, 2)
    L.question(state, {"id": "x"})
    assert L.start_refinement(state, "air") is None
    assert state["focus_refinement"] == {"region": "air", "song": 0, "start": 2, "original": state["selected"]}
    assert state["focus_refinement"]["original"] is not state["selected"]
    assert (state["phase"], state["question"], state["pass_start"], state["block"]) == ("detail", None, 2, 1)
    assert state["pass_incumbent"] == state["selected"]
    first = copy.deepcopy(state["focus_refinement"])
    L.start_refinement(state, region="bass")
    assert state["refinement_history"] == [first] and state["focus_refinement"]["region"] == "bass"
    assert list(state)[-2:] == ["focus_refinement", "refinement_history"]


# ---- whole runs --------------------------------------------------------------------------------------

def test_a_run_of_three_songs_finishes():
    listener = Listener()
    state = fresh()
    assert listener.run(state) == SONG * 2 + [SAME, SAME, SAME, DONE]
    assert len(state["events"]) == 18 and state["pass_index"] == 2 and state["block"] == 11
    p = L.progress(state)
    assert (p["passNumber"], p["passGoal"], p["finished"]) == (3, 3, True)
    finished = copy.deepcopy(state)
    assert L.advance(state) == DONE and state == finished
    assert [e["phase"] for e in state["events"][:6]] == ["broad", "focused", "nuance"] + ["detail"] * 3
    assert all(e["winner"] in e["heard"] for e in state["events"])
    assert state["selected"]["id"] in state["render_choices"]
    # the scripted listener's taste shows: the result moved towards its target
    flat = np.linalg.norm(listener.target)
    assert np.linalg.norm(L.curve(state["selected"]) - listener.target) < flat
    # and the run is reproducible
    again = fresh()
    Listener().run(again)
    assert [e["id"] for e in again["events"]] == [e["id"] for e in state["events"]]
    assert again["selected"] == state["selected"]


def test_a_migrated_state_needs_four_songs():
    state = fresh()
    answer_n(state, 1)
    del state["pass_version"]
    results = Listener().run(state)
    assert results == SONG * 3 + [SAME, SAME, SAME, DONE]
    assert state["pass_goal"] == 4 and state["pass_index"] == 3 and len(state["events"]) == 1 + 24
    assert L.progress(state)["passGoal"] == 4


def test_a_refinement_of_two_songs():
    listener = Listener()
    state = fresh()
    listener.run(state)
    L.start_refinement(state, "presence")
    results = []
    for _ in range(6):
        q = listener.turn(state)
        assert q["phase"] == "detail" and len(q["candidates"]) == 2
        if L.progress(state)["complete"]:
            results.append(L.advance(state))
    assert results == [NEW, DONE]
    p = L.progress(state)
    assert (p["passNumber"], p["passGoal"], p["finished"], p["refining"]) == (2, 2, True, True)
    assert state["focus_refinement"]["song"] == 1 and state["pass_index"] == 2
    assert L.advance(state, reopen=True) == NEW and "focus_refinement" not in state
    assert L.progress(state)["passNumber"] == 4


def test_a_stored_state_loads_and_continues_like_the_original():
    listener = Listener()
    state = fresh()
    answer_n(state, 1, listener)
    L.advance(state)
    answer_n(state, 1, listener)
    L.advance(state)
    L.question(state, listener.source(state))      # a pending question is stored too
    text = json.dumps(state, allow_nan=False)
    loaded = json.loads(text)
    assert L.validate(loaded) is loaded
    assert loaded["model"] is None and "render_choices" not in loaded
    assert loaded["question"] == state["question"]
    a, b = Listener(), Listener()
    assert a.run(state) == b.run(loaded)
    assert [e["id"] for e in loaded["events"]] == [e["id"] for e in state["events"]]
    assert loaded["selected"] == state["selected"] and loaded["render_choices"] == state["render_choices"]
    assert L.validate(json.loads(json.dumps(loaded)))["events"] == loaded["events"]


# ---- validate ------------------------------------------------------------------------------------------

def run_state():
    """A stored state with events, alternatives, a pending question and render forms."""
    state = fresh()
    answer_n(state, 2)
    L.advance(state)
    L.question(state, {"id": "x"})["heard"].extend(c["id"] for c in state["question"]["candidates"][:2])
    return json.loads(json.dumps(state))


@pytest.fixture(scope="module")
def stored():
    return run_state()


def bad_candidate(**change):
    c = L.candidate([{"frequency": 1000.0, "gain": 1.0, "q": 1.0, "type": "PK"}])
    c.update(change)
    return c


def edge_candidate(gain):
    bands = [{"frequency": 20, "gain": gain, "q": 1.0, "type": "PK"}]     # peak exactly at the grid's 20 Hz
    return {"id": L.identity(bands)[:20], "bands": bands, "reason": "edge"}


def banded(state):
    return next(c for c in state["bank"] if c["bands"])


def with_selected(c):
    return lambda s: s.update(selected=c)


VALIDATE_CASES = [
    (lambda s: s.update(engine="other"), "Unsupported expanded preference engine."),
    (lambda s: s.pop("engine"), "Unsupported expanded preference engine."),
    (lambda s: s.update(engine=L.CURRENT_ENGINE), "Unsupported expanded preference engine."),
    (lambda s: s.update(phase="treble"), "Invalid preference phase."),
    (lambda s: s.update(seed=819.0), "Invalid preference history."),
    (lambda s: s.update(events=tuple(s["events"])), "Invalid preference history."),
    (lambda s: s.pop("seed"), "Invalid preference history."),
    (with_selected(bad_candidate(bands="none")), "Invalid candidate filters."),
    (with_selected([1, 2]), "Invalid candidate filters."),
    (lambda s: s["bank"].__setitem__(0, bad_candidate(bands=bad_candidate()["bands"] * 33)),
     "Invalid candidate filters."),
    (lambda s: s["alternatives"].append(bad_candidate(id="0" * 20)), "Candidate identity mismatch."),
    (lambda s: banded(s)["bands"].append({"frequency": 100, "gain": 0.5, "q": 1.0, "type": "PK"}),
     "Candidate identity mismatch."),
    (with_selected(edge_candidate(4.52)), "Candidate exceeds exploration envelope."),
    (lambda s: s["events"][0]["candidates"].append(edge_candidate(-5)), "Candidate exceeds exploration envelope."),
    (lambda s: s["events"][1]["heard"].append("unknown"), "Unknown auditioned candidate."),
    (lambda s: s["question"]["heard"].append("unknown"), "Unknown auditioned candidate."),
    (lambda s: s["events"][0].update(winner=s["events"][0]["candidates"][-1]["id"], heard=[]),
     "Unheard preference winner."),
    (lambda s: s.update(pass_goal=True), "Invalid song budget."),
    (lambda s: s.update(pass_goal=5), "Invalid song budget."),
    (lambda s: s.update(pass_goal=3.0), "Invalid song budget."),
    (lambda s: s.update(bank=s["bank"][:1]), "Invalid preference menu size."),
    (lambda s: s.update(bank=s["bank"] * 3), "Invalid preference menu size."),
    (lambda s: s.update(pass_incumbent=bad_candidate(id="0" * 20)), "Candidate identity mismatch."),
]


@pytest.mark.parametrize("change, message", VALIDATE_CASES)
def test_validate_refusals(stored, change, message):
    state = copy.deepcopy(stored)
    change(state)
    with pytest.raises(ValueError) as error:
        L._legacy_validate(state)
    assert str(error.value) == message


def test_validate_refuses_malformed_states_without_crashing(stored):
    changes = [
        lambda s: s.update(bank=None), lambda s: s.pop("bank"), lambda s: s.pop("selected"),
        lambda s: s.update(alternatives="abc"), lambda s: s["events"].append(5),
        lambda s: s["events"].append({"candidates": [], "heard": 7}),
        lambda s: s["events"][0].update(candidates=None), lambda s: s["events"][0].update(heard=[["x"]]),
        lambda s: banded(s)["bands"].__setitem__(0, [100, 1, 1]),
        lambda s: banded(s)["bands"].__setitem__(0, {"frequency": -1, "gain": 1, "q": 1}),
        lambda s: banded(s)["bands"].__setitem__(0, {"frequency": 100, "gain": 1}),
        lambda s: banded(s)["bands"].__setitem__(0, {1: 2}),
        lambda s: s.pop("pass_incumbent"), lambda s: s.update(question=["not", "a", "question"]),
    ]
    for change in changes:
        state = copy.deepcopy(stored)
        change(state)
        with pytest.raises((ValueError, TypeError, KeyError, AttributeError)):
            L.validate(state)
    for state in (None, [], "state", 5):
        with pytest.raises(ValueError, match="Unsupported expanded preference engine."):
            L.validate(state)


def test_validate_clears_derived_entries_and_migrates(stored):
    state = copy.deepcopy(stored)
    state["model"] = {"weights": []}
    state["render_choices"] = {"x": 1}
    del state["pass_goal"]
    assert L.validate(state) is state
    assert state["model"] is None and "render_choices" not in state and state["pass_goal"] == 4
    assert {k: v for k, v in state.items() if k not in ("model", "pass_goal")} == {
        k: v for k, v in stored.items() if k not in ("model", "pass_goal", "render_choices")}

    old = copy.deepcopy(stored)
    del old["pass_version"]
    old["bank"] = old["bank"][:1]                # the migration brings a new opening bank first
    L.validate(old)
    assert old["pass_goal"] == 4 and len(old["bank"]) == 16 and old["question"] is None

    # a late failure comes after the model was cleared, before the render forms are removed
    late = copy.deepcopy(stored)
    late["pass_goal"] = 7
    with pytest.raises(ValueError, match="Invalid song budget."):
        L.validate(late)
    assert late["model"] is None and late["render_choices"] == stored["render_choices"]
    late["pass_goal"] = 4
    late["bank"] = []
    with pytest.raises(ValueError, match="Invalid preference menu size."):
        L.validate(late)
    assert "render_choices" not in late


def test_validate_envelope_edge_and_band_errors(stored, monkeypatch):
    state = copy.deepcopy(stored)
    state["alternatives"] = [edge_candidate(4.5 + 0.01), edge_candidate(-4.51)]
    bands = [{"frequency": 100 + 50 * i, "gain": 0.1, "q": 1.0, "type": "PK"} for i in range(32)]
    state["alternatives"].append({"id": L.identity(bands)[:20], "bands": bands, "reason": "stored"})
    L.validate(state)                                     # stored states may hold up to 32 bands
    banded(state)["bands"][0]["type"] = "XX"
    with pytest.raises(ValueError, match="unknown band type"):
        L.validate(state)


# ---- engine dispatch ------------------------------------------------------------------------------------

VERSIONED = ["fit", "rank", "pool", "update_result", "question", "answer", "undo", "progress", "coverage",
             "start_refinement", "advance", "validate"]


@pytest.mark.parametrize("name, args, kwargs", [
    ("update_result", (), {}), ("question", ({"id": "s"},), {}), ("answer", ("winner",), {"winner": "w"}),
    ("answer", ("equal", None, False), {}), ("undo", (), {}), ("progress", (), {}), ("coverage", (), {}),
    ("start_refinement", (), {"region": "air"}), ("advance", (True,), {}), ("validate", (), {}),
    ("fit", (), {}), ("rank", ([], None), {}), ("pool", (), {}),
])
def test_current_states_are_handed_to_the_current_engine(monkeypatch, name, args, kwargs):
    state = {"engine": L.CURRENT_ENGINE, "events": "not this module's"}
    marker = object()
    calls = []

    def engine(*a, **k):
        calls.append((a, k))
        return marker
    monkeypatch.setattr(preference_search, name, engine)
    dispatcher = getattr(L, name)
    assert dispatcher(state, *args, **kwargs) is marker
    assert calls == [((state,) + args, kwargs)] and calls[0][0][0] is state
    if not args:                                  # the state given by keyword arrives first, by position
        assert dispatcher(state=state, **kwargs) is marker and calls[1] == ((state,), kwargs)

    def failing(*a, **k):
        raise LookupError("from the current engine")
    monkeypatch.setattr(preference_search, name, failing)
    with pytest.raises(LookupError, match="from the current engine"):
        dispatcher(state, *args, **kwargs)


def test_every_versioned_name_is_a_dispatcher_over_the_module_function():
    for name in VERSIONED:
        dispatcher, own = getattr(L, name), getattr(L, "_legacy_" + name)
        assert dispatcher is not own and dispatcher.__wrapped__ is own and dispatcher.__name__ == name
    state = fresh()
    assert L.progress(state) == L._legacy_progress(state)
    with pytest.raises(TypeError):
        L.advance()
    with pytest.raises(TypeError):
        L.advance(state, False, 1)


def test_own_calls_go_through_the_dispatchers(monkeypatch):
    state = fresh()
    seen = []
    for name in ("ensure_passes", "progress", "fit", "update_result", "narrowing_count"):
        real = getattr(L, name)
        monkeypatch.setattr(L, name, lambda *a, _n=name, _r=real, **k: seen.append(_n) or _r(*a, **k))
    answer_n(state, 1)
    assert {"ensure_passes", "update_result", "fit"} <= set(seen)
    seen.clear()
    L.advance(state)
    assert seen[:3] == ["ensure_passes", "progress", "ensure_passes"] and "narrowing_count" in seen


def test_current_states_need_the_current_engine_module(monkeypatch):
    monkeypatch.setitem(sys.modules, "corvane.preference_search", None)
    current = {"engine": L.CURRENT_ENGINE}
    for call in (lambda: L.advance(current), lambda: L.validate(current), lambda: L.question(current, {"id": 1})):
        with pytest.raises(ImportError):
            call()
    state = fresh()
    assert L.progress(state)["round"] == 1 and L.validate(state) is state
