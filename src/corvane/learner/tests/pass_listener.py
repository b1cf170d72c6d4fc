"""A scripted listener that drives whole listening runs: it has a hidden target
curve, plays the offered candidates and prefers the one closest to the target."""
import numpy as np

import corvane.learner as learner

TARGET = [{"frequency": 120.0, "gain": 2.5, "q": 0.8, "type": "PK"},
          {"frequency": 9000.0, "gain": -1.5, "q": 0.707, "type": "HS"}]


class Listener:
    def __init__(self, target=TARGET, heard=4, tracks=("song-a", "song-b", "song-c", "song-d")):
        self.target = learner.curve(learner.candidate(target))
        self.heard = heard          # how many of a bank's candidates are played
        self.tracks = tracks

    def source(self, state):
        track = self.tracks[state["pass_index"] % len(self.tracks)]
        return {"id": track, "level_context": "comfortable", "audio_features": [0.1, -0.2, 0.3],
                "title": track.upper()}

    def listen(self, question):
        """Plays candidates (appends their ids to "heard") and names the favourite."""
        played = question["candidates"][: max(2, self.heard)]
        question["heard"].extend(c["id"] for c in played)
        distance = [np.linalg.norm(learner.curve(c) - self.target) for c in played]
        return played[int(np.argmin(distance))]["id"]

    def turn(self, state, response="winner"):
        """One question and its answer; returns the question."""
        q = learner.question(state, self.source(state))
        winner = self.listen(q)
        learner.answer(state, response, winner if response == "winner" else None)
        return q

    def run(self, state, limit=100):
        """Answers and advances until advance says "finished"; returns the advance results."""
        results = []
        for _ in range(limit):
            self.turn(state)
            if learner.progress(state)["complete"]:
                results.append(learner.advance(state))
                if results[-1] == "finished":
                    return results
        raise AssertionError("the run did not finish")
