"""Profile gating (binding, compatible, fit_enabled, render_settings) and kernel
sets: shape, channel and routing gains, latency, metadata, refusals, and the
whole chain on the real data set."""
import math

import numpy as np
import pytest

import corvane.endpoint_selection as endpoints
import corvane.listener_space as ls
import corvane.spatial as spatial
import listener_reference as ref

ALL = "all_headphone_outputs"
ROUTING = "Invalid routing gain."


def profile(**entries):
    return {"schema": 1, "reuse_scope": ALL, "candidate": {"id": "D1"}, **entries}


@pytest.mark.parametrize("route, headphones, wear, expected", [
    ({}, "", "", {"endpoint": "|", "headphones": "", "wear": ""}),
    ({"device": {"name": "Phones", "api": "WASAPI"}}, "  HD 600 \n", "open", 
     {"endpoint": "Phones|WASAPI", "headphones": "HD 600", "wear": "open"}),
    ({"device": {"name": 7}}, 5, None, {"endpoint": "7|", "headphones": "5", "wear": "None"}),
    ({"device": {"id": "{0.0.0}.{abc}", "name": "Phones"}}, "", "x" * 200,
     {"endpoint": "{0.0.0}.{abc}", "headphones": "", "wear": "x" * 120}),
    ({"device": {"id": ""}}, "\u00e9" * 130, "", {"endpoint": "|", "headphones": "\u00e9" * 120, "wear": ""}),
    ({"device": {"name": "Phones \ud83d", "api": "\udc00"}}, "\ud800", "",
     {"endpoint": "Phones \ud83d|\udc00", "headphones": "\ud800", "wear": ""}),
])
def test_binding(route, headphones, wear, expected):
    result = ls.binding(route, headphones, wear)
    assert list(result.items()) == list(expected.items())


def test_binding_defaults_and_failures(monkeypatch):
    assert ls.binding({"device": {"id": "e1"}}) == {"endpoint": "e1", "headphones": "", "wear": ""}
    with pytest.raises(AttributeError):
        ls.binding(["not", "a", "route"])

    def broken(device):
        raise RuntimeError("no endpoint service")
    monkeypatch.setattr(endpoints, "identity", broken)
    with pytest.raises(RuntimeError, match="no endpoint service"):
        ls.binding({})


ROUTE = {"device": {"id": "e1"}, "rate": 48000}


@pytest.mark.parametrize("personal, route, expected", [
    (None, ROUTE, False),
    ({}, ROUTE, False),
    ({"schema": 2, "reuse_scope": ALL}, ROUTE, False),
    ({"schema": "1", "reuse_scope": ALL}, ROUTE, False),
    ({"reuse_scope": ALL}, ROUTE, False),
    ({"schema": 1.0, "reuse_scope": ALL}, "no route at all", True),      # identity is not asked
    ({"schema": 1}, ROUTE, False),                                        # no binding
    ({"schema": 1, "binding": {"endpoint": "e1"}}, ROUTE, True),
    ({"schema": 1, "binding": {"endpoint": "e2"}}, ROUTE, False),
    ({"schema": 1, "reuse_scope": "this_output", "binding": {"endpoint": "e1"}}, ROUTE, True),
    ({"schema": 1, "binding": {"endpoint": "A|B"}}, {"device": {"name": "A", "api": "B"}}, True),
    ({"schema": 1, "binding": {"endpoint": "|"}}, {}, True),
    ({"schema": 1, "binding": {}}, {}, False),                            # None against "|"
])
def test_compatible(personal, route, expected, monkeypatch):
    asked = []
    monkeypatch.setattr(endpoints, "identity", lambda device: asked.append(device) or device.get("id"))
    assert ls.compatible(personal, route) is expected
    if personal and personal.get("reuse_scope") == ALL:
        assert asked == []


def test_compatible_refuses_a_binding_that_is_not_a_dictionary():
    with pytest.raises(AttributeError):
        ls.compatible({"schema": 1, "binding": "e1"}, ROUTE)


DEFAULT_D1 = {"id": "D1", "itd": 1, "spectral": 1.0}
REFUSED = {"accuracy": {"acceptable": False}}


@pytest.mark.parametrize("personal, expected", [
    (None, False),
    ({}, False),
    ({"enabled": 0, "candidate": {"id": "H5"}}, False),
    ({"enabled": "yes", "evidence": REFUSED, "candidate": {"id": "D1"}}, True),
    ({"enabled": True, "evidence": REFUSED}, True),
    ({"evidence": REFUSED, "candidate": DEFAULT_D1}, False),
    ({"evidence": REFUSED, "candidate": {"id": "D1"}}, False),
    ({"evidence": REFUSED, "candidate": {"id": "D1", "itd": 1.0004}}, False),    # keys to D1:1.000:1.000
    ({"evidence": REFUSED, "candidate": {"id": "D2"}}, True),
    ({"evidence": REFUSED, "candidate": {"id": "D1", "itd": 1.05}}, True),
    ({"evidence": {"accuracy": {"acceptable": None}}, "candidate": DEFAULT_D1}, True),
    ({"evidence": {"accuracy": {"acceptable": 0}}, "candidate": DEFAULT_D1}, True),
    ({"evidence": {"accuracy": {}}, "candidate": DEFAULT_D1}, True),
    ({"evidence": None, "candidate": DEFAULT_D1}, True),
    ({"evidence": {"accuracy": None}, "candidate": DEFAULT_D1}, True),
    ({"evidence": {"accuracy": {"acceptable": True}}}, True),                   # candidate not looked at
])
def test_fit_enabled(personal, expected):
    assert ls.fit_enabled(personal) is expected


@pytest.mark.parametrize("candidate, message", [
    ({"id": "D9"}, "Unknown listener space filter."),
    ("D1", "Invalid listener space filter."),
    (None, "Invalid listener space filter."),
])
def test_fit_enabled_judges_the_candidate_only_when_evidence_refuses(candidate, message):
    personal = {"evidence": REFUSED}
    if candidate is not None:
        personal["candidate"] = candidate
    with pytest.raises(ValueError, match=f"^{message}$"):
        ls.fit_enabled(personal)
    assert ls.fit_enabled({**personal, "evidence": {}}) is True


def test_render_settings_choices():
    render = {"id": "H7", "itd": 1.05}
    p = profile(render_candidate=render, mode="cinema")
    candidate, room = ls.render_settings({"personal": p}, ROUTE)
    assert candidate is render
    assert list(room.items()) == [("size", pytest.approx(0.6)), ("ambience", pytest.approx(0.264)),
                                  ("warmth", 0.5)]
    p = profile(room={"size": 0.2, "ambience": 0.5, "warmth": 0.3}, mode="focus")
    candidate, room = ls.render_settings({"personal": p}, ROUTE)
    assert candidate is p["candidate"]
    assert room == {"size": 0.2, "ambience": 0.2, "warmth": 0.3} and room is not p["room"]
    assert ls.render_settings({"personal": profile(room=None)}, ROUTE)[1] == ls.DEFAULT_ROOM


@pytest.mark.parametrize("settings", [
    {},
    {"personal": None},
    {"personal": profile(schema=2)},
    {"personal": profile(enabled=False)},
    {"personal": profile(reuse_scope="mine", binding={"endpoint": "e2"})},
])
def test_render_settings_gives_none_when_the_profile_does_not_apply(settings):
    assert ls.render_settings(settings, ROUTE) is None


@pytest.mark.parametrize("personal, error, message", [
    ({"schema": 1, "reuse_scope": ALL, "render_candidate": {"id": "D1"}}, KeyError, None),
    (profile(render_candidate=None), ValueError, "Invalid listener space filter."),
    (profile(render_candidate={"id": "H3", "spectral": 1.2}), ValueError,
     "Listener space adjustment is outside its tested range."),
    (profile(mode="night"), ValueError, "Unknown listener space mode."),
    (profile(room={"warmth": 4}), ValueError, "Invalid personal space setting."),
])
def test_render_settings_refusals(personal, error, message):
    with pytest.raises(error) as caught:
        ls.render_settings({"personal": personal}, ROUTE)
    if message:
        assert str(caught.value) == message


def response(label, rate=48000, room=None, candidate=None):
    azimuth, elevation = spatial.DIRECTIONS[label]
    return ls.source_ir(candidate or {"id": "D1"}, azimuth, elevation, rate, room)


@pytest.mark.parametrize("labels, routing_db", [(["FL", "FR", "LFE"], 0), (["FL", "FR", "LFE"], -6),
                                                (("LFE", "FC", "LFE"), 3.5)])
def test_channel_and_routing_gains(labels, routing_db):
    filters, latency, _ = ls.kernels({"personal": profile()}, ROUTE, labels, routing_db)
    assert filters.shape == (2, len(labels), 7200) and filters.dtype == np.float64 and latency == 56
    assert filters.flags.writeable and filters.flags.c_contiguous
    for c, label in enumerate(labels):
        expected = response(label).copy()
        if label == "LFE":
            expected *= 10 ** -0.5
        expected *= 10 ** (routing_db / 20)
        np.testing.assert_array_equal(filters[:, c, :], expected)


@pytest.mark.parametrize("rate, latency, taps", [(44100, 51, 6615), (48000, 56, 7200), (88200, 103, 13230),
                                                 (96000, 112, 14400), (192000, 224, 28800), (48000.9, 56, 7200),
                                                 (45000, 52, 6750),        # 52.5 rounds to even
                                                 (45000.3, 53, 6750)])     # the rate as given, not truncated
def test_latency_and_length_per_rate(rate, latency, taps):
    filters, found, _ = ls.kernels({"personal": profile()}, {"rate": rate}, ["FC"], 0)
    assert (found, filters.shape) == (latency, (2, 1, taps)) and type(found) is int


def test_metadata_in_order_with_the_rendered_subjects_digest():
    subjects = {s["id"]: s["sha256"] for s in ls.manifest()["subjects"]}
    render = {"id": "H14", "itd": 0.95, "spectral": 1.02}
    p = profile(render_candidate=render, mode="music", room={"ambience": 0.7})
    _, _, metadata = ls.kernels({"personal": p}, ROUTE, ["FL"], 0)
    assert list(metadata.items()) == [
        ("renderer", "listener-space-1"), ("personalized", True),
        ("personalization", "listener-headphone perceptual fit"), ("candidate", "H14:0.950:1.020"),
        ("room", {"size": 0.45, "ambience": 0.55, "warmth": 0.5}), ("mode", "music"),
        ("dataset_sha256", subjects["H14"])]
    _, _, metadata = ls.kernels({"personal": profile()}, ROUTE, ["FL"], 0)
    assert (metadata["candidate"], metadata["mode"], metadata["dataset_sha256"]) == (
        "D1:1.000:1.000", "main", subjects["D1"])


def test_filters_belong_to_the_caller_and_labels_are_read_once():
    settings = {"personal": profile()}
    first, _, _ = ls.kernels(settings, ROUTE, ["FL", "LFE"], 0)
    kept = first.copy()
    first[:] = 7.0
    again, _, _ = ls.kernels(settings, ROUTE, iter(["FL", "LFE"]), 0)
    np.testing.assert_array_equal(again, kept)
    generated, _, _ = ls.kernels(settings, ROUTE, (label for label in ("FL", "LFE")), 0)
    np.testing.assert_array_equal(generated, kept)
    assert not response("FL").flags.writeable                # the cached response is untouched
    np.testing.assert_array_equal(response("FL"), kept[:, 0, :])


@pytest.mark.parametrize("routing_db, accepted", [
    (math.nan, False), (math.inf, False), (-math.inf, False), (1e6, False), (7000, False),
    (-1e6, True), (np.float32(-3), True), (True, True),
])
def test_routing_gain_must_give_finite_filters(routing_db, accepted):
    settings = {"personal": profile()}
    if accepted:
        filters, _, _ = ls.kernels(settings, ROUTE, ["FL"], routing_db)
        assert np.all(np.isfinite(filters))
    else:
        with pytest.raises(ValueError, match=f"^{ROUTING}$"):
            ls.kernels(settings, ROUTE, ["FL"], routing_db)


@pytest.mark.parametrize("settings, route, labels, routing_db, error", [
    ({"personal": profile(schema=2)}, ROUTE, ["FL"], 0, TypeError),       # render_settings gives None
    ({"personal": profile()}, ROUTE, [], 0, ValueError),
    ({"personal": profile()}, ROUTE, ["FL", "XYZ"], 0, KeyError),
    ({"personal": profile()}, {"device": {}}, ["FL"], 0, KeyError),
    ({"personal": profile()}, {"rate": 32000}, ["FL"], 0, ValueError),
    ({"personal": profile()}, ROUTE, ["FL"], "6", TypeError),
])
def test_kernels_refusals(settings, route, labels, routing_db, error):
    with pytest.raises(error):
        ls.kernels(settings, route, labels, routing_db)


@pytest.mark.parametrize("labels, error, key", [([], ValueError, None), (["XYZ"], KeyError, "XYZ"),
                                                (["FL"], KeyError, "rate")])
def test_kernels_look_up_each_label_before_the_rate(labels, error, key):
    with pytest.raises(error) as caught:
        ls.kernels({"personal": profile()}, {"device": {}}, labels, 0)
    if key is not None:
        assert caught.value.args == (key,)


@pytest.mark.parametrize("module, name, call", [
    (endpoints, "identity", lambda: ls.binding({})),
    (spatial, "DIRECTIONS", lambda: ls.kernels({"personal": profile()}, ROUTE, ["FL"], 0)),
])
def test_a_missing_application_name_is_an_import_error(module, name, call, monkeypatch):
    monkeypatch.delattr(module, name)
    with pytest.raises(ImportError, match=f"^cannot import name '{name}' from '{module.__name__}'"):
        call()


def test_high_source_in_a_small_room(monkeypatch):
    # The ceiling image of a source 75 degrees up in the smallest room lies nearer
    # than the source itself; it arrives with the direct sound.
    monkeypatch.setitem(spatial.DIRECTIONS, "TOP", (0.0, 75.0))
    p = profile(room={"size": 0.0})
    filters, latency, _ = ls.kernels({"personal": p}, ROUTE, ["TOP", "FL"], -3)
    expected = ref.room_ir(ls.hrir, {"id": "D1"}, 0.0, 75.0, 48000, ls.room_values({"size": 0.0}))
    np.testing.assert_allclose(filters[:, 0, :], expected * 10 ** (-3 / 20), rtol=0, atol=1e-13)


@pytest.mark.parametrize("labels", [["FL", "FR"], ["FL", "FR", "FC", "LFE", "SL", "SR"]])
def test_whole_chain_on_the_data_set(labels, fresh):
    candidate = {"id": "H7", "itd": 1.05, "spectral": 0.95}
    p = {"schema": 1, "binding": {"endpoint": "e1"}, "evidence": REFUSED, "candidate": candidate,
         "room": {"size": 0.6, "ambience": 0.3, "warmth": 0.4}, "mode": "music"}
    filters, latency, metadata = ls.kernels({"personal": p}, ROUTE, labels, -4.5)
    room = ls.room_values(p["room"], "music")
    assert filters.shape == (2, len(labels), 7200) and latency == 56
    for c, label in enumerate(labels):
        expected = ref.room_ir(ls.hrir, candidate, *map(float, spatial.DIRECTIONS[label]), 48000, room)
        if label == "LFE":
            expected = expected * 10 ** -0.5
        np.testing.assert_allclose(filters[:, c, :], expected * 10 ** (-4.5 / 20), rtol=0, atol=1e-13)
    # Responses of each channel are distinct; the late directions are shared.
    assert len({filters[:, c, :].tobytes() for c in range(len(labels))}) == len(labels)
    assert metadata["candidate"] == "H7:1.050:0.950" and metadata["room"] == room
    assert ls._room_ir.cache_info().currsize == len(labels)
