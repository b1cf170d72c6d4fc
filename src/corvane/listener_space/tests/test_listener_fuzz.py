"""The data set's readers under Atheris: a bounded run of each target from its seeds,
and a replay of every case it has found (fuzz/regressions/<target>/)."""
import pathlib

import pytest

import atheris_target

FUZZ = pathlib.Path(__file__).resolve().parent / "fuzz"
TARGETS = {"listener_space_fuzz_manifest": ("fuzz_manifest.py", 8192),
           "listener_space_fuzz_archive": ("fuzz_archive.py", 16384)}


@pytest.mark.parametrize("name", TARGETS)
def test_bounded_run_finds_nothing(name):
    script, max_len = TARGETS[name]
    run = atheris_target.bounded_run(FUZZ / script, max_len, name)
    assert run.returncode == 0, run.stderr[-4000:]
    assert "Done " in run.stderr


@pytest.mark.parametrize("name", TARGETS)
def test_found_cases_stay_fixed(name):
    cases = atheris_target.regression_cases(FUZZ / "regressions" / name)
    if not cases:
        pytest.skip("no case found so far")
    run = atheris_target.replay(FUZZ / TARGETS[name][0], cases)
    assert run.returncode == 0, run.stderr[-4000:]
