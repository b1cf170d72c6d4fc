"""Test set-up for the whole tree: the extension modules are imported from a
build tree, never from the sources, and NumPy's BLAS runs on one thread.

The build tree is <repo>/build unless CORVANE_BUILD_DIR names another one; its
python/ folder holds the corvane package as the build writes it. With
CORVANE_INSTALLED=1 they are imported from the running interpreter's own
site-packages instead, as a wheel installs them."""
import importlib.util
import os
import pathlib
import sys
import sysconfig

# Before anything imports NumPy: a pool of BLAS threads only slows the small
# matrix work of these tests.
os.environ["OPENBLAS_NUM_THREADS"] = "1"

ROOT = pathlib.Path(__file__).resolve().parent
if os.environ.get("CORVANE_INSTALLED") == "1":
    PACKAGES = pathlib.Path(sysconfig.get_path("platlib")).resolve()
else:
    BUILD = pathlib.Path(os.environ.get("CORVANE_BUILD_DIR") or ROOT / "build").resolve()
    PACKAGES = BUILD / "python"
    sys.path.insert(0, str(PACKAGES))
sys.path.insert(1, str(ROOT / "testsupport"))  # shared Python test helpers
for name in ("corvane.learner", "corvane.listener_space"):
    try:
        found = importlib.util.find_spec(name)
    except ModuleNotFoundError:
        found = None
    origin = pathlib.Path(found.origin).resolve() if found and found.origin else None
    if origin is None or origin.parent != PACKAGES / "corvane":
        raise RuntimeError(f"{name} is not in {PACKAGES / 'corvane'} (found: {origin}); build the "
                           f"tree first, name it with CORVANE_BUILD_DIR, or install the wheel")


def pytest_runtest_logreport(report):
    """A skipped test, with its reason, into the skip log that make test's stage table lists
    (CORVANE_SKIP_LOG: one "test<TAB>reason" line each). Under pytest-xdist the workers'
    reports reach the controlling process, which alone writes them."""
    log = os.environ.get("CORVANE_SKIP_LOG")
    if not log or not report.skipped or hasattr(report, "wasxfail"):
        return
    if os.environ.get("PYTEST_XDIST_WORKER"):
        return
    reason = report.longrepr[2] if isinstance(report.longrepr, tuple) else str(report.longrepr)
    reason = reason.removeprefix("Skipped: ")
    tree = "installed" if os.environ.get("CORVANE_INSTALLED") == "1" else BUILD.name
    with open(log, "a", encoding="utf-8") as f:
        f.write(f"{report.nodeid} ({tree})\t{reason}\n")
