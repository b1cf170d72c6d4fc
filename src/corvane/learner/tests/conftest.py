"""Puts the package folder and the test stand-ins of the desktop application's
modules (a separate portion of the corvane namespace package) on the path."""
import pathlib
import sys

HERE = pathlib.Path(__file__).resolve().parent
SRC = HERE.parents[2]
for path in (HERE / "standins", SRC):
    if str(path) not in sys.path:
        sys.path.insert(0, str(path))
