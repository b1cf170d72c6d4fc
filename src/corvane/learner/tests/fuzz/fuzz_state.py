"""Atheris target: a learner state handed back by the application, as the JSON text
it stores, restored with validate(). A state that validate accepts comes back as the
same object with its model cleared, its render choices removed, a song budget of 3 or 4
and a menu of 2 to MAX_MENU candidates; a refused one raises the validation's
ValueError with one of its texts, or the missing key, wrong type or band error that it
passes on. Never a crash, a hang or a MemoryError."""
import pathlib
import sys

import atheris

# The JSON parser's Python scanner (the same results as its C one) and the stand-in
# band type, instrumented so that their branches guide the fuzzer.
with atheris.instrument_imports(include=["json", "corvane.dsp"]):
    import json
    import json.decoder
    import json.scanner
    HERE = pathlib.Path(__file__).resolve().parent
    sys.path.insert(0, str(HERE.parent / "standins"))
    sys.path.insert(0, str(HERE.parent))
    sys.path.insert(0, str(HERE.parents[4] / "testsupport"))
    import atheris_target
    import corvane.dsp  # noqa: F401
json.scanner.make_scanner = json.scanner.py_make_scanner
json.decoder.scanstring = json.decoder.py_scanstring
json._default_decoder = json.JSONDecoder()

import traceback  # noqa: E402

import corvane.learner as L  # noqa: E402
from pass_listener import Listener  # noqa: E402

TEXTS = {"Unsupported expanded preference engine.", "Invalid preference phase.",
         "Invalid preference history.", "Unknown auditioned candidate.", "Unheard preference winner.",
         "Invalid song budget.", "Invalid preference menu size.", "Invalid candidate filters.",
         "Candidate identity mismatch.", "Candidate exceeds exploration envelope."}


def stored(state):
    """The state as the application stores it, less its two large entries: the undo
    snapshots and the fitted model (validate clears it)."""
    state = json.loads(json.dumps(state))
    state["undo_log"], state["model"] = [], None
    return json.dumps(state).encode()


def seeds():
    fresh = L.new_state()
    answered = L.new_state()
    Listener().turn(answered)
    asked = json.loads(json.dumps(answered))
    asked["undo_log"] = []
    L.question(asked, {"id": "x"})["heard"].extend(c["id"] for c in asked["question"]["candidates"][:2])
    legacy = json.loads(stored(fresh))
    del legacy["pass_version"], legacy["pass_goal"]
    return [stored(fresh), stored(answered), stored(asked), json.dumps(legacy).encode()]


def refused(error):
    if isinstance(error, (MemoryError, RecursionError, SystemError, atheris_target.Broken)):
        return False
    if len(traceback.extract_tb(error.__traceback__)) > 1:
        # Raised in Python code that validate called: Band, a lookup of the interpreter.
        return isinstance(error, (ValueError, TypeError, KeyError, AttributeError, IndexError))
    if isinstance(error, ValueError):
        return str(error) in TEXTS
    return isinstance(error, (TypeError, KeyError, AttributeError, IndexError))


def one(data):
    try:
        state = json.loads(data.decode("utf-8"))
    except (ValueError, RecursionError):
        return
    if L.is_current(state):
        return  # handed on to the application's own engine
    try:
        result = L.validate(state)
    except BaseException as error:
        if refused(error):
            return
        raise
    expect = atheris_target.expect
    expect(result is state, "validate returns the same state")
    expect(state["model"] is None and "render_choices" not in state, "derived entries cleared")
    expect(type(state["pass_goal"]) is int and 3 <= state["pass_goal"] <= 4, "song budget")
    expect(2 <= len(state["bank"]) <= L.MAX_MENU, "menu size")


if __name__ == "__main__":
    atheris_target.run(one, seeds(), "fuzz_state", custom_mutator=atheris_target.json_mutator)
