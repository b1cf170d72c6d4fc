"""Running an Atheris fuzz target of the extension modules.

A target script builds its seeds with the modules' own writers and calls run(): the
seeds go into a fresh folder that is handed to libFuzzer as one more corpus folder
(after any given, so that new inputs go to the caller's folder); nothing is added when
the inputs named are files, which are then replayed one by one. The extension modules
are imported from the build tree (CORVANE_BUILD_DIR, else <repo>/build), as the tests
import them."""
import atexit
import os
import pathlib
import shutil
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[1]
BUILD = pathlib.Path(os.environ.get("CORVANE_BUILD_DIR") or ROOT / "build").resolve()
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
sys.path.insert(0, str(BUILD / "python"))


def scratch(stem):
    """A fresh folder, removed at exit."""
    folder = pathlib.Path(tempfile.mkdtemp(prefix=stem + "_"))
    atexit.register(shutil.rmtree, folder, True)
    return folder


class Broken(AssertionError):
    """A promise of the reader that an input broke."""


def expect(holds, what):
    if not holds:
        raise Broken(what)


def run(test_one_input, seeds, stem):
    import atheris

    args = list(sys.argv)
    if not any(not a.startswith("-") and os.path.isfile(a) for a in args[1:]):
        folder = scratch(stem + "_seeds")
        for n, seed in enumerate(seeds):
            (folder / f"seed{n}").write_bytes(seed)
        args.append(str(folder))
    atheris.Setup(args, test_one_input)
    atheris.Fuzz()


# ---- the bounded runs and the replays of the tests ----

TEST_SECONDS = int(os.environ.get("CORVANE_FUZZ_TEST_SECONDS", "20"))
LIMITS = ["-timeout=10", "-rss_limit_mb=2048"]


def bounded_run(script, max_len, name):
    """Fuzzes `script` for TEST_SECONDS from its seeds; a crash lands in
    <build>/fuzz-artifacts/<name>/. The completed process."""
    import subprocess

    artifacts = BUILD / "fuzz-artifacts" / name
    artifacts.mkdir(parents=True, exist_ok=True)
    return subprocess.run([sys.executable, str(script), f"-max_total_time={TEST_SECONDS}",
                           f"-max_len={max_len}", f"-artifact_prefix={artifacts}/", *LIMITS],
                          capture_output=True, text=True, timeout=TEST_SECONDS + 300)


def replay(script, cases):
    """Runs `script` once over each regression case."""
    import subprocess

    return subprocess.run([sys.executable, str(script), *LIMITS, *map(str, cases)],
                          capture_output=True, text=True, timeout=600)


def regression_cases(folder):
    return sorted(p for p in pathlib.Path(folder).glob("*") if p.is_file() and p.name != "README.md")
