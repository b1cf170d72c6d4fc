"""Paths shared by the listener-space tests."""
import pathlib

HERE = pathlib.Path(__file__).resolve().parent
SRC = HERE.parents[2]
DATA = SRC / "corvane" / "assets" / "spatial" / "personal"
