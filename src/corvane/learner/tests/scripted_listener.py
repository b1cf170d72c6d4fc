"""A scripted listener: a hidden target curve; of the candidates heard, the one
whose curve vector lies closest to the target wins."""
import numpy as np

import corvane.learner as learner

FREQUENCIES = (60.0, 120.0, 250.0, 500.0, 1000.0, 2000.0, 4000.0, 8000.0, 12000.0)


def candidate_pool(rng, n):
    pool = []
    for _ in range(n):
        bands = [{"frequency": float(rng.choice(FREQUENCIES)), "gain": float(rng.uniform(-4, 4)),
                  "q": float(rng.uniform(0.5, 2.0)), "type": "PK"} for _ in range(int(rng.integers(1, 4)))]
        pool.append(learner.candidate(bands))
    return pool


def answers(n, seed=0, most_heard=4, pool_size=200, tracks=5):
    """A state holding n "winner" answers of the scripted listener."""
    rng = np.random.default_rng(seed)
    pool = candidate_pool(rng, pool_size)
    target = learner.curve(candidate_pool(rng, 1)[0])
    events = []
    for i in range(n):
        m = int(rng.integers(2, most_heard + 1))
        heard = [pool[j] for j in rng.choice(len(pool), m, replace=False)]
        distance = [np.linalg.norm(learner.curve(c) - target) for c in heard]
        ctx = {"track": str(i % tracks), "level": ("quiet", "comfortable", "louder")[i % 3],
               "audio": [0.1, -0.2, 0.3]}
        events.append({"response": "winner", "heard_candidates": heard, "context": ctx,
                       "winner": heard[int(np.argmin(distance))]["id"]})
    return {"events": events}
