"""Paths shared by the listener-space tests: the sources with the committed data
set, and the folder from which the built corvane package was imported."""
import pathlib

import corvane.listener_space

HERE = pathlib.Path(__file__).resolve().parent
SRC = HERE.parents[2]
DATA = SRC / "corvane" / "assets" / "spatial" / "personal"
PACKAGES = pathlib.Path(corvane.listener_space.__file__).resolve().parents[1]
