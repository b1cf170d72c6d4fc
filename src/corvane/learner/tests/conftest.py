"""Puts the test stand-ins of the desktop application's modules (a separate
portion of the corvane namespace package) on the path; the extension modules
come from the build tree (the root conftest.py)."""
import pathlib
import sys

STANDINS = str(pathlib.Path(__file__).resolve().parent / "standins")
if STANDINS not in sys.path:
    sys.path.insert(0, STANDINS)
