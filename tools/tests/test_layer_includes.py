import os
import shutil
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
import layer_includes  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


def tree(tmp_path, files, readme=None):
    """A source root with the given files and, unless told otherwise, the README's table."""
    for path, text in files.items():
        full = tmp_path / path
        full.parent.mkdir(parents=True, exist_ok=True)
        full.write_text(text)
    if readme is None:
        readme = layer_includes.README_START + layer_includes.table() + layer_includes.README_END
    (tmp_path / "README.md").write_text("# Layout\n\n" + readme)
    return str(tmp_path)


def faults(root):
    found, _ = layer_includes.check(root)
    return found + layer_includes.readme_faults(root)


def test_the_tree_obeys_its_layers():
    assert faults(ROOT) == []


@pytest.mark.parametrize("path, include, fault", [
    # product code reaches up a layer
    ("engine/a.cpp", "host/h.h", "engine (product) includes \"host/h.h\" of host (product)"),
    # product code reaches into test code of a layer it uses
    ("host/a.cpp", "engine/tests/t.h", "host (product) includes \"engine/tests/t.h\""),
    # a fuzz target of the engine reaches up a layer
    ("engine/fuzz/f.cpp", "host/h.h", "engine (test) includes \"host/h.h\" of host (product)"),
    # a target's own file from outside the layer's choosing headers
    ("engine/a.cpp", "platform/windows/linux/k.h", "of the linux target"),
    ("host/a.cpp", "host/missing.h", "names no file of the tree"),
])
def test_a_crossing_include_is_named(tmp_path, path, include, fault):
    root = tree(tmp_path, {
        path: f'#include "{include}"\n',
        "host/h.h": "", "engine/tests/t.h": "", "platform/windows/linux/k.h": "",
    })
    found = faults(root)
    assert len(found) == 1 and fault in found[0], found


@pytest.mark.parametrize("path, include", [
    ("host/a.cpp", "engine/e.h"),             # a layer above
    ("host/tests/t.cpp", "engine/tests/t.h"),  # test code of a layer it uses
    ("host/fuzz/f.cpp", "graphkit/g.h"),      # test code over the graphs
    ("engine/tools/g.cpp", "graphkit/g.h"),   # a tool over the graphs
    ("host/a.cpp", "h.h"),                    # beside the including file
])
def test_an_allowed_include_passes(tmp_path, path, include):
    root = tree(tmp_path, {path: f'#include "{include}"\n', "engine/e.h": "",
                           "engine/tests/t.h": "", "graphkit/g.h": "", "host/h.h": ""})
    assert faults(root) == []


def test_the_readme_must_hold_the_table_as_printed(tmp_path):
    stale = layer_includes.table().replace("`host/`", "`host_old/`")
    root = tree(tmp_path, {}, layer_includes.README_START + stale + layer_includes.README_END)
    assert faults(root) == ["README.md: the table of layers is not the one "
                            "tools/layer_includes.py --table prints"]
    root = tree(tmp_path, {}, "no table\n")
    assert faults(root) == ["README.md: no table of layers between its markers"]


def test_every_layer_has_a_line_in_the_table():
    assert list(layer_includes.USES) == list(layer_includes.WHAT)
    for layer in layer_includes.USES:
        assert f"| `{layer}/` |" in layer_includes.table()
