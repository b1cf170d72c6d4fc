"""Puts the test stand-ins of the desktop application's modules (a separate
portion of the corvane namespace package) on the path, and gives tests a clean
view of the module's caches. The extension modules come from the build tree
(the root conftest.py)."""
import pathlib
import shutil
import sys

import pytest

HERE = pathlib.Path(__file__).resolve().parent
for path in (HERE, HERE / "standins"):
    if str(path) not in sys.path:
        sys.path.insert(0, str(path))

import corvane.listener_space as ls  # noqa: E402
from listener_support import DATA  # noqa: E402


def clear_caches():
    for name in ("manifest", "measured", "_hrir", "_room_ir"):
        getattr(ls, name).cache_clear()


@pytest.fixture
def fresh(monkeypatch):
    """The module with empty caches; whatever the test rebinds is restored and
    the caches are emptied again afterwards."""
    clear_caches()
    yield ls
    monkeypatch.undo()
    clear_caches()


@pytest.fixture
def data_copy(tmp_path, fresh, monkeypatch):
    """A writable copy of the data set that ASSETS points to."""
    folder = tmp_path / "assets" / "spatial" / "personal"
    shutil.copytree(DATA, folder)
    monkeypatch.setattr(ls, "ASSETS", folder)
    return folder
