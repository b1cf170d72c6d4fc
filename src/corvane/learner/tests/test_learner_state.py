"""Preference state: new states, schedule migration, questions, answers, the refit
of the result and undo."""
import copy

import numpy as np
import pytest

import corvane.eq_refinement as eq_refinement
import corvane.learner as L
from pass_listener import Listener

SOURCE = {"id": "song-a", "level_context": "louder", "audio_features": [0.1, -0.2, 0.3], "title": "A"}
SNAPSHOT_KEYS = ["selected", "alternatives", "phase", "block", "bank", "pass_version", "pass_index",
                 "pass_start", "pass_incumbent", "focus_refinement"]
NOT_FINISHED = "The EQ calculation did not finish. Your choices and previous result are saved."


def fresh():
    return L.new_state()


def asked(state=None, source=SOURCE, heard=2):
    """A state with a pending question of which the first `heard` candidates were played."""
    state = fresh() if state is None else state
    q = L.question(state, source)
    q["heard"].extend(c["id"] for c in q["candidates"][:heard])
    return state, q


def answered(response="winner", pick=1):
    state, q = asked()
    L.answer(state, response, q["heard"][pick] if response == "winner" else None)
    return state, q


@pytest.fixture
def failing_fit(monkeypatch):
    def fit(state):
        raise ValueError(NOT_FINISHED)

    def arm():
        monkeypatch.setattr(L, "fit", fit)
    return arm


# ---- new_state ----------------------------------------------------------------------

def test_new_state_keys_and_values():
    state = fresh()
    assert list(state) == ["engine", "bank_version", "seed", "block", "phase", "bank", "events", "undo_log",
                           "question", "selected", "alternatives", "model", "feature_version", "audibility",
                           "level_unknown", "pass_version", "pass_goal", "pass_index", "pass_start",
                           "pass_incumbent"]
    flat = L.candidate([], "previously adopted tone")
    assert state["selected"] == flat
    assert state["bank"] == L.opening_bank(flat) and state["bank"][0]["reason"] == "previously adopted tone"
    assert state["pass_incumbent"] == flat and state["pass_incumbent"] is not state["selected"]
    assert (state["engine"], state["bank_version"], state["seed"], state["block"], state["phase"]) == (
        L.ENGINE, L.BANK_VERSION, 819, 0, "broad")
    assert (state["pass_version"], state["pass_goal"], state["pass_index"], state["pass_start"]) == (2, 3, 0, 0)
    assert state["question"] is None and state["model"] is None and state["level_unknown"] is True
    assert state["events"] == state["undo_log"] == state["alternatives"] == state["audibility"] == []
    assert state["feature_version"] == L.FEATURE_VERSION


def test_new_state_adopted_curve_and_seed_conversion():
    adopted = [{"frequency": 3000.0, "gain": 2.0, "q": 1.2, "type": "PK"}]
    state = L.new_state(adopted, seed=12.9)
    assert state["selected"] == L.candidate(adopted, "previously adopted tone")
    assert state["bank"][3]["id"] == state["selected"]["id"]
    assert adopted == [{"frequency": 3000.0, "gain": 2.0, "q": 1.2, "type": "PK"}]
    for seed, kept in ((12.9, 12), (-3.7, -3), ("41", 41), (np.int64(5), 5), (2 ** 70, 2 ** 70)):
        s = L.new_state(seed=seed)["seed"]
        assert s == kept and type(s) is int
    assert L.new_state(seed=True)["seed"] is True          # an integer (subclass) is kept as given
    for nothing in (None, [], (), 0):
        assert L.new_state(nothing)["selected"]["bands"] == []
    with pytest.raises(ValueError):
        L.new_state(seed="many")


# ---- ensure_passes --------------------------------------------------------------------

def test_ensure_passes_only_fills_a_missing_goal_on_current_schedules():
    state = fresh()
    del state["pass_goal"]
    before = copy.deepcopy(state)
    assert L.ensure_passes(state) is state
    assert state.pop("pass_goal") == 4 and state == before
    state["pass_goal"] = 3
    L.ensure_passes(state)
    assert state["pass_goal"] == 3


def test_ensure_passes_migrates_an_older_schedule():
    state = fresh()
    for key in ("pass_version", "pass_goal", "pass_index", "pass_start", "pass_incumbent"):
        del state[key]
    state.update(block=2, phase="detail", bank_version="old-banks")
    state["events"].extend([{"id": "e1"}, {"id": "e2"}])
    pending = state["question"] = {"id": "q", "candidates": []}
    old_bank = state["bank"] = state["bank"][:5]
    keys = list(state)

    assert L.ensure_passes(state) is state
    assert list(state) == keys + ["schedule_history", "pass_version", "pass_index", "pass_start", "pass_goal",
                                  "pass_incumbent", "schedule_intro_pending"]
    assert state["schedule_history"] == [{"block": 2, "phase": "detail", "bank": old_bank, "question": pending}]
    assert state["schedule_history"][0]["bank"] is not old_bank
    assert (state["pass_version"], state["pass_index"], state["pass_start"], state["pass_goal"]) == (2, 0, 2, 4)
    assert (state["block"], state["phase"], state["question"]) == (3, "broad", None)
    assert state["bank"] == L.opening_bank(state["selected"])
    assert state["pass_incumbent"] == state["selected"] and state["pass_incumbent"] is not state["selected"]
    assert state["bank_version"] == L.BANK_VERSION and state["schedule_intro_pending"] is True
    migrated = copy.deepcopy(state)
    L.ensure_passes(state)
    assert state == migrated

    # A second migration files the schedule it replaces after the first entry.
    state["pass_version"] = 1
    L.ensure_passes(state)
    assert [h["block"] for h in state["schedule_history"]] == [2, 3] and state["block"] == 4


# ---- question ---------------------------------------------------------------------------

def test_question_record_and_its_draw():
    state = fresh()
    bank = copy.deepcopy(state["bank"])
    q = L.question(state, SOURCE)
    assert q is state["question"] and L.question(state, {"id": "other"}) is q
    assert list(q) == ["id", "seed", "phase", "block", "pass_index", "candidates", "source", "context", "heard",
                       "auditions", "render", "response", "before"]
    assert q["seed"] == 819
    assert q["id"] == L.identity([819, SOURCE, 0])[:24]
    order = np.random.default_rng(819).permutation(16)
    assert q["candidates"] == [bank[i] for i in order] and q["candidates"] != bank
    assert all(c is not b for c in q["candidates"] for b in state["bank"])
    assert q["source"] == SOURCE and q["source"] is not SOURCE
    assert q["context"] == {"track": "song-a", "level": "louder", "audio": [0.1, -0.2, 0.3]}
    assert (q["phase"], q["block"], q["pass_index"], q["heard"], q["auditions"], q["render"], q["response"]) == (
        "broad", 0, 0, [], [], None, None)
    before = q["before"]
    assert list(before) == SNAPSHOT_KEYS
    assert before == {key: state.get(key) for key in SNAPSHOT_KEYS}
    assert before["bank"] is not state["bank"] and before["selected"] is not state["selected"]


class Marker(float):
    """A number copied through its own __deepcopy__, which counts the copies."""
    copies = 0

    def __deepcopy__(self, memo):
        Marker.copies += 1
        return Marker(self)


class Extra(dict):
    pass


@pytest.mark.parametrize("extra", [
    None,                                   # plain data only: copied natively
    Marker(0.25),                           # anything else: copy.deepcopy copies the whole source
    Extra(a=[1]),
])
def test_question_copies_the_source_as_deepcopy_does(extra):
    shared = [0.5, {"k": "v"}]
    source = dict(SOURCE, shared=[shared, shared], pair=(1, [2.0]), frozen=(1, "x"), extra=extra)
    want = copy.deepcopy(source)
    copies = Marker.copies
    q = L.question(fresh(), source)
    got = q["source"]
    assert got == want and type(got["extra"]) is type(want["extra"])
    assert got["shared"][0] is got["shared"][1] and got["shared"][0] is not shared
    assert got["pair"] == (1, [2.0]) and got["pair"][1] is not source["pair"][1]
    assert got["frozen"] is source["frozen"]          # a tuple of atoms is reused, as deepcopy does
    assert Marker.copies == copies + (1 if isinstance(extra, Marker) else 0)
    assert got is not source and q["context"]["audio"] is not source["audio_features"]


def test_same_inputs_give_the_same_question_and_the_seed_moves_with_events_and_blocks():
    a, b = fresh(), fresh()
    qa, qb = L.question(a, SOURCE), L.question(b, SOURCE)
    assert qa["id"] == qb["id"] and qa["candidates"] == qb["candidates"]
    a["question"] = None
    a["events"].append({"id": "x"})
    assert L.question(a, SOURCE)["seed"] == 819 + 7919
    a["question"] = None
    a["block"] = 2
    a["events"].extend([{"id": "y"}] * 4)
    q = L.question(a, SOURCE)
    assert q["seed"] == 42432
    assert q["id"] == L.identity([42432, SOURCE, 5])[:24]
    assert q["candidates"] == [a["bank"][i] for i in np.random.default_rng(42432).permutation(16)]


def test_detail_question_takes_its_pair_from_detail_pair(monkeypatch):
    state = fresh()
    state["phase"] = "detail"
    pair = [state["bank"][0], state["bank"][5]]
    calls = []
    monkeypatch.setattr(L, "detail_pair", lambda s, ctx: calls.append((s, ctx)) or pair)
    q = L.question(state, SOURCE)
    assert calls == [(state, L.context(SOURCE))] and calls[0][0] is state
    order = np.random.default_rng(819).permutation(2)
    assert q["candidates"] == [pair[i] for i in order]


def test_question_runs_ensure_passes_and_refuses_bad_sources():
    state = fresh()
    del state["pass_version"]
    L.question(state, SOURCE)
    assert state["schedule_intro_pending"] is True and state["question"]["block"] == 1
    state = fresh()
    for source in ({"id": "x", "gain": float("nan")}, {"level_context": "quiet"}):
        with pytest.raises((ValueError, KeyError)):
            L.question(state, source)
        assert state["question"] is None


# ---- answer ----------------------------------------------------------------------------------

def test_answer_records_the_event():
    state, q = asked(heard=3)
    q["heard"].reverse()                      # heard order does not matter: question order does
    pending = copy.deepcopy(q)
    winner = q["candidates"][1]["id"]
    event = L.answer(state, "winner", winner)
    assert state["events"] == [event] and state["events"][0] is event and state["question"] is None
    assert list(event) == list(pending) + ["winner", "heard_candidates"]
    assert {k: event[k] for k in pending if k != "response"} == {k: v for k, v in pending.items() if k != "response"}
    assert event["response"] == "winner" and event["winner"] == winner
    assert event["heard_candidates"] == q["candidates"][:3]
    assert state["pass_incumbent"] == q["candidates"][1] and state["pass_incumbent"] is not q["candidates"][1]
    assert state["model"] is not None and state["model"]["events_used"] == 1
    assert state["audibility"] == []


@pytest.mark.parametrize("response", ["equal", "inaudible", "uncertain", "none"])
def test_other_responses_keep_the_incumbent_and_store_no_winner(response):
    state, q = asked(heard=3)
    incumbent = copy.deepcopy(state["pass_incumbent"])
    event = L.answer(state, response, q["heard"][0])
    assert event["winner"] is None and state["pass_incumbent"] == incumbent
    if response == "inaudible":
        assert state["audibility"] == [{"question": event["id"], "context": event["context"],
                                        "candidates": [c["id"] for c in q["candidates"][:3]]}]
    else:
        assert state["audibility"] == []


def test_answer_without_inference_leaves_the_result():
    state, q = asked()
    selected = copy.deepcopy(state["selected"])
    L.answer(state, "winner", q["heard"][1], infer=False)
    assert state["model"] is None and state["selected"] == selected and "render_choices" not in state


@pytest.mark.parametrize("prepare, response, winner, message", [
    (lambda s, q: s.update(question=None), "winner", "x", "Prepare a listening question first."),
    (lambda s, q: s.update(question={}), "winner", "x", "Prepare a listening question first."),
    (lambda s, q: None, "better", None, "Unknown preference response."),
    (lambda s, q: None, None, None, "Unknown preference response."),
    (lambda s, q: q["heard"].pop(), "equal", None, "Listen to at least two options before answering."),
    (lambda s, q: q["heard"].extend(["unknown-id", "unknown-id"]) or q["heard"].pop(0) or q["heard"].pop(0),
     "equal", None, "Listen to at least two options before answering."),
    # the winner is a candidate of the question but was not played
    (lambda s, q: None, "winner", "third", "Listen to the chosen option first."),
    # heard ids that name none of the candidates would make the history unloadable
    (lambda s, q: q["heard"].append("not-a-candidate"), "equal", None, "Unknown auditioned candidate."),
    (lambda s, q: q["heard"].append("not-a-candidate"), "winner", "not-a-candidate",
     "Unknown auditioned candidate."),
    (lambda s, q: q["heard"].append(["unhashable"]), "uncertain", None, "Unknown auditioned candidate."),
])
def test_answer_refusals_change_nothing(prepare, response, winner, message):
    state, q = asked()
    prepare(state, q)
    if winner == "third":
        winner = q["candidates"][2]["id"]
    before = copy.deepcopy(state)
    with pytest.raises(ValueError) as error:
        L.answer(state, response, winner)
    assert str(error.value) == message
    assert state == before


def test_refused_unknown_heard_id_keeps_the_history_loadable():
    state, q = asked()
    q["heard"].append("not-a-candidate")
    with pytest.raises(ValueError, match="Unknown auditioned candidate."):
        L.answer(state, "winner", q["heard"][0])
    q["heard"].pop()
    L.answer(state, "winner", q["heard"][0])
    assert L.validate(copy.deepcopy(state))["events"] == state["events"]


# ---- update_result ------------------------------------------------------------------------------

def test_update_result_selects_the_best_and_prepares_render_forms(monkeypatch):
    state, q = answered()
    pool = L.pool(state)
    scores = np.linspace(0.0, 1.0, len(pool))
    scores[[3, 7]] = 2.0                      # a tie: pool order decides
    monkeypatch.setattr(L, "rank", lambda s, c, m: (scores, np.zeros(len(c))))
    assert L.update_result(state) is state
    best = [3, 7, len(pool) - 1, len(pool) - 2, len(pool) - 3]
    assert state["selected"] == pool[3] and state["selected"] is not pool[3]
    assert state["alternatives"] == [pool[i] for i in best[1:]]
    assert list(state["render_choices"]) == [pool[i]["id"] for i in best]
    assert state["render_choices"][pool[7]["id"]] == eq_refinement.consolidated(pool[7]["bands"])
    assert state["model"]["event_digest"] == L.identity(state["events"])
    assert list(state)[-1] == "render_choices"


def test_update_result_with_a_small_pool_keeps_fewer_alternatives(monkeypatch):
    state, q = answered()
    few = L.pool(state)[:3]
    monkeypatch.setattr(L, "pool", lambda s: few)
    monkeypatch.setattr(L, "rank", lambda s, c, m: (np.array([0.1, 0.3, 0.2]), np.zeros(3)))
    L.update_result(state)
    assert state["selected"] == few[1] and state["alternatives"] == [few[2], few[0]]


@pytest.mark.parametrize("responses", [["winner", "uncertain"], ["winner", "inaudible"], ["winner", "none"],
                                       ["equal"], ["equal", "equal"]])
def test_update_result_only_refits_without_a_fresh_choice(monkeypatch, responses):
    state = fresh()
    for response in responses:
        _, q = asked(state, heard=3)
        L.answer(state, response, q["heard"][2] if response == "winner" else None)
    kept = {key: copy.deepcopy(state.get(key)) for key in ("selected", "alternatives", "render_choices")}
    state["model"] = None
    state["feature_version"] = "older"
    monkeypatch.setattr(L, "pool", lambda s: pytest.fail("no choice is made"))
    L.update_result(state)
    assert {key: state.get(key) for key in kept} == kept
    assert state["model"] == L.fit(state) and state["feature_version"] == L.FEATURE_VERSION


def test_fit_failure_in_answer_keeps_the_event_and_the_previous_result(failing_fit):
    state, first = answered()
    result = {key: copy.deepcopy(state[key]) for key in ("selected", "alternatives", "render_choices")}
    _, q = asked(state, heard=3)
    failing_fit()
    with pytest.raises(ValueError, match=NOT_FINISHED):
        L.answer(state, "winner", q["heard"][2])
    assert [e["id"] for e in state["events"]] == [first["id"], q["id"]]
    assert state["question"] is None and state["model"] is None
    assert state["pass_incumbent"] == q["candidates"][2]
    assert {key: state[key] for key in result} == result


def test_update_result_failures_in_order(monkeypatch, failing_fit):
    state, q = answered()
    before = copy.deepcopy(state)
    failing_fit()
    with pytest.raises(ValueError, match=NOT_FINISHED):
        L.update_result(state)
    assert state == before
    monkeypatch.undo()

    # consolidated fails after the choice and the model are written; the render forms stay
    monkeypatch.setattr(L, "rank", lambda s, c, m: (np.arange(len(c), dtype=float), np.zeros(len(c))))
    monkeypatch.setattr(eq_refinement, "consolidated", lambda bands: 1 / 0)
    state["model"] = None
    with pytest.raises(ZeroDivisionError):
        L.update_result(state)
    pool = L.pool(state)
    assert state["selected"] == pool[-1] and state["model"] is not None
    assert state["render_choices"] == before["render_choices"]
    monkeypatch.delattr(eq_refinement, "consolidated")
    with pytest.raises(ImportError):
        L.update_result(state)


# ---- undo -----------------------------------------------------------------------------------------

def test_undo_without_events_changes_nothing():
    state, q = asked()
    before = copy.deepcopy(state)
    assert L.undo(state) is None and state == before


def test_undo_reopens_the_same_question_and_restores_the_schedule():
    listener = Listener()
    state = fresh()
    listener.turn(state)
    assert L.advance(state) == "same_song"          # broad -> focused: block, phase and bank change
    listener.turn(state)
    L.advance(state)                                  # focused -> nuance
    q = L.question(state, listener.source(state))
    pending = copy.deepcopy(q)
    schedule = {key: copy.deepcopy(state.get(key)) for key in SNAPSHOT_KEYS}
    events = copy.deepcopy(state["events"])
    listener.listen(q)
    L.answer(state, "winner", q["heard"][0])
    L.advance(state)                                  # nuance -> detail
    assert state["phase"] == "detail"

    source = L.undo(state)
    assert source == pending["source"] and source is not state["question"]["source"]
    assert state["question"] == pending and list(state["question"]) == list(pending)
    assert {key: state[key] for key in SNAPSHOT_KEYS} == schedule
    assert state["events"] == events
    assert state["undo_log"] == [{"event": pending["id"], "remaining": len(events)}]
    assert state["model"] == L.fit(state)
    assert L.question(state, {"id": "another"}) is state["question"]

    # the reopened question can be answered again, and undone again
    listener.listen(state["question"])
    event = L.answer(state, "winner", state["question"]["heard"][1])
    assert event["id"] == pending["id"] and event["candidates"] == pending["candidates"]
    L.undo(state)
    assert [u["event"] for u in state["undo_log"]] == [pending["id"], pending["id"]]
    assert state["question"] == pending


def test_undo_removes_the_audibility_entry_and_writes_a_missing_refinement_as_none():
    state, q = answered("inaudible")
    assert len(state["audibility"]) == 1
    state["audibility"].insert(0, {"question": "other", "context": {}, "candidates": []})
    L.undo(state)
    assert state["audibility"] == [{"question": "other", "context": {}, "candidates": []}]
    assert "focus_refinement" in state and state["focus_refinement"] is None


def test_undo_of_a_question_from_before_the_song_schedule_migrates_again():
    state, q = answered()
    state["events"][0]["before"]["pass_version"] = 1
    blocks = state["block"]
    L.undo(state)
    assert state["pass_version"] == 2 and state["question"] is None
    assert state["block"] == blocks + 1 and state["schedule_history"][-1]["question"]["id"] == q["id"]
    assert state["schedule_intro_pending"] is True


def test_undo_of_a_snapshot_without_schedule_keys_migrates_and_ends_the_refinement():
    state, q = answered()
    old = state["events"][0]["before"]
    for key in ("pass_version", "pass_index", "pass_start", "pass_incumbent", "focus_refinement"):
        del old[key]                              # a snapshot of the schedule before song passes
    old["block"] = 7
    L.start_refinement(state, "air")              # began after that question
    L.undo(state)
    assert state["focus_refinement"] is None and state["question"] is None
    assert (state["pass_version"], state["pass_index"], state["pass_start"], state["pass_goal"]) == (2, 0, 0, 4)
    assert (state["block"], state["phase"]) == (8, "broad")
    assert state["schedule_history"][-1]["question"]["id"] == q["id"]
    assert state["pass_incumbent"] == state["selected"] == old["selected"]


def test_failed_undo_refit_leaves_no_stale_model(failing_fit):
    state, first = answered()
    _, q = asked(state, heard=3)
    L.answer(state, "winner", q["heard"][2])
    assert state["model"] is not None
    snapshot = copy.deepcopy(q["before"])
    failing_fit()
    with pytest.raises(ValueError, match=NOT_FINISHED):
        L.undo(state)
    assert [e["id"] for e in state["events"]] == [first["id"]]
    assert state["undo_log"] == [{"event": q["id"], "remaining": 1}]
    assert {key: state[key] for key in SNAPSHOT_KEYS} == snapshot
    assert state["model"] is None and state["question"] is None
