"""Puts the test stand-ins of the desktop application's modules (a separate
portion of the corvane namespace package) on the path; the extension modules
come from the build tree (the root conftest.py)."""
import pathlib
import sys

HERE = pathlib.Path(__file__).resolve().parent
for path in (HERE / "standins",):
    if str(path) not in sys.path:
        sys.path.insert(0, str(path))
