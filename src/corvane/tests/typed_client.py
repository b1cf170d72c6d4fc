"""A typed caller of both extension modules, as the desktop application calls
them: one preference pass (questions, answers, advances until the song's phases
are done) and a kernel set for a stereo route. Checked with mypy --strict
against the modules' stubs, and run."""
from __future__ import annotations

from typing import TYPE_CHECKING

import numpy

import corvane.learner as learner
import corvane.listener_space as ls

if TYPE_CHECKING:
    from corvane.learner import _EqCandidate, _PreferenceState
    from corvane.listener_space import _KernelMetadata, _ListenerProfile, _OutputRoute


def favourite(candidates: list[_EqCandidate]) -> str:
    """The candidate with the most bass at the lowest frequencies."""
    lows = [float(learner.curve(c)[:8].sum()) for c in candidates]
    return candidates[lows.index(max(lows))]["id"]


def preference_pass(state: _PreferenceState) -> list[str]:
    """Answers and advances until the first song is done; the advances' results."""
    results: list[str] = []
    while not results or results[-1] == "same_song":
        source = {"id": "song-a", "level_context": "comfortable",
                  "audio_features": [0.1, -0.2, 0.3]}
        question = learner.question(state, source)
        played = question["candidates"][:3]
        question["heard"].extend(c["id"] for c in played)
        event = learner.answer(state, "winner", favourite(played))
        assert event["winner"] in event["heard"]
        summary = learner.progress(state)
        if summary["complete"]:
            results.append(learner.advance(state))
    return results


def kernel_set() -> tuple[int, _KernelMetadata]:
    profile: _ListenerProfile = {"schema": 1, "reuse_scope": "all_headphone_outputs",
                                 "candidate": {"id": "D2", "itd": 1.05}, "mode": "focus"}
    route: _OutputRoute = {"device": {"id": "phones"}, "rate": 48000}
    assert ls.compatible(profile, route) and ls.fit_enabled(profile)
    filters, latency, metadata = ls.kernels({"personal": profile}, route, ["FL", "FR"], -3.0)
    assert filters.shape == (2, 2, 7200) and filters.dtype == numpy.float64
    return latency, metadata


def main() -> None:
    state = learner.new_state(seed=7)
    assert learner.validate(state) is state
    assert preference_pass(state) == ["same_song", "same_song", "same_song", "new_song"]
    assert state["pass_index"] == 1 and state["phase"] == "broad"
    latency, metadata = kernel_set()
    assert latency == 56 and metadata["candidate"] == ls.candidate_key({"id": "D2", "itd": 1.05})
    print("typed client:", state["selected"]["id"], metadata["candidate"])


if __name__ == "__main__":
    main()
