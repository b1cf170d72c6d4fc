"""Module surface and import rules, each in a fresh interpreter process."""
import json
import shutil
import subprocess
import sys
import textwrap

import pytest

import corvane.listener_space as ls
from listener_support import DATA, PACKAGES


def run(code, path):
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          env={"PYTHONPATH": str(path), "PATH": "/usr/bin:/bin"}, timeout=120)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


def test_namespace_holds_constants_then_functions_in_order():
    names = [n for n in vars(ls) if not n.startswith("__")]
    assert names == ["ENGINE", "ASSETS", "MODES", "DEFAULT_ROOM", "vector", "direction", "manifest",
                     "measured", "validate_candidate", "candidate_key", "room_values", "_hrir", "hrir",
                     "_room_ir", "source_ir", "binding", "compatible", "fit_enabled", "render_settings",
                     "kernels", "stimulus", "render_probe"]
    assert ls.ENGINE == "listener-space-1"
    assert ls.MODES == ("main", "focus", "music", "cinema")
    assert list(ls.DEFAULT_ROOM.items()) == [("size", 0.45), ("ambience", 0.22), ("warmth", 0.5)]
    assert ls.ASSETS == PACKAGES / "corvane" / "assets" / "spatial" / "personal"
    # the committed data set: the build tree links to it, a wheel carries a copy
    assert {p.name: p.read_bytes() for p in ls.ASSETS.iterdir()} == {
        p.name: p.read_bytes() for p in DATA.iterdir()}
    assert [getattr(ls, n).cache_info().maxsize
            for n in ("manifest", "measured", "_hrir", "_room_ir")] == [1, 24, 512, 96]


def test_second_initialisation_and_second_interpreter_are_refused():
    result = run("""
        import json, sys, importlib, _interpreters
        import corvane.listener_space as first
        importlib.reload(first)                      # same module object: allowed
        del sys.modules["corvane.listener_space"]
        try:
            import corvane.listener_space
            again = None
        except RuntimeError as e:
            again = str(e)
        found = {}
        for config in ("isolated", "legacy"):
            sub = _interpreters.create(config)
            info = _interpreters.exec(sub, "import corvane.listener_space")
            found[config] = [info.type.__name__, info.msg]
        print(json.dumps({"again": again, "sub": found}))
    """, PACKAGES)
    assert result["again"] == ("Module 'listener_space' has already been imported. "
                               "Re-initialisation is not supported.")
    message = "Interpreter change detected - this module can only be loaded into one interpreter per process."
    assert result["sub"] == {"isolated": ["ImportError", message], "legacy": ["ImportError", message]}


def test_data_set_is_found_beside_the_module_and_read_on_first_use(tmp_path):
    package = tmp_path / "corvane"
    package.mkdir()
    shutil.copy2(ls.__file__, package)
    result = run(f"""
        import json, shutil, pathlib
        import corvane.listener_space as ls
        out = {{"assets": str(ls.ASSETS)}}
        try:
            ls.manifest()
        except FileNotFoundError:
            out["missing"] = True
        shutil.copytree({str(DATA)!r}, ls.ASSETS)
        out["after_restore"] = len(ls.manifest()["subjects"])   # the failure was not cached
        (ls.ASSETS / "manifest.json").unlink()
        out["same"] = ls.manifest() is ls.manifest()            # cached for the process
        out["subject"] = ls.hrir({{"id": "H5"}}, 10, 0).shape[1]
        print(json.dumps(out))
    """, tmp_path)
    assert result == {"assets": str(package / "assets" / "spatial" / "personal"), "missing": True,
                      "after_restore": 20, "same": True, "subject": 368}


PROFILE = {"schema": 1, "reuse_scope": "all_headphone_outputs", "candidate": {"id": "D1"}}


def test_arguments_by_keyword_under_their_names():
    calls = [
        (ls.vector, {"azimuth": 0, "elevation": 0}),
        (ls.direction, {"point": [1, 0, 0]}),
        (ls.measured, {"subject": "D1"}),
        (ls.validate_candidate, {"c": {"id": "D1"}}),
        (ls.candidate_key, {"c": {"id": "D1"}}),
        (ls._hrir, {"subject": "D1", "itd": 1.0, "spectral": 1.0, "azimuth": 0.0, "elevation": 0.0,
                    "rate": 48000}),
        (ls.hrir, {"candidate": {"id": "D1"}, "azimuth": 0, "elevation": 0, "rate": 44100}),
        (ls.room_values, {"room": None, "mode": "focus"}),
        (ls._room_ir, {"candidate_json": '{"id": "D1"}', "azimuth": 0.0, "elevation": 0.0, "rate": 48000,
                       "room_json": '{"ambience": 0.2, "size": 0.4, "warmth": 0.5}'}),
        (ls.source_ir, {"candidate": {"id": "D1"}, "azimuth": 0, "elevation": 0, "rate": 48000, "room": None}),
        (ls.binding, {"route": {}, "headphones": "a", "wear": "b"}),
        (ls.compatible, {"personal": None, "route": {}}),
        (ls.fit_enabled, {"personal": None}),
        (ls.render_settings, {"settings": {}, "route": {}}),
        (ls.kernels, {"settings": {"personal": PROFILE}, "route": {"rate": 48000}, "labels": ["FL"],
                      "routing_db": 0}),
        (ls.stimulus, {"seed": 1, "rate": 48000, "duration": 0.1}),
        (ls.render_probe, {"candidate": {"id": "D1"}, "target": (0, 0), "seed": 2, "rate": 48000,
                           "room": None}),
    ]
    for function, kwargs in calls:
        function(**kwargs)
        with pytest.raises(TypeError):
            function(**kwargs, extra=1)
    with pytest.raises(TypeError):
        ls.manifest(1)


def test_package_and_data_set_under_a_folder_named_in_other_letters(tmp_path):
    """As under a Windows user's folder (C:\\Users\\Zoë\\AppData\\...): the module finds and
    reads its data set beside it when the folders' names are not ASCII."""
    folder = tmp_path / "Zoë Ålborg" / "AppData" / "Ünïcode データ"
    package = folder / "corvane"
    package.mkdir(parents=True)
    shutil.copy2(ls.__file__, package)
    shutil.copytree(DATA, package / "assets" / "spatial" / "personal")
    result = run("""
        import json
        import corvane.listener_space as ls
        logs = ls.measured("D2")[0]
        print(json.dumps({"assets": str(ls.ASSETS), "logs": list(logs.shape),
                          "hrir": ls.hrir({"id": "H5"}, 10, 0).tolist()}))
    """, folder)
    assert result["assets"] == str(package / "assets" / "spatial" / "personal")
    assert result["logs"] == list(ls.measured("D2")[0].shape)
    assert result["hrir"] == ls.hrir({"id": "H5"}, 10, 0).tolist()
