"""Plays the runs of a plan (written by vst_host_check.py) through VST 2 plug-ins in
DawDreamer, JUCE's plug-in host for Python, in whichever interpreter runs this script: the
Linux one with the .so files, or the Windows one under Wine with the DLLs.

    dawdreamer_render.py WORK PLUGIN_DIR SUFFIX SIDE [SITE]

WORK holds plan.json and the files it names (inputs, presets, automation); PLUGIN_DIR the
plug-ins, named as in the plan with SUFFIX (.so or .dll) added; SITE, when given, the folder
DawDreamer is installed in. Each run renders its input through one plug-in on a fresh
engine, and writes WORK/SIDE/<run>.npy (the output), <run>.fxb when the plan asks for the
host's saved state, and WORK/SIDE/report.json with what the host showed of each plug-in.
"""

import json
import os
import sys

import numpy


def render(daw, plan, work, plugins, suffix, out, run):
    """Plays one run on a fresh engine; returns what the host showed of the plug-in."""
    engine = daw.RenderEngine(plan["rate"], plan["block"])
    signal = numpy.load(os.path.join(work, run["input"]))
    playback = engine.make_playback_processor("input", signal)
    plugin = engine.make_plugin_processor("plugin", os.path.join(plugins, run["plugin"] + suffix))
    seen = {"inputs": plugin.get_num_input_channels(), "outputs": plugin.get_num_output_channels(),
            "parameters": [plugin.get_parameter_name(i)
                           for i in range(plugin.get_plugin_parameter_size())]}
    if "preset" in run:
        seen["preset_loaded"] = bool(plugin.load_preset(os.path.join(work, run["preset"])))
    # A saved state is restored with the host's preset loader, which takes the bank file
    # that save_state writes (JUCE's setStateInformation reads it the same way). Not with
    # load_state: DawDreamer 0.9.0 builds the plug-in's editor window after restoring the
    # state, and raises "Plugin has no available editor UI." for a plug-in without one;
    # under Wine without a display, the window's creation fails first (DXGI_ERROR_UNSUPPORTED)
    # and the host crashes on a null pointer.
    if "state_of" in run:
        saved = os.path.join(out, run["state_of"] + ".fxb")
        seen["state_loaded"] = bool(plugin.load_preset(saved))
    for index, value in run.get("parameters", {}).items():
        plugin.set_parameter(int(index), value)
    for index, name in run.get("automation", {}).items():
        plugin.set_automation(int(index), numpy.load(os.path.join(work, name)))
    engine.load_graph([(playback, []), (plugin, ["input"])])
    engine.render(run["seconds"])
    numpy.save(os.path.join(out, run["name"] + ".npy"), engine.get_audio())
    seen["latency"] = plugin.get_latency_samples()
    if run.get("save_state"):
        plugin.save_state(os.path.join(out, run["name"] + ".fxb"))
    # The host's display of a parameter after setting it: [index, value, text].
    seen["texts"] = []
    for index, value in run.get("texts", []):
        plugin.set_parameter(index, value)
        seen["texts"].append([index, value, plugin.get_parameter_text(index)])
    return seen


def main():
    work, plugins, suffix, side = sys.argv[1:5]
    if len(sys.argv) > 5:
        sys.path.insert(0, sys.argv[5])
    import dawdreamer

    with open(os.path.join(work, "plan.json"), encoding="utf-8") as f:
        plan = json.load(f)
    out = os.path.join(work, side)
    os.makedirs(out, exist_ok=True)
    report = {"host": f"dawdreamer {dawdreamer.__version__}", "runs": {}}
    for run in plan["runs"]:
        report["runs"][run["name"]] = render(dawdreamer, plan, work, plugins, suffix, out, run)
    with open(os.path.join(out, "report.json"), "w", encoding="utf-8") as f:
        json.dump(report, f, indent=1)


if __name__ == "__main__":
    main()
