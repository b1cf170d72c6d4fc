"""Candidate generators: exploration pool, opening bank, pool and the local variations."""
import copy

import numpy as np
import pytest

import corvane.learner as L
from corvane.dsp import Band

TILT = (63, 125, 250, 500, 1000, 2000, 4000, 8000)


def _tilt(low_gain):
    bands = []
    for f in TILT:
        bands += [(f, low_gain, 0.707, "LS"), (f, -low_gain, 0.707, "HS")]
    return bands


# The 24 entries of the exploration pool, in order: reason and bands as
# (frequency, gain, q, type). Gains written as ints must come out as ints.
POOL = [
    ("fixed foundation", []),
    ("broad tilt", _tilt(0.3)),
    ("broad tilt", _tilt(-0.3)),
    ("deep bass", [(55, 3, 0.707, "LS")]),
    ("deep bass", [(55, -3, 0.707, "LS")]),
    ("punch", [(120, 3, 0.85, "PK")]),
    ("punch", [(120, -3, 0.85, "PK")]),
    ("broad bass", [(140, 3, 0.707, "LS")]),
    ("broad bass", [(140, -3, 0.707, "LS")]),
    ("body", [(300, 3, 0.75, "PK")]),
    ("body", [(300, -3, 0.75, "PK")]),
    ("midrange", [(900, 3, 0.7, "PK")]),
    ("midrange", [(900, -3, 0.7, "PK")]),
    ("presence", [(2600, 3, 0.7, "PK")]),
    ("presence", [(2600, -3, 0.7, "PK")]),
    ("air", [(9000, 3, 0.707, "HS")]),
    ("air", [(9000, -3, 0.707, "HS")]),
    ("reasoned interaction", [(140, 2, 0.707, "LS"), (9000, 2, 0.707, "HS")]),
    ("reasoned interaction", [(140, 2, 0.707, "LS"), (9000, -2, 0.707, "HS")]),
    ("reasoned interaction", [(55, 2, 0.707, "LS"), (300, -2, 0.75, "PK")]),
    ("reasoned interaction", [(120, 2, 0.85, "PK"), (2600, -2, 0.7, "PK")]),
    ("reasoned interaction", [(140, 2, 0.707, "LS"), (2600, 2, 0.7, "PK")]),
    ("reasoned interaction", [(300, 2, 0.75, "PK"), (9000, 2, 0.707, "HS")]),
    ("reasoned interaction", [(140, -2, 0.707, "LS"), (9000, 2, 0.707, "HS")]),
]


def typed(bands):
    """Bands as comparable tuples that keep the number types."""
    return [tuple((type(b[k]).__name__, b[k]) for k in ("frequency", "gain", "q")) + (b["type"],)
            for b in bands]


def expected_bands(entries):
    return [tuple((type(v).__name__, v) for v in e[:3]) + (e[3],) for e in entries]


def flat():
    return L.candidate([])


def band(frequency, gain, q, kind="PK"):
    return {"frequency": frequency, "gain": gain, "q": q, "type": kind}


def reference_farthest(kept, chosen, size):
    """Farthest-point fill written with NumPy, as an independent check."""
    vectors = np.stack([L.curve(c) for c in kept])
    chosen = list(chosen)
    ties = 0
    while len(chosen) < min(size, len(kept)):
        d = np.linalg.norm(vectors[:, None, :] - vectors[chosen][None, :, :], axis=-1).min(axis=1)
        d[chosen] = -np.inf
        ties += int(np.count_nonzero(d == d.max()) > 1)
        chosen.append(int(np.argmax(d)))
    return chosen, ties


class TestExplorationPool:
    def test_table(self):
        pool = L.exploration_pool()
        assert len(pool) == 24
        assert [c["reason"] for c in pool] == [r for r, _ in POOL]
        assert [typed(c["bands"]) for c in pool] == [expected_bands(b) for _, b in POOL]
        assert all(list(c) == ["id", "bands", "reason"] for c in pool)

    def test_fresh_objects_same_ids(self):
        a, b = L.exploration_pool(), L.exploration_pool()
        assert [c["id"] for c in a] == [c["id"] for c in b]
        assert len({c["id"] for c in a}) == 24
        assert a[0]["id"] == flat()["id"]
        a[3]["bands"][0]["gain"] = 99
        assert b[3]["bands"][0]["gain"] == 3 and L.exploration_pool()[3]["bands"][0]["gain"] == 3


class TestOpeningBank:
    def test_default_is_tilts_then_farthest_points_with_ties(self):
        pool = L.exploration_pool()
        bank = L.opening_bank()
        assert len(bank) == 16
        ids = [c["id"] for c in pool]
        positions = [ids.index(c["id"]) for c in bank]
        expected, ties = reference_farthest(pool, [0, 1, 2], 16)
        assert ties > 0  # the boost/cut pairs are exactly as far: lowest index wins
        assert positions == expected
        assert [c["reason"] for c in bank[:3]] == ["fixed foundation", "broad tilt", "broad tilt"]

    def test_adopted_flat_takes_the_foundation_place(self):
        adopted = L.candidate([], "previously adopted tone")
        bank = L.opening_bank(adopted)
        assert len(bank) == 16
        assert bank[0] == adopted and bank[0] is not adopted
        assert [c["id"] for c in bank] == [c["id"] for c in L.opening_bank()]

    def test_adopted_outside_pool_is_fourth(self):
        adopted = L.candidate([Band(700, 2.5, 1.3, "PK")], "mine")
        bank = L.opening_bank(adopted=adopted)
        pool = L.exploration_pool()
        assert len(bank) == 16
        assert bank[3] == adopted
        expected, _ = reference_farthest(pool + [adopted], [0, 1, 2, 24], 16)
        ids = [c["id"] for c in pool + [adopted]]
        assert [ids.index(c["id"]) for c in bank] == expected

    def test_adopted_equal_to_pool_entry_keeps_pool_position_and_its_object(self):
        adopted = L.candidate([Band(2600, -3, 0.7, "PK")], "my presence cut")
        assert adopted["id"] == L.exploration_pool()[14]["id"]
        bank = L.opening_bank(adopted)
        assert len(bank) == 16
        assert bank[3] == adopted  # chosen fourth, with the adopted reason
        assert sum(c["id"] == adopted["id"] for c in bank) == 1

    def test_returns_copies(self):
        adopted = L.candidate([Band(700, 2.5, 1.3, "PK")], "mine")
        before = copy.deepcopy(adopted)
        bank = L.opening_bank(adopted)
        bank[3]["bands"][0]["gain"] = 0.0
        bank[0]["bands"].append("junk")
        assert adopted == before
        assert L.opening_bank(adopted) == L.opening_bank(before)
        assert not L.curve(L.exploration_pool()[0]).any()


def state_of(**keys):
    state = {"bank": [], "selected": flat(), "alternatives": [], "events": []}
    state.update(keys)
    return state


class TestPool:
    def test_first_position_last_object(self):
        x1 = L.candidate([band(700, 1.5, 1.0)], "in bank")
        x2 = copy.deepcopy(x1)
        x2["reason"] = "heard later"
        y = L.candidate([band(450, -1.0, 2.0)], "alternative")
        z = L.candidate([band(3000, 2.0, 1.0)], "heard")
        selected = copy.deepcopy(L.exploration_pool()[5])
        selected["reason"] = "selected punch"
        state = state_of(bank=[x1, L.exploration_pool()[1]], selected=selected, alternatives=[y],
                         events=[{"heard_candidates": [z, x2]}, {"heard_candidates": [x2]}])
        got = L.pool(state)
        assert [c["id"] for c in got] == [c["id"] for c in L.exploration_pool()] + [x1["id"], y["id"], z["id"]]
        assert got[24] is x2 and got[5] is selected and got[26] is z
        assert got[1] is state["bank"][1]

    def test_alternatives_optional_and_legacy_name(self):
        state = state_of()
        del state["alternatives"]
        assert [c["id"] for c in L.pool(state)] == [c["id"] for c in L.exploration_pool()]
        assert [c["id"] for c in L._legacy_pool(state)] == [c["id"] for c in L.exploration_pool()]

    @pytest.mark.parametrize("change, error", [
        ({"bank": ()}, TypeError),
        ({"alternatives": ()}, TypeError),
        ({"events": [{"heard": []}]}, KeyError),
    ])
    def test_errors(self, change, error):
        with pytest.raises(error):
            L.pool(state_of(**change))

    @pytest.mark.parametrize("missing", ["bank", "selected", "events"])
    def test_missing_keys(self, missing):
        state = state_of()
        del state[missing]
        with pytest.raises(KeyError):
            L.pool(state)


NEW_BANDS = (55, 120, 300, 900, 2600, 6000, 9000)


class TestVariations:
    def test_no_bands_gives_new_bands_only(self):
        out = L.variations(flat())
        assert len(out) == 14
        assert {c["reason"] for c in out} == {"new local band / interaction"}
        assert [(b["frequency"], b["gain"], b["q"]) for c in out for b in c["bands"]] == [
            (f, g, 0.8) for f in NEW_BANDS for g in (-1.0, 1.0)]

    def test_integer_step_keeps_integer_gains(self):
        gains = [c["bands"][0]["gain"] for c in L.variations(flat(), 2)]
        assert gains == [-2, 2] * 7 and all(type(g) is int for g in gains)

    def test_order_and_counts(self):
        c = L.candidate([band(1000, 2, 1), band(200, -1.5, 0.9)])
        out = L.variations(c, 0.5)
        per_band = ["refine gain"] * 2 + ["refine frequency"] * 2 + ["refine q"] * 2 + ["remove filter / reversal"]
        assert [o["reason"] for o in out] == per_band * 2 + ["new local band / interaction"] * 14
        assert out[0]["bands"][0]["gain"] == 1.5 and out[1]["bands"][0]["gain"] == 2.5
        assert out[6]["bands"] == [c["bands"][1]] and out[13]["bands"] == [c["bands"][0]]
        assert out[7]["bands"][0] == c["bands"][0]  # the other band is untouched
        assert out[-1]["bands"][:2] == c["bands"]
        assert c == L.candidate([band(1000, 2, 1), band(200, -1.5, 0.9)])

    @pytest.mark.parametrize("position, band_index, key, value", [
        (0, 0, "gain", 4.5),
        (1, 0, "gain", 6.0),          # 5.5 + 1 clipped
        (2, 0, "frequency", 14516.129),
        (3, 0, "frequency", 18000.0),  # 22320 clipped, an int band value becomes a float
        (4, 0, "q", 0.4375),
        (5, 0, "q", 0.35),            # 0.28 clipped
        (7, 1, "gain", -2.0),
        (9, 1, "frequency", 20.0),    # 17.74 clipped
        (10, 1, "frequency", 27.28),
        (11, 1, "q", 4.0),            # 4.375 clipped
        (12, 1, "q", 2.8),
    ])
    def test_clip_edges_are_floats(self, position, band_index, key, value):
        c = L.candidate([band(18000, 5.5, 0.35, "HS"), band(22, -1, 3.5)])
        moved = L.variations(c, 1.0)[position]
        assert moved["bands"][band_index][key] == value
        assert type(moved["bands"][band_index][key]) is float
        other = 1 - band_index
        assert moved["bands"][other] == c["bands"][other]

    def test_gain_move_to_zero_drops_the_band(self):
        c = L.candidate([band(18000, 5.5, 0.35, "HS"), band(22, -1, 3.5)])
        assert L.variations(c, 1.0)[8]["bands"] == [c["bands"][0]]

    @pytest.mark.parametrize("count, expected", [(23, 7 * 23 + 14), (24, 7 * 24), (25, 7 * 25)])
    def test_band_limit(self, count, expected):
        c = {"id": "x", "bands": [band(100 + 40 * i, 0.05, 1.0) for i in range(count)], "reason": "r"}
        out = L.variations(c, 0.1)
        assert len(out) == expected
        new = sum(o["reason"] == "new local band / interaction" for o in out)
        assert new == (14 if count < 24 else 0)


class TestTargetedVariations:
    def test_bass_table(self):
        out = L.targeted_variations(flat(), "bass", 0.6)
        assert len(out) == 24
        assert {c["reason"] for c in out} == {"targeted frequency and bandwidth"}
        got = [(b["frequency"], b["q"], b["gain"]) for c in out for b in c["bands"]]
        frequencies = [45.0, 68.6829, 104.8297, 160.0]
        assert got == [(f, q, g) for f in frequencies for q in (0.9, 2.0, 3.5) for g in (-0.6, 0.6)]
        assert all(type(f) is float for f, _, _ in got)

    @pytest.mark.parametrize("region, count, first", [
        ("bass", 24, 45.0), ("body", 24, 200.0), ("presence", 24, 1200.0), ("air", 24, 6000.0),
        (None, 96, 45.0), ("treble", 96, 45.0),
    ])
    def test_regions(self, region, count, first):
        base = L.candidate([band(1000, 1, 1)])
        out = L.targeted_variations(base, region)
        assert len(out) == count
        assert out[0]["bands"][1]["frequency"] == first and out[0]["bands"][0] == base["bands"][0]
        assert out[0]["bands"][1]["gain"] == -0.6

    def test_all_regions_in_order(self):
        out = L.targeted_variations(flat(), step=0.3)
        assert [c["bands"][0]["frequency"] for c in out[::24]] == [45.0, 200.0, 1200.0, 6000.0]
        assert out[-1]["bands"][0]["frequency"] == 14000.0

    def test_full_candidate_falls_back_to_variations(self):
        c = {"id": "x", "bands": [band(100 + 40 * i, 0.05, 1.0) for i in range(24)], "reason": "r"}
        assert L.targeted_variations(c, "air", 0.2) == L.variations(c, 0.2)

    def test_unhashable_region_fails_first(self):
        with pytest.raises(TypeError):
            L.targeted_variations({}, [])
        with pytest.raises(KeyError):
            L.targeted_variations({}, "bass")


class TestUpperTrebleVariations:
    def test_flat(self):
        out = L.upper_treble_variations(flat())
        assert {c["reason"] for c in out} == {"independent upper treble challenge"}
        assert typed([c["bands"][0] for c in out]) == expected_bands([
            (7000, -0.65, 0.707, "HS"), (7000, 0.65, 0.707, "HS"),
            (11000, -0.65, 0.707, "HS"), (11000, 0.65, 0.707, "HS")])

    @pytest.mark.parametrize("base, expected", [
        # a shelf whose boost only fits at half or a quarter of the step
        (band(12000, 4.4, 0.707, "HS"), [(7000, -0.65), (7000, 0.325), (11000, -0.65), (11000, 0.325)]),
        (band(9000, 4.4, 0.707, "HS"), [(7000, -0.65), (7000, 0.1625), (11000, -0.65), (11000, 0.1625)]),
        # already at the edge: no boost fits without scaling the base
        (band(2000, 4.4, 0.7, "HS"), [(7000, -0.65), (11000, -0.65)]),
    ])
    def test_envelope_edge(self, base, expected):
        c = L.candidate([base])
        out = L.upper_treble_variations(c)
        assert [(o["bands"][-1]["frequency"], o["bands"][-1]["gain"]) for o in out] == expected
        assert all(o["bands"][:1] == c["bands"] for o in out)

    def test_base_is_normalised_first(self):
        c = {"id": "stale", "bands": [band(1000.123456789, 1.23456789, 1.0)], "reason": "r"}
        out = L.upper_treble_variations(c, 0.5)
        assert out[0]["bands"][0] == L.candidate(c["bands"])["bands"][0]
        assert c["bands"][0]["gain"] == 1.23456789

    def test_band_limit(self):
        c = {"id": "x", "bands": [band(100 + 40 * i, 0.05, 1.0) for i in range(24)], "reason": "r"}
        assert L.upper_treble_variations(c) == []
        assert len(L.upper_treble_variations({"id": "x", "bands": c["bands"][:23], "reason": "r"})) == 4
