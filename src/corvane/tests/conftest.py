"""Puts both modules' test stand-ins of the desktop application's modules on the
path, so that both extension modules import here."""
import pathlib
import sys

CORVANE = pathlib.Path(__file__).resolve().parent.parent
STANDINS = [str(CORVANE / module / "tests" / "standins")
            for module in ("learner", "listener_space")]
for path in STANDINS:
    if path not in sys.path:
        sys.path.insert(0, path)
