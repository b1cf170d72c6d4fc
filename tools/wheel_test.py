"""Checks the extension modules' wheels, and runs the modules' test suites against each wheel
as an application's interpreter installs it.

    wheel_test.py check WHEEL ...
        each wheel holds the package folder corvane/ alone: the two modules, their stubs,
        py.typed and the data set (stubs and data byte for byte as in the sources), and all
        carry the same metadata
    wheel_test.py linux WHEEL --work DIR [--jobs N]
        a fresh virtual environment in DIR installs WHEEL, with the suites' packages, from
        .venv/wheelhouse without the package index, and runs both modules' suites and their
        type checks (stubtest, mypy --strict) against it
    wheel_test.py windows WHEEL --work DIR --python-tree TREE
        a copy in DIR of the Windows interpreter tree (NumPy, SciPy, pytest) installs WHEEL with
        its own pip under Wine and runs the learner's and the listener-space module's suites
        against it, side by side, with the cases tools/wine-pytest-exclusions.txt leaves out

The suites import the installed modules (CORVANE_INSTALLED=1, the root conftest.py); the
fuzz targets run for 5 s each, as in the float-conversion tree's run.
"""

import argparse
import email.parser
import os
import pathlib
import shutil
import subprocess
import sys
import threading
import zipfile

ROOT = pathlib.Path(__file__).resolve().parents[1]
SOURCES = ROOT / "src" / "corvane"
WHEELHOUSE = ROOT / ".venv" / "wheelhouse"
EXCLUSIONS = ROOT / "tools" / "wine-pytest-exclusions.txt"
MODULES = ("learner", "listener_space")
SUFFIX = {"manylinux": ".cpython-313-x86_64-linux-gnu.so", "win_amd64": ".cp313-win_amd64.pyd"}
# What the suites import beside the modules and their dependencies.
SUITE_PACKAGES = ["pytest", "pytest-xdist", "atheris", "mypy"]
SUITE_ENV = {"CORVANE_INSTALLED": "1", "CORVANE_FUZZ_TEST_SECONDS": "5"}


def expected_contents(platform):
    """corvane/ as a wheel must carry it: {name in the wheel: bytes from the sources, or None
    for a built module}."""
    files = {f"corvane/{m}{SUFFIX[platform]}": None for m in MODULES}
    files |= {f"corvane/{m}.pyi": (SOURCES / m / f"{m}.pyi").read_bytes() for m in MODULES}
    files["corvane/py.typed"] = (SOURCES / "py.typed").read_bytes()
    data = SOURCES / "assets" / "spatial" / "personal"
    files |= {f"corvane/assets/spatial/personal/{p.name}": p.read_bytes() for p in data.iterdir()}
    return files


def check(wheels):
    faults, metadata = [], {}
    for wheel in map(pathlib.Path, wheels):
        platform = next((p for p in SUFFIX if p in wheel.name), None)
        if platform is None or "-cp313-cp313-" not in wheel.name:
            faults.append(f"{wheel.name}: not a cp313 wheel for Linux or Windows x86-64")
            continue
        with zipfile.ZipFile(wheel) as z:
            names = [n for n in z.namelist() if not n.endswith("/")]
            info = {n for n in names if n.split("/")[0].endswith(".dist-info")}
            if {n.split("/")[1] for n in info} != {"METADATA", "WHEEL", "RECORD"}:
                faults.append(f"{wheel.name}: metadata files {sorted(info)}")
            expected = expected_contents(platform)
            carried = set(names) - info
            for name in sorted(carried ^ expected.keys()):
                faults.append(f"{wheel.name}: {'carries' if name in carried else 'lacks'} {name}")
            for name in sorted(carried & expected.keys()):
                if expected[name] is not None and z.read(name) != expected[name]:
                    faults.append(f"{wheel.name}: {name} differs from the sources")
            tags = [v for k, v in email.parser.Parser().parsestr(
                z.read(next(n for n in info if n.endswith("/WHEEL"))).decode()).items() if k == "Tag"]
            if not tags or any(t.rsplit("-", 1)[1] not in wheel.name for t in tags):
                faults.append(f"{wheel.name}: tags {tags} are not its name's")
            metadata[wheel.name] = z.read(next(n for n in info if n.endswith("/METADATA")))
    if len(set(metadata.values())) > 1:
        faults.append(f"the wheels' metadata differ: {', '.join(metadata)}")
    for fault in faults:
        print(f"wheel_test: {fault}", file=sys.stderr)
    if not faults:
        print(f"wheel_test: {len(metadata)} wheels hold corvane/ alone, with the same metadata")
    return 1 if faults else 0


def run(command, **kwargs):
    print("wheel_test:", " ".join(map(str, command)), flush=True)
    return subprocess.run(list(map(str, command)), **kwargs).returncode


def linux(wheel, work, jobs):
    venv = work / "venv"
    shutil.rmtree(venv, ignore_errors=True)
    subprocess.run([sys.executable, "-m", "venv", venv], check=True)
    python = venv / "bin" / "python"
    if run([python, "-m", "pip", "install", "-q", "--no-index", "--find-links", WHEELHOUSE,
            wheel, *SUITE_PACKAGES]) or run([python, "-m", "pip", "check"]):
        return 1
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "MYPYPATH", "VIRTUAL_ENV")}
    env |= SUITE_ENV | {"CORVANE_BUILD_DIR": str(work)}  # its fuzz artifacts
    # The type checks' conftest comes last: test_module_types imports it by its name.
    suites = [f"src/corvane/{m}" for m in MODULES] + ["src/corvane/tests"]
    return run([python, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-n", jobs, *suites],
               cwd=ROOT, env=env)


def windows(wheel, work, python_tree):
    sys.path.insert(0, str(ROOT / "testsupport" / "wine_python"))
    import wine_python

    tree = work / "cpython"
    shutil.rmtree(tree, ignore_errors=True)
    work.mkdir(parents=True, exist_ok=True)
    # A copy of the interpreter tree: linked files, which nothing here writes in place
    if subprocess.run(["cp", "-al", python_tree, tree]).returncode:
        shutil.rmtree(tree, ignore_errors=True)
        shutil.copytree(python_tree, tree, symlinks=True)
    dll = work / "wine_complex.dll"
    subprocess.run(["x86_64-w64-mingw32-gcc-posix", "-std=c11", "-O2", "-Wall", "-Wextra", "-Werror",
                    "-shared", "-static", "-o", dll, ROOT / "testsupport/wine_python/wine_complex.c"],
                   check=True)
    prefix, python = work / "wine-prefix", str(tree / "python.exe")
    code, output = wine_python.run(python, ["-m", "pip", "install", "-q", "--no-index",
                                            "--disable-pip-version-check", "--no-warn-script-location",
                                            wine_python.windows_path(wheel)],
                                   prefix, dll=str(dll), timeout=600)
    sys.stdout.buffer.write(output)
    if code != 0:
        print(f"wheel_test: pip under Wine failed to install {wheel.name} ({code})", file=sys.stderr)
        return 1
    print(f"wheel_test: {wheel.name} installed by the Windows interpreter's pip", flush=True)
    env = SUITE_ENV | {"PYTHONPYCACHEPREFIX": wine_python.windows_path(work / "pycache")}
    results = {}

    def suite(module):
        args = ["-m", "pytest", "-q", "-p", "no:cacheprovider", f"src/corvane/{module}",
                *wine_python.deselections(EXCLUSIONS)]
        results[module] = wine_python.run(python, args, prefix, dll=str(dll), extra_env=env,
                                          timeout=1500, cwd=ROOT)

    threads = [threading.Thread(target=suite, args=(m,)) for m in MODULES]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    failed = 0
    for module in MODULES:
        code, output = results[module]
        print(f"wheel_test: {module}'s suite under Wine from {wheel.name}:", flush=True)
        sys.stdout.buffer.write(output)
        sys.stdout.flush()
        if code != 0:
            print(f"wheel_test: {module}'s suite failed ({'time-out' if code is None else code})",
                  file=sys.stderr)
            failed = 1
    return failed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["check", "linux", "windows"])
    parser.add_argument("wheels", nargs="+", type=pathlib.Path)
    parser.add_argument("--work", type=pathlib.Path)
    parser.add_argument("--jobs", default="2")
    parser.add_argument("--python-tree", type=pathlib.Path)
    args = parser.parse_args()
    if args.mode == "check":
        return check(args.wheels)
    if len(args.wheels) != 1 or not args.work:
        parser.error(f"{args.mode} takes one wheel and --work")
    wheel, work = args.wheels[0].resolve(), args.work.resolve()
    if args.mode == "linux":
        return linux(wheel, work, args.jobs)
    if not args.python_tree:
        parser.error("windows takes --python-tree")
    return windows(wheel, work, args.python_tree.resolve())


if __name__ == "__main__":
    sys.exit(main())
