"""The module's entry, import rules and surface."""
import pathlib
import shutil
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import corvane.learner as learner

HERE = pathlib.Path(__file__).resolve().parent
STANDINS = str(HERE / "standins")
PACKAGES = str(pathlib.Path(learner.__file__).resolve().parents[1])  # the built package's folder

SURFACE = [
    "identity", "candidate", "exploration_pool", "opening_bank", "ensure_passes", "new_state", "curve",
    "_curve", "audio_features", "context", "Features", "FEATURES", "fit", "predict", "pool", "rank",
    "update_result", "question", "answer", "undo", "progress", "coverage", "variations",
    "targeted_variations", "information_gain", "start_refinement", "upper_treble_variations",
    "focused_bank", "narrowing_count", "advance", "detail_pair", "validate", "CURRENT_ENGINE", "ENGINES",
    "new_current_state", "is_current", "requested_source", "change_source", "_versioned",
]
IMPORTS = ["deepcopy", "lru_cache", "hashlib", "json", "math", "numpy", "optimize", "special", "signal",
           "Band", "response"]
VERSIONED = ["fit", "rank", "pool", "update_result", "question", "answer", "undo", "progress", "coverage",
             "start_refinement", "advance", "validate"]
CONSTANTS = ["ENGINE", "BANK_VERSION", "PASS_VERSION", "PASS_GOAL", "LEGACY_PASS_GOAL", "AB_GOAL", "MAX_MENU",
             "FREQUENCIES", "FEATURE_VERSION", "LIMIT"]


def run(code, *paths):
    prelude = f"import sys\nsys.path[:0] = {list(paths)!r}\n"
    done = subprocess.run([sys.executable, "-c", prelude + textwrap.dedent(code)],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return done.stdout.strip().splitlines()


def test_second_execution_is_refused_and_the_first_module_keeps_working():
    out = run("""
        import importlib.util
        import corvane.learner as first
        module_spec = importlib.util.find_spec("corvane.learner")
        other = importlib.util.module_from_spec(module_spec)
        try:
            module_spec.loader.exec_module(other)
        except RuntimeError as e:
            print("RuntimeError", e)
        del sys.modules["corvane.learner"]
        try:
            import corvane.learner
        except RuntimeError as e:
            print("RuntimeError", e)
        print(first.identity([]) == __import__("hashlib").sha256(b"[]").hexdigest())
    """, STANDINS, PACKAGES)
    message = "Module 'learner' has already been imported. Re-initialisation is not supported."
    assert out == [f"RuntimeError {message}", f"RuntimeError {message}", "True"]


def test_second_interpreter_is_refused(tmp_path):
    result = tmp_path / "result.txt"
    inner = textwrap.dedent(f"""
        import sys
        sys.path[:0] = {[STANDINS, PACKAGES]!r}
        try:
            import corvane.learner
            outcome = "imported"
        except ImportError as e:
            outcome = "ImportError " + str(e)
        open({str(result)!r}, "w").write(outcome)
    """)
    run(f"""
        import _interpreters
        import corvane.learner
        interp = _interpreters.create()
        _interpreters.run_string(interp, {inner!r})
        _interpreters.destroy(interp)
    """, STANDINS, PACKAGES)
    text = result.read_text()
    assert text.startswith("ImportError "), text
    assert "one interpreter" in text


def test_import_needs_corvane_dsp_and_succeeds_once_it_is_there():
    out = run(f"""
        import importlib
        try:
            import corvane.learner
        except ImportError as e:
            print(type(e).__name__, e.name)
        sys.path.insert(0, {STANDINS!r})
        importlib.invalidate_caches()
        import corvane.learner
        print(corvane.learner.LIMIT)
    """, PACKAGES)
    assert out == ["ModuleNotFoundError corvane.dsp", "4.5"]


def test_globals_in_order_of_definition():
    names = [k for k in vars(learner) if not k.startswith("__")]
    # the module's own functions of the versioned names follow the surface, in their order
    assert names == IMPORTS + CONSTANTS + SURFACE + ["_legacy_" + name for name in VERSIONED]
    assert learner.Band is sys.modules["corvane.dsp"].Band
    assert learner.optimize is sys.modules["scipy.optimize"]
    assert (learner.ENGINE, learner.BANK_VERSION, learner.PASS_VERSION, learner.PASS_GOAL,
            learner.LEGACY_PASS_GOAL, learner.AB_GOAL, learner.MAX_MENU) == (
        "corvane-contextual-preferences-0.5.0", "adaptive-song-passes-v3-upper-treble", 2, 3, 4, 3, 16)
    assert all(type(getattr(learner, k)) is int for k in CONSTANTS[2:7])
    assert type(learner.LIMIT) is float and learner.LIMIT == 4.5
    assert learner.FEATURE_VERSION == "anchored-rff-v2-96"
    assert learner.FREQUENCIES.dtype == np.float64
    assert np.array_equal(learner.FREQUENCIES, np.geomspace(25, 20000, 96))


@pytest.mark.skipif(shutil.which("nm") is None, reason="nm not installed")
def test_only_export_is_the_entry():
    symbols = subprocess.run(["nm", "-D", "--defined-only", learner.__file__],
                             capture_output=True, text=True, check=True).stdout.split()
    assert [s for s in symbols if not s.startswith("0") and len(s) > 1] == ["PyInit_learner"]
