"""Running an Atheris fuzz target of the extension modules.

A target script builds its seeds with the modules' own writers and calls run(): the
seeds go into a fresh folder that is handed to libFuzzer as one more corpus folder
(after any given, so that new inputs go to the caller's folder); nothing is added when
the inputs named are files, which are then replayed one by one. The extension modules
are imported from the build tree (CORVANE_BUILD_DIR, else <repo>/build), or with
CORVANE_INSTALLED=1 from the interpreter's own site-packages, as the tests import them."""
import atexit
import os
import pathlib
import shutil
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[1]
BUILD = pathlib.Path(os.environ.get("CORVANE_BUILD_DIR") or ROOT / "build").resolve()
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
if os.environ.get("CORVANE_INSTALLED") != "1":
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


# Values a JSON mutation puts in place of a node: each kind of JSON value, edge numbers,
# file names that leave their folder, strings UTF-8 cannot carry.
_VALUES = [None, True, False, 0, -1, 1, 2, 3, 4, 33, 2 ** 31, 2 ** 64, 10 ** 30, -0.0, 0.5, 1.0, 4.51,
           float("nan"), float("inf"), "", "x", "dark", "../x", "/x", "a/../b", "\udc80", "\ud800",
           "\x00", [], {}, [[]], {"": None}]


def json_mutator(data, max_size, seed):
    """A mutation of a JSON document: one node replaced (by a value of another kind or a
    copy of another node), removed or repeated; bytes that are no JSON, and one
    mutation in five, go to libFuzzer's own mutator instead."""
    import atheris
    import json
    import random

    rng = random.Random(seed)
    try:
        doc = json.loads(data)
    except Exception:
        return atheris.Mutate(data, max_size)
    if rng.random() < 0.2 or not isinstance(doc, (dict, list)):
        return atheris.Mutate(data, max_size)
    slots = []  # (container, key) of every node, breadth first, at most 5000
    queue = [doc]
    while queue and len(slots) < 5000:
        node = queue.pop(0)
        keys = list(node) if isinstance(node, dict) else range(len(node))
        for k in keys:
            slots.append((node, k))
            if isinstance(node[k], (dict, list)):
                queue.append(node[k])
    if not slots:
        return atheris.Mutate(data, max_size)
    parent, key = rng.choice(slots)
    action = rng.randrange(4)
    if action == 0:
        parent[key] = rng.choice(_VALUES)
    elif action == 1:
        other, other_key = rng.choice(slots)
        parent[key] = json.loads(json.dumps(other[other_key]))
    elif action == 2:
        del parent[key]
    elif isinstance(parent, list):
        parent.insert(key, json.loads(json.dumps(parent[key])))
    else:
        parent[key + "_"] = parent[key]
    out = json.dumps(doc).encode()
    return out if len(out) <= max_size else atheris.Mutate(data, max_size)


def run(test_one_input, seeds, stem, custom_mutator=None):
    import atheris

    args = list(sys.argv)
    if not any(not a.startswith("-") and os.path.isfile(a) for a in args[1:]):
        folder = scratch(stem + "_seeds")
        for n, seed in enumerate(seeds):
            (folder / f"seed{n}").write_bytes(seed)
        args.append(str(folder))
    atheris.Setup(args, test_one_input, custom_mutator=custom_mutator)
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
