"""Checks that no source file includes a header of a layer its layer must not use.

Each folder is one layer and uses only layers listed before it. USES below is that
rule, narrowed to what each layer's libraries link; the README's table of layers is
made from it (--table) and must stand there as made. Within a
layer, files under tests/, testing/, bench/ or fuzz/ are test code, files under
tools/ are tools, and the rest is product code:

- product code includes product headers of its own layer and of USES;
- tools include those and graphkit;
- test code includes product and test headers of its own layer, of USES and of
  TEST_USES, and graphkit and testsupport (testsupport is test code throughout).

Every `#include "..."` of every C and C++ file in the tree is resolved the way
the compiler resolves it (the including file's folder, then the folders above
it up to the source root) and must name a file of the tree.

The platform layer has a folder per target (TARGETS): its files are included by
the layer's own headers that choose the target, by files of the same target
folder, and by layers that are built for that target only (TARGET_ONLY);
everything else includes the choosing headers.

    layer_includes.py SOURCE_ROOT    checks the includes and the README's table
    layer_includes.py --table        prints the table of layers for the README
"""

import os
import re
import sys

# Layer folders, each with the layers its product code may include, and why.
USES = {
    "platform/windows": [],
    # corvane_sim_*: over the kernel and COM libraries.
    "platform/sim": ["platform/windows"],
    "platform/vst2": [],
    # The platform-free core.
    "engine": [],
    # corvane_live: the engine core over the kernel services.
    "engine/live": ["engine", "platform/windows"],
    # corvane_period_hold: kernel and COM, and the simulated endpoints it opens.
    "period_hold": ["platform/windows", "platform/sim"],
    # corvane_host_core, corvane_host_run: the live runtime over the endpoints.
    "host": ["platform/windows", "platform/sim", "engine", "engine/live", "period_hold"],
    # CorvaneGraph: the engine core and PeriodHold (whose header is the kernel's);
    # never the simulator itself.
    "graph_library": ["engine", "period_hold", "platform/windows"],
    # CorvaneGraphN: the engine core and the live runtime over the kernel.
    "graph_plugin": ["platform/vst2", "engine", "engine/live", "platform/windows"],
    # CorvaneVolume: the leveller alone.
    "volume_plugin": ["platform/vst2", "engine"],
    # The extension modules and their native cores; the vector loops pick their level by
    # the engine's processor check (simd_level).
    "src/corvane": ["engine"],
    "launcher/opening": [],
    # The rules both launchers share, header only; the tests' child processes read a
    # child's end by them too.
    "launcher/common": [],
    "launcher": ["launcher/opening", "launcher/common"],
    # Description writer; loaded_engine.h loads into the engine core.
    "graphkit": ["engine"],
    # Fixtures over everything a test may link.
    "testsupport": ["platform/windows", "platform/sim", "platform/vst2", "engine", "engine/live",
                    "period_hold", "host", "launcher/common", "graphkit"],
}

# What each layer folder holds, a line each, for the README's table.
WHAT = {
    "platform/windows": "the Windows interfaces as the code names them: the real API on Windows "
                        "(`win32/`), the stand-in over Linux elsewhere (`linux/`)",
    "platform/sim": "the simulator: simulated time and the simulated endpoint system",
    "platform/vst2": "the VST 2 interface definitions and the plug-in build",
    "engine": "the platform-free audio graph engine core (subsystem 1)",
    "engine/live": "the live runtime: graph swaps in a running stream, its control thread "
                   "and files",
    "period_hold": "`PeriodHold`: an endpoint held at its minimum period (subsystem 2), "
                   "for the host and the graph library's period exports",
    "host": "the audio host `CorvaneHost` (subsystem 2)",
    "graph_library": "the graph library `CorvaneGraph` (subsystem 3)",
    "graph_plugin": "the graph plug-in `CorvaneGraph1` to `CorvaneGraph32` (subsystem 4)",
    "volume_plugin": "the volume plug-in and library `CorvaneVolume` (subsystem 7)",
    "src/corvane": "the extension modules `corvane.learner` and `corvane.listener_space` "
                   "(subsystems 5 and 6)",
    "launcher/opening": "the opening window's pictures and frame layout",
    "launcher/common": "the rules both launchers share, header only",
    "launcher": "the launcher `Sorvel` over X11 and `Sorvel.exe` over Win32 (`windows/`) "
                "(subsystem 8)",
    "graphkit": "graph descriptions and the graphs that the demo, tests, benchmarks and "
                "fuzzers build",
    "testsupport": "fixtures for tests only",
}

# What a layer's tests link beyond the layer's own uses.
TEST_USES = {
    # The kernel's tests run in simulated time as well.
    "platform/windows": ["platform/sim"],
    # The live runtime's control test runs in simulated time.
    "engine/live": ["platform/sim"],
}

# Target folders of the platform layer: the stand-in for Linux and the Windows form.
TARGETS = {
    "platform/windows/linux": "linux",
    "platform/windows/win32": "windows",
}
# Layers built for one target only, which may include that target's files (none: the
# simulator reaches the stand-in's kernel objects through the layer's own headers).
TARGET_ONLY = {}

TEST_FOLDERS = {"tests", "testing", "bench", "fuzz"}
TOOL_FOLDERS = {"tools"}
SOURCE_SUFFIXES = (".c", ".cc", ".cpp", ".h", ".hpp", ".inc")
INCLUDE = re.compile(r'\s*#\s*include\s*"([^"]+)"')


def layer_of(path):
    """The layer folder holding a root-relative path (the longest one), or None."""
    best = None
    for layer in USES:
        if path.startswith(layer + "/") and (best is None or len(layer) > len(best)):
            best = layer
    return best


def role_of(path, layer):
    if layer == "testsupport":
        return "test"
    folders = path[len(layer) + 1:].split("/")[:-1]
    if TEST_FOLDERS.intersection(folders):
        return "test"
    if TOOL_FOLDERS.intersection(folders):
        return "tool"
    return "product"


def target_of(path):
    """The target folder holding a root-relative path, or None."""
    for folder in TARGETS:
        if path.startswith(folder + "/"):
            return folder
    return None


def may_include_target(path, layer, target):
    """Whether the file at path may include a file of another target folder's `target`."""
    own = target_of(path)
    if own is not None:
        return own == target
    if layer == "platform/windows" and "/" not in path[len(layer) + 1:]:
        return True  # the headers that choose the target
    return TARGET_ONLY.get(layer) == TARGETS[target]


def may_include(layer, role, target_layer, target_role):
    """Whether code of (layer, role) may include a header of (target_layer, target_role)."""
    if role == "test":
        allowed = {layer, "graphkit", "testsupport", *USES[layer], *TEST_USES.get(layer, [])}
        return target_layer in allowed
    if target_role != "product":
        return False
    allowed = {layer, *USES[layer]}
    if role == "tool":
        allowed.add("graphkit")
    return target_layer in allowed


def source_files(root):
    for folder, dirs, files in os.walk(root):
        rel = os.path.relpath(folder, root)
        if rel == ".":
            # Build trees and the virtual environment sit in the source root.
            dirs[:] = [d for d in dirs if not d.startswith((".", "build"))]
        else:
            dirs[:] = [d for d in dirs if not d.startswith(".")]
        for name in files:
            if name.endswith(SOURCE_SUFFIXES):
                yield os.path.normpath(os.path.join(rel, name)).replace(os.sep, "/")


def resolve(root, path, name):
    """The root-relative file an include names, searched as the compiler does, or None."""
    folder = os.path.dirname(path)
    while True:
        candidate = os.path.normpath(os.path.join(folder, name)).replace(os.sep, "/")
        if not candidate.startswith("../") and os.path.isfile(os.path.join(root, candidate)):
            return candidate
        if not folder:
            return None
        folder = os.path.dirname(folder)


def check(root):
    faults = []
    count = 0
    for path in sorted(source_files(root)):
        layer = layer_of(path)
        if layer is None:
            faults.append(f"{path}: in no layer folder")
            continue
        role = role_of(path, layer)
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                count += 1
                name = match.group(1)
                target = resolve(root, path, name)
                if target is None:
                    faults.append(f"{path}:{number}: \"{name}\" names no file of the tree")
                    continue
                target_layer = layer_of(target)
                if target_layer is None:
                    faults.append(f"{path}:{number}: \"{name}\" is in no layer folder")
                    continue
                target_role = role_of(target, target_layer)
                target_folder = target_of(target)
                if target_folder is not None and not may_include_target(path, layer,
                                                                        target_folder):
                    faults.append(f"{path}:{number}: includes \"{name}\" of the "
                                  f"{TARGETS[target_folder]} target; include the header "
                                  f"that chooses the target")
                    continue
                if not may_include(layer, role, target_layer, target_role):
                    faults.append(f"{path}:{number}: {layer} ({role}) includes \"{name}\" "
                                  f"of {target_layer} ({target_role})")
    return faults, count


def table():
    """The README's table of layers, in the order of USES."""
    rows = ["| folder | holds | its product code uses |", "|---|---|---|"]
    for layer, uses in USES.items():
        used = ", ".join(f"`{u}/`" for u in uses) or "nothing of the tree"
        rows.append(f"| `{layer}/` | {WHAT[layer]} | {used} |")
    return "\n".join(rows) + "\n"


README_START = "<!-- layers: made by tools/layer_includes.py --table -->\n"
README_END = "<!-- end of layers -->\n"


def readme_faults(root):
    """Faults of the README's table of layers against this script's."""
    with open(os.path.join(root, "README.md"), encoding="utf-8") as f:
        text = f.read()
    start = text.find(README_START)
    end = text.find(README_END, start + 1)
    if start < 0 or end < 0:
        return ["README.md: no table of layers between its markers"]
    if text[start + len(README_START):end] != table():
        return ["README.md: the table of layers is not the one tools/layer_includes.py "
                "--table prints"]
    return []


def main():
    if sys.argv[1:] == ["--table"]:
        sys.stdout.write(table())
        return
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    missing = [layer for layer in USES if layer not in WHAT]
    if missing:
        sys.exit("no line in WHAT for " + ", ".join(missing))
    faults, count = check(sys.argv[1])
    faults += readme_faults(sys.argv[1])
    if count == 0:
        sys.exit("no includes found under " + sys.argv[1])
    for fault in faults:
        print(fault)
    if faults:
        sys.exit(f"{len(faults)} include(s) cross the layers")
    print(f"{count} includes checked")


if __name__ == "__main__":
    main()
