"""The modules' type information and help: the stubs against the built modules
(mypy's stubtest, and every parameter list against the module's own signature
line), a typed caller under mypy --strict, and help for every public callable."""
import ast
import functools
import inspect
import os
import pathlib
import pydoc
import re
import subprocess
import sys

import pytest

import corvane.learner as learner
import corvane.listener_space as listener_space
from conftest import STANDINS

HERE = pathlib.Path(__file__).resolve().parent
PACKAGE = pathlib.Path(learner.__file__).resolve().parent
MODULES = (learner, listener_space)


def run(args, cwd, check=True):
    """A Python tool with the built package and the stand-ins on its path."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(PACKAGE.parent), *STANDINS]))
    env.pop("MYPYPATH", None)
    done = subprocess.run([sys.executable, *args], cwd=cwd, env=env, capture_output=True,
                          text=True, timeout=600)
    assert done.returncode == 0 or not check, done.stdout + done.stderr
    return done.stdout


def test_package_carries_its_type_information():
    assert {"learner.pyi", "listener_space.pyi", "py.typed"} <= {p.name for p in PACKAGE.iterdir()}


def test_stubtest_accepts_the_stubs(tmp_path):
    run(["-m", "mypy.stubtest", "corvane.learner", "corvane.listener_space",
         "--allowlist", str(HERE / "stubtest-allowlist.txt")], tmp_path)
    run(["-m", "mypy", "--strict", "-p", "corvane.learner", "-p", "corvane.listener_space"],
        tmp_path)


def test_typed_client_checks_strictly_and_runs(tmp_path):
    client = str(HERE / "typed_client.py")
    assert "Success" in run(["-m", "mypy", "--strict", client], tmp_path)
    assert "typed client:" in run([client], tmp_path)


MISTAKES = """\
import corvane.learner as learner
import corvane.listener_space as ls
state = learner.new_state()
learner.answer(state, "winer")
learner.question(state)
state["phse"]
learner.progress(state)["passnumber"]
learner.advance(state) == "next_song"
learner.candidate([{"frequency": 100.0, "gain": 1.0, "q": 1.0}])["bands"][0]["gian"]
ls.hrir({"id": "D1"}, "30", 0.0)
ls.room_values(mode="hall")
ls.kernels({}, {"rate": 48000}, ["FL"], 0.0)[2]["dataset"]
ls.stimulus(1).shape + "s"
"""


def test_typed_client_mistakes_are_found(tmp_path):
    """Each line after the first three misuses a name, a key, a literal or a type."""
    (tmp_path / "mistakes.py").write_text(MISTAKES)
    out = run(["-m", "mypy", "--strict", "--no-error-summary", "mistakes.py"], tmp_path,
              check=False)
    found = {int(line.split(":")[1]) for line in out.splitlines() if ": error:" in line}
    assert found == set(range(4, len(MISTAKES.splitlines()) + 1)), out


def split_parameters(text):
    """The parameters of a signature line, split at the commas outside brackets."""
    parts, depth, start = [], 0, 0
    for i, c in enumerate(text):
        depth += c in "[(" and 1 or c in "])" and -1 or 0
        if c == "," and depth == 0:
            parts.append(text[start:i].strip())
            start = i + 1
    return [p for p in parts + [text[start:].strip()] if p]


def runtime_parameters(function):
    """(name, default) of each parameter on pybind11's signature line; no default: ..."""
    line = inspect.getdoc(function).splitlines()[0]
    inner = re.fullmatch(r"\w+\((.*)\) -> .+", line).group(1)
    found = []
    for part in split_parameters(inner):
        name, _, default = part.partition(" = ")
        found.append((name.partition(":")[0], ast.literal_eval(default) if default else ...))
    return [p for p in found if p[0] != "self"]


def stub_parameters(node):
    args = node.args.posonlyargs + node.args.args
    defaults = [...] * (len(args) - len(node.args.defaults)) + [
        ast.literal_eval(d) for d in node.args.defaults]
    return [(a.arg, d) for a, d in zip(args, defaults) if a.arg != "self"]


def stub_signatures(module):
    """(runtime object, stub function) of each function of a module's stub: module functions,
    class methods, and the __call__ of each dispatcher's protocol."""
    tree = ast.parse((PACKAGE / f"{module.__name__.rpartition('.')[2]}.pyi").read_text())
    classes = {n.name: n for n in tree.body if isinstance(n, ast.ClassDef)}
    methods = lambda c: [n for n in c.body if isinstance(n, ast.FunctionDef)]
    for node in tree.body:
        if isinstance(node, ast.FunctionDef) and hasattr(module, node.name):
            yield getattr(module, node.name), node
        elif isinstance(node, ast.ClassDef) and hasattr(module, node.name):
            for method in methods(node):
                if method.name in ("__init__", "__call__"):
                    yield getattr(getattr(module, node.name), method.name), method
        elif isinstance(node, ast.AnnAssign) and isinstance(node.annotation, ast.Name):
            protocol = classes.get(node.annotation.id)
            bases = [b.id for b in protocol.bases if isinstance(b, ast.Name)] if protocol else []
            if "_Dispatcher" in bases:
                call, = [m for m in methods(protocol) if m.name == "__call__"]
                yield getattr(module, node.target.id), call


@pytest.mark.parametrize("module", MODULES, ids=lambda m: m.__name__)
def test_stub_parameters_are_the_modules_own(module):
    compared = set()
    for function, node in stub_signatures(module):
        assert stub_parameters(node) == runtime_parameters(function), node.name
        compared.add(id(function))
    cached = functools._lru_cache_wrapper  # typed as the cache objects they are
    expected = {id(f) for name, _, f in PUBLIC if name.startswith(module.__name__ + ".")
                and not inspect.isclass(f) and not isinstance(f, cached)}
    assert compared == expected


def public_callables():
    for module in MODULES:
        for name, value in vars(module).items():
            if name.startswith(("__", "_legacy_")) or not callable(value):
                continue
            if getattr(value, "__module__", None) != module.__name__:
                continue  # an import (deepcopy, lru_cache, Band, ...)
            if not inspect.isclass(value) and value.__doc__ is type(value).__doc__:
                continue  # an instance (FEATURES), documented by its class
            yield f"{module.__name__}.{name}", name, value
            if inspect.isclass(value):
                for member in ("__init__", "__call__"):
                    if member in vars(value):
                        yield f"{module.__name__}.{name}.{member}", member, getattr(value, member)


PUBLIC = list(public_callables())


@pytest.mark.parametrize("short, function", [p[1:] for p in PUBLIC], ids=[p[0] for p in PUBLIC])
def test_help_shows_signature_and_purpose(short, function):
    doc = inspect.getdoc(function)
    assert doc, "no docstring"
    lines = [line for line in doc.splitlines() if line.strip()]
    if inspect.isclass(function):
        assert lines and not lines[0].startswith(short + "(")
        return
    assert re.fullmatch(re.escape(short) + r"\(.*\) -> .+", lines[0]), lines[0]
    assert len(lines) >= 2 and not lines[1].startswith(short + "("), "no line on what it does"
    shown = pydoc.render_doc(function, renderer=pydoc.plaintext)
    assert lines[0] in shown and lines[1] in shown


def test_every_module_callable_is_covered():
    named = {p[0] for p in PUBLIC}
    assert {"corvane.learner.fit", "corvane.learner._curve", "corvane.learner.Features.__call__",
            "corvane.listener_space.measured", "corvane.listener_space.kernels"} <= named
    assert not any(".deepcopy" in n or ".Band" in n for n in named)
