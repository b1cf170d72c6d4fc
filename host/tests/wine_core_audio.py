"""The host's run on Wine's own Core Audio: a private PulseAudio daemon with two null
sinks, VirtualCable and Speakers, and the Windows test program under Wine with that daemon
as its sound server. Exits 77 (skipped) with a message when PulseAudio cannot be started.

    wine_core_audio.py --runner WINE_TEST_PY --prefix DIR PROGRAM [ARG ...]
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

SKIPPED = 77
SINKS = ("VirtualCable", "Speakers")


def skip(reason):
    print(f"wine_core_audio: skipped: {reason}")
    return SKIPPED


def start_daemon(folder):
    """A PulseAudio daemon of this run alone: its socket, state and log in folder."""
    socket = os.path.join(folder, "native")
    env = dict(os.environ, HOME=folder, XDG_RUNTIME_DIR=folder, PULSE_RUNTIME_PATH=folder,
               PULSE_STATE_PATH=folder, XDG_CONFIG_HOME=folder)
    daemon = subprocess.Popen(
        ["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
         "-L", f"module-native-protocol-unix auth-anonymous=1 socket={socket}",
         f"--log-target=file:{os.path.join(folder, 'log')}"],
        env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    client = dict(os.environ, PULSE_SERVER=f"unix:{socket}")
    for _ in range(100):
        if daemon.poll() is not None:
            break
        ready = subprocess.run(["pactl", "info"], env=client, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
        if ready.returncode == 0:
            return daemon, client
        time.sleep(0.1)
    stop_daemon(daemon)
    return None, None


def stop_daemon(daemon):
    if daemon.poll() is None:
        daemon.terminate()
        try:
            daemon.wait(timeout=10)
        except subprocess.TimeoutExpired:
            daemon.kill()
            daemon.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runner", required=True)
    parser.add_argument("--prefix", required=True)
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    for tool in ("pulseaudio", "pactl"):
        if shutil.which(tool) is None:
            return skip(f"{tool} is not installed")
    folder = tempfile.mkdtemp(prefix="corvane-pulse-")
    daemon = None
    try:
        daemon, client = start_daemon(folder)
        if daemon is None:
            return skip("the PulseAudio daemon did not start")
        for sink in SINKS:
            loaded = subprocess.run(
                ["pactl", "load-module", "module-null-sink", f"sink_name={sink}",
                 f"sink_properties=device.description={sink}"],
                env=client, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
            if loaded.returncode != 0:
                return skip(f"no null sink {sink}: {loaded.stderr.strip()}")
        result = subprocess.run([sys.executable, args.runner, "--prefix", args.prefix]
                                + args.command, env=client)
        return result.returncode
    finally:
        if daemon is not None:
            stop_daemon(daemon)
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
