"""The state restore under Atheris: a bounded run from its seeds, and a replay of
every case it has found (fuzz/regressions/learner_fuzz_state/)."""
import pathlib

import pytest

import atheris_target

FUZZ = pathlib.Path(__file__).resolve().parent / "fuzz"


def test_bounded_run_finds_nothing():
    run = atheris_target.bounded_run(FUZZ / "fuzz_state.py", 32768, "learner_fuzz_state")
    assert run.returncode == 0, run.stderr[-4000:]
    assert "Done " in run.stderr


def test_found_cases_stay_fixed():
    cases = atheris_target.regression_cases(FUZZ / "regressions" / "learner_fuzz_state")
    if not cases:
        pytest.skip("no case found so far")
    run = atheris_target.replay(FUZZ / "fuzz_state.py", cases)
    assert run.returncode == 0, run.stderr[-4000:]
