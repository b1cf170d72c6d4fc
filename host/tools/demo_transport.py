"""The demo's transport over time: recorded from the status files while the host runs,
then drawn.

  demo_transport.py record CONTROL_PATH OUT.jsonl   samples until SIGTERM or SIGINT
  demo_transport.py plot IN.jsonl OUT.png [--swap-ms UNIX_MS]

`record` reads the control path's ".transport" and ".status" companions every 50 ms and
appends a line to OUT.jsonl for each new transport report (the host rewrites it every
200 ms). `plot` draws the held delay, the scheduling guard, drift control's rate and the
dry outputs against the time since the first report, with the revision switch marked:
where the new graph was written (--swap-ms) and where it became audible.
"""

import argparse
import json
import signal
import sys
import time

import demo_audio

# The transport report's fields that the picture needs, under the names it gives them.
FIELDS = {
    "time_ms": "time_ms",
    "clock_phase_target_frames": "held_frames",
    "scheduling_guard_frames": "guard_frames",
    "render_target_frames": "target_frames",
    "drift_ppm": "drift_ppm",
    "output_empty": "output_empty",
}
RATE = demo_audio.RATE


def sample(control_path):
    """One row from the status files as they stand, or None without a transport report."""
    transport = demo_audio.read_json(control_path + ".transport", attempts=5)
    if transport is None or any(key not in transport for key in FIELDS):
        return None
    row = {name: transport[key] for key, name in FIELDS.items()}
    status = demo_audio.read_json(control_path + ".status", attempts=5)
    row["audible_revision"] = status.get("audible_revision", 0) if status else 0
    return row


def record(control_path, out_path, period=0.05):
    stopping = []
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: stopping.append(True))
    last = None
    with open(out_path, "a", encoding="utf-8") as out:
        while not stopping:
            row = sample(control_path)
            if row is not None and row["time_ms"] != last:
                last = row["time_ms"]
                out.write(json.dumps(row) + "\n")
                out.flush()
            time.sleep(period)


def read_rows(path):
    """The recorded rows in time order; a line cut short by the end of a run is dropped."""
    rows = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            try:
                rows.append(json.loads(line))
            except ValueError:
                continue
    return sorted(rows, key=lambda r: r["time_ms"])


def events(rows):
    """(dry output times, audible switch times) in seconds since the first row: a dry
    output where the output-empty count rose, once per rise; a switch where the audible
    revision changed."""
    if not rows:
        return [], []
    t0 = rows[0]["time_ms"]
    dry, switches = [], []
    for before, now in zip(rows, rows[1:]):
        t = (now["time_ms"] - t0) / 1000.0
        dry += [t] * max(0, now["output_empty"] - before["output_empty"])
        if now["audible_revision"] != before["audible_revision"]:
            switches.append(t)
    return dry, switches


def plot(rows, out_path, swap_ms=None):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    if not rows:
        raise ValueError("no transport reports were recorded")
    t0 = rows[0]["time_ms"]
    t = [(r["time_ms"] - t0) / 1000.0 for r in rows]

    def ms(key):
        return [r[key] * 1000.0 / RATE for r in rows]

    dry, switches = events(rows)
    fig, (delay, rate) = plt.subplots(2, 1, sharex=True, figsize=(10, 6),
                                      gridspec_kw={"height_ratios": [2, 1]})
    delay.plot(t, ms("held_frames"), label="held delay")
    delay.plot(t, ms("target_frames"), label="render target", linewidth=1)
    delay.plot(t, ms("guard_frames"), label="scheduling guard", linewidth=1)
    delay.set_ylabel("ms")
    rate.plot(t, [r["drift_ppm"] for r in rows], color="tab:purple", label="drift control")
    rate.set_ylabel("ppm")
    rate.set_xlabel("seconds since the first transport report")
    for axis in (delay, rate):
        for i, x in enumerate(dry):
            axis.axvline(x, color="red", linewidth=1.5, label="dry output" if i == 0 else None)
        if swap_ms is not None:
            axis.axvline((swap_ms - t0) / 1000.0, color="gray", linestyle="--",
                         label="revision written")
        for i, x in enumerate(switches):
            axis.axvline(x, color="black", linestyle=":",
                         label="revision audible" if i == 0 else None)
        axis.grid(alpha=0.3)
        axis.legend(loc="upper right", fontsize="small")
    delay.set_title("Transport: %d dry output%s" % (len(dry), "" if len(dry) == 1 else "s"))
    fig.tight_layout()
    fig.savefig(out_path, dpi=100)
    plt.close(fig)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    sub = parser.add_subparsers(dest="command", required=True)
    rec = sub.add_parser("record")
    rec.add_argument("control_path")
    rec.add_argument("out")
    pic = sub.add_parser("plot")
    pic.add_argument("rows")
    pic.add_argument("out")
    pic.add_argument("--swap-ms", type=int)
    args = parser.parse_args(argv)
    if args.command == "record":
        record(args.control_path, args.out)
    else:
        plot(read_rows(args.rows), args.out, args.swap_ms)
    return 0


if __name__ == "__main__":
    sys.exit(main())
