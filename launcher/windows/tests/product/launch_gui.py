"""Stand-in desktop application for the whole-product test under Wine: installed as
app\\launch_gui.py beside the test's copies of the application's own modules, started by
Sorvel.exe through runtime\\pythonw.exe. It does what the application does with the
deliverables and writes what it saw to a report (key=value lines, rewritten whole after
each step), and the results of its module and graph-library calls to a JSON file.

The case file named by PRODUCT_CASE (JSON) gives the mode, the report and result paths, the
scenario of simulated endpoints for the host and the release file the test writes when the
stand-in may go on. Modes:
  product  the whole chain: modules, graph library, host with a graph swap, the main
           window and the hand-over, then the host stopped through its event;
  exit7    ends with code 7 before any hand-over;
  orphan   starts the host and ends without setting its event (a watcher process reports
           the host's exit code);
  startup  records how it was started and waits for the release.

    launch_gui.py                          (as the launcher starts it)
    launch_gui.py --watch PID OUTPUT       (the watcher: PID's exit code into OUTPUT)
"""

import ctypes
import ctypes.wintypes as wt
import json
import os
import subprocess
import sys
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path[:0] = [HERE, os.path.join(ROOT, "python")]

import product_steps  # noqa: E402

kernel32 = ctypes.WinDLL("kernel32", use_last_error=True)
user32 = ctypes.WinDLL("user32", use_last_error=True)
gdi32 = ctypes.WinDLL("gdi32", use_last_error=True)

SYNCHRONIZE = 0x00100000
PROCESS_QUERY_LIMITED_INFORMATION = 0x1000
WAIT_OBJECT_0 = 0
WM_OPENING_READY = 0x8011
WM_DESTROY, WM_PAINT, WM_CLOSE = 0x0002, 0x000F, 0x0010
QS_ALLINPUT, PM_REMOVE = 0x04FF, 0x0001
WS_OVERLAPPEDWINDOW, SW_SHOWNOACTIVATE = 0x00CF0000, 4
CREATE_NO_WINDOW = 0x08000000
LRESULT = ctypes.c_ssize_t
WNDPROC = ctypes.WINFUNCTYPE(LRESULT, wt.HWND, wt.UINT, wt.WPARAM, wt.LPARAM)


class WNDCLASSW(ctypes.Structure):
    _fields_ = [("style", wt.UINT), ("lpfnWndProc", WNDPROC), ("cbClsExtra", ctypes.c_int),
                ("cbWndExtra", ctypes.c_int), ("hInstance", wt.HINSTANCE), ("hIcon", wt.HICON),
                ("hCursor", wt.HANDLE), ("hbrBackground", wt.HBRUSH),
                ("lpszMenuName", wt.LPCWSTR), ("lpszClassName", wt.LPCWSTR)]


class PAINTSTRUCT(ctypes.Structure):
    _fields_ = [("hdc", wt.HDC), ("fErase", wt.BOOL), ("rcPaint", wt.RECT),
                ("fRestore", wt.BOOL), ("fIncUpdate", wt.BOOL), ("rgbReserved", ctypes.c_byte * 32)]


def typed(function, restype, *argtypes):
    function.restype = restype
    function.argtypes = argtypes
    return function


CreateEventW = typed(kernel32.CreateEventW, wt.HANDLE, ctypes.c_void_p, wt.BOOL, wt.BOOL,
                     wt.LPCWSTR)
SetEvent = typed(kernel32.SetEvent, wt.BOOL, wt.HANDLE)
CloseHandle = typed(kernel32.CloseHandle, wt.BOOL, wt.HANDLE)
OpenProcess = typed(kernel32.OpenProcess, wt.HANDLE, wt.DWORD, wt.BOOL, wt.DWORD)
WaitForSingleObject = typed(kernel32.WaitForSingleObject, wt.DWORD, wt.HANDLE, wt.DWORD)
GetExitCodeProcess = typed(kernel32.GetExitCodeProcess, wt.BOOL, wt.HANDLE,
                           ctypes.POINTER(wt.DWORD))
GetModuleHandleW = typed(kernel32.GetModuleHandleW, wt.HMODULE, wt.LPCWSTR)
RegisterClassW = typed(user32.RegisterClassW, wt.ATOM, ctypes.POINTER(WNDCLASSW))
CreateWindowExW = typed(user32.CreateWindowExW, wt.HWND, wt.DWORD, wt.LPCWSTR, wt.LPCWSTR,
                        wt.DWORD, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                        wt.HWND, wt.HMENU, wt.HINSTANCE, ctypes.c_void_p)
DefWindowProcW = typed(user32.DefWindowProcW, LRESULT, wt.HWND, wt.UINT, wt.WPARAM, wt.LPARAM)
DestroyWindow = typed(user32.DestroyWindow, wt.BOOL, wt.HWND)
UpdateWindow = typed(user32.UpdateWindow, wt.BOOL, wt.HWND)
ShowWindow = typed(user32.ShowWindow, wt.BOOL, wt.HWND, ctypes.c_int)
PostMessageW = typed(user32.PostMessageW, wt.BOOL, wt.HWND, wt.UINT, wt.WPARAM, wt.LPARAM)
PeekMessageW = typed(user32.PeekMessageW, wt.BOOL, ctypes.POINTER(wt.MSG), wt.HWND, wt.UINT,
                     wt.UINT, wt.UINT)
TranslateMessage = typed(user32.TranslateMessage, wt.BOOL, ctypes.POINTER(wt.MSG))
DispatchMessageW = typed(user32.DispatchMessageW, LRESULT, ctypes.POINTER(wt.MSG))
MsgWaitForMultipleObjects = typed(user32.MsgWaitForMultipleObjects, wt.DWORD, wt.DWORD,
                                  ctypes.POINTER(wt.HANDLE), wt.BOOL, wt.DWORD, wt.DWORD)
GetForegroundWindow = typed(user32.GetForegroundWindow, wt.HWND)
BeginPaint = typed(user32.BeginPaint, wt.HDC, wt.HWND, ctypes.POINTER(PAINTSTRUCT))
EndPaint = typed(user32.EndPaint, wt.BOOL, wt.HWND, ctypes.POINTER(PAINTSTRUCT))
DrawTextW = typed(user32.DrawTextW, ctypes.c_int, wt.HDC, wt.LPCWSTR, ctypes.c_int,
                  ctypes.POINTER(wt.RECT), wt.UINT)
GetClientRect = typed(user32.GetClientRect, wt.BOOL, wt.HWND, ctypes.POINTER(wt.RECT))
CreateSolidBrush = typed(gdi32.CreateSolidBrush, wt.HBRUSH, wt.COLORREF)
SetBkMode = typed(gdi32.SetBkMode, ctypes.c_int, wt.HDC, ctypes.c_int)
SetTextColor = typed(gdi32.SetTextColor, wt.COLORREF, wt.HDC, wt.COLORREF)


class Report:
    """key=value lines, rewritten whole (through a move) so a reader never sees half."""

    def __init__(self, path):
        self.path = path
        self.values = {}

    def __setitem__(self, key, value):
        self.values[key] = str(value).replace("\r", "\\r").replace("\n", "\\n")
        self.write()

    def get(self, key, default=""):
        return self.values.get(key, default)

    def write(self):
        with open(self.path + ".next", "w", encoding="utf-8") as f:
            f.write("".join(f"{k}={v}\n" for k, v in self.values.items()))
        os.replace(self.path + ".next", self.path)


def read_text(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError:
        return None


def wait_for(condition, seconds, what, pump=None):
    """Polls `condition` until it gives a true value (returned) or `seconds` pass."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        if pump is not None:
            pump(0.02)
        else:
            time.sleep(0.02)
    raise TimeoutError(f"{what}: not within {seconds} s")


def pump_messages(seconds, handle=None):
    """Dispatches window messages for up to `seconds`; True when `handle` was signalled."""
    deadline = time.monotonic() + seconds
    msg = wt.MSG()
    handles = (wt.HANDLE * 1)(handle) if handle else None
    while True:
        while PeekMessageW(ctypes.byref(msg), None, 0, 0, PM_REMOVE):
            TranslateMessage(ctypes.byref(msg))
            DispatchMessageW(ctypes.byref(msg))
        left = deadline - time.monotonic()
        if left <= 0:
            return False
        r = MsgWaitForMultipleObjects(1 if handle else 0, handles, False, int(left * 1000) + 1,
                                      QS_ALLINPUT)
        if handle and r == WAIT_OBJECT_0:
            return True


def status(path):
    """The JSON object of a status file, or None while it is missing or half-written."""
    text = read_text(path)
    try:
        return json.loads(text) if text else None
    except ValueError:
        return None


class MainWindow:
    """The application's main window: a plain top-level window showing the steps done."""

    def __init__(self, lines):
        self.lines = lines
        self.proc = WNDPROC(self.window_proc)  # kept: the window calls it
        instance = GetModuleHandleW(None)
        cls = WNDCLASSW(lpfnWndProc=self.proc, hInstance=instance,
                        hbrBackground=CreateSolidBrush(0x00503A1E), lpszClassName="SorvelMain")
        if not RegisterClassW(ctypes.byref(cls)):
            raise OSError(ctypes.get_last_error(), "RegisterClassW")
        self.hwnd = CreateWindowExW(0, "SorvelMain", "Sorvel", WS_OVERLAPPEDWINDOW, 460, 240,
                                    1000, 600, None, None, instance, None)
        if not self.hwnd:
            raise OSError(ctypes.get_last_error(), "CreateWindowExW")
        # Shown without taking the foreground, as Windows would have it for a process
        # started in the background: the launcher's hand-over brings it forward.
        ShowWindow(self.hwnd, SW_SHOWNOACTIVATE)
        UpdateWindow(self.hwnd)

    def window_proc(self, hwnd, message, wparam, lparam):
        if message == WM_PAINT:
            ps = PAINTSTRUCT()
            dc = BeginPaint(hwnd, ctypes.byref(ps))
            rect = wt.RECT()
            GetClientRect(hwnd, ctypes.byref(rect))
            rect.left += 24
            rect.top += 24
            SetBkMode(dc, 1)  # transparent
            SetTextColor(dc, 0x00F0F0F0)
            DrawTextW(dc, "\r\n".join(self.lines), -1, ctypes.byref(rect), 0)
            EndPaint(hwnd, ctypes.byref(ps))
            return 0
        if message == WM_CLOSE:
            return 0
        return DefWindowProcW(hwnd, message, wparam, lparam)


# ---- the steps -----------------------------------------------------------------------------


OPENING = ("SORVEL_OPENING_HWND", "SORVEL_OPENING_OWNER", "SORVEL_OPENING_FOREGROUND",
           "SORVEL_OPENING_SCREEN", "SORVEL_STARTUP_MODE")


def opening_step(report):
    for name in OPENING:
        report[name] = os.environ.get(name, "")
    report["stdout"] = "None" if sys.stdout is None else type(sys.stdout).__name__
    report["executable"] = sys.executable
    report["cwd"] = os.getcwd()


def modules_step(report, results):
    import corvane.learner as learner
    import corvane.listener_space as listener_space
    import numpy
    report["modules.numpy"] = numpy.__version__
    results["modules"] = product_steps.module_results(learner, listener_space)
    report["modules.learner_turns"] = len(results["modules"]["learner"]["turns"])
    report["modules.kernel_shape"] = "x".join(map(str,
                                                  results["modules"]["listener_space"]["shape"]))
    report["modules"] = "done"


def graph_step(report, results):
    lib = product_steps.graph_library(os.path.join(ROOT, "lib", "CorvaneGraph.dll"))
    results["graph"] = product_steps.graph_results(lib)
    report["graph.latency"] = results["graph"]["latency"]
    report["graph.swapped_latency"] = results["graph"]["swapped_latency"]
    report["graph"] = "done"


# The host's start-up measures the machine: the verdicts that depend on its load. On one too
# loaded to keep the schedule such a start proves nothing of the product; it is made again.
class HostEndedEarly(RuntimeError):
    def __init__(self, code, error):
        super().__init__(f"the host ended with {code} before it was ready: {error}")
        self.error = error


class Host:
    """CorvaneHost.exe with its ten arguments, owned by this process."""

    def __init__(self, case, report):
        work = case["work"]
        self.report = report
        self.graph = os.path.join(work, "graph")
        self.control = os.path.join(work, "control")
        self.ready = os.path.join(work, "ready")
        self.event_name = case["stop_event"]
        with open(self.graph, "wb") as f:
            f.write(product_steps.graph_description())
        for stale in (self.ready, self.ready + ".error"):
            if os.path.exists(stale):
                os.remove(stale)
        self.event = CreateEventW(None, True, False, self.event_name)
        if not self.event:
            raise OSError(ctypes.get_last_error(), "CreateEventW")
        args = [os.path.join(ROOT, "host", "CorvaneHost.exe"), "VirtualCable", "Speakers",
                self.graph, self.control, str(os.getpid()), self.event_name, self.ready, "3", "3",
                os.path.join(ROOT, "host", "resampler")]
        env = dict(os.environ, CORVANE_AUDIO_SCENARIO=case["scenario"])
        self.process = subprocess.Popen(args, env=env, creationflags=CREATE_NO_WINDOW,
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        report["host.pid"] = self.process.pid

    def error_text(self):
        return read_text(self.ready + ".error") or ""

    def wait_ready(self):
        def ready():
            if self.process.poll() is not None:
                raise HostEndedEarly(self.process.returncode, self.error_text())
            return read_text(self.ready) == "ready"
        wait_for(ready, 60, "host readiness")
        self.report["host.ready"] = read_text(self.ready)

    def swap(self, pump=None):
        """A new revision through the control file, until both status files show it."""
        payload = product_steps.graph_description(product_steps.SWAP_DELAY)
        with open(self.control + ".next", "wb") as f:
            f.write(product_steps.envelope(product_steps.SWAP_REVISION, payload))
        os.replace(self.control + ".next", self.control)
        self.report["swap.written"] = product_steps.SWAP_REVISION

        def shown():
            engine = status(self.control + ".status")
            transport = status(self.control + ".transport")
            if engine and transport and engine.get("audible_revision") == \
                    product_steps.SWAP_REVISION and \
                    transport.get("dsp_latency_frames") == product_steps.SWAP_DELAY:
                return engine, transport
            return None
        engine, transport = wait_for(shown, 30, "the swap in the status files", pump)
        self.report["swap.revision"] = engine["revision"]
        self.report["swap.audible_revision"] = engine["audible_revision"]
        self.report["swap.dsp_latency_frames"] = transport["dsp_latency_frames"]
        self.report["swap.rendered"] = transport["rendered"]

    def stop(self):
        SetEvent(self.event)
        self.report["host.stop"] = "event set"
        code = self.process.wait(30)
        self.report["host.exit"] = code
        self.report["host.error"] = self.error_text()
        CloseHandle(self.event)


MAX_REPEATS = 2


def start_host(case, report):
    """A host that is ready. A start-up that the host ended with a verdict on the machine's
    load (the case's load_verdicts, from the host's own table) is made again, at most
    twice; each repeat's cause goes to the report as host.repeat1, host.repeat2."""
    causes = {v["text"]: v["cause"] for v in case.get("load_verdicts", [])}
    repeats = 0
    while True:
        host = Host(case, report)
        try:
            host.wait_ready()
            return host
        except HostEndedEarly as ended:
            CloseHandle(host.event)
            if ended.error not in causes or repeats == MAX_REPEATS:
                raise
            repeats += 1
            report[f"host.repeat{repeats}"] = causes[ended.error]


def hand_over(report, window):
    """Names the main window to the opening window and waits until the launcher is gone."""
    opening = int(os.environ["SORVEL_OPENING_HWND"])
    launcher = OpenProcess(SYNCHRONIZE, False, int(os.environ["SORVEL_OPENING_OWNER"]))
    if not launcher:
        raise OSError(ctypes.get_last_error(), "OpenProcess of the launcher")
    report["handover.opening_in_front"] = int(GetForegroundWindow() == opening)
    if not PostMessageW(opening, WM_OPENING_READY, os.getpid(), window.hwnd):
        raise OSError(ctypes.get_last_error(), "PostMessageW")
    report["handover.posted"] = window.hwnd
    deadline = time.monotonic() + 30
    while not pump_messages(0.1, launcher):
        if time.monotonic() > deadline:
            raise TimeoutError("the launcher did not end after the hand-over")
    CloseHandle(launcher)
    report["handover.foreground"] = int(GetForegroundWindow() == window.hwnd)
    report["handover.window"] = window.hwnd


def released(case, pump=None):
    wait_for(lambda: os.path.exists(case["release"]), 120, "the test's release", pump)


def run(case, report):
    mode = case["mode"]
    opening_step(report)
    if mode == "exit7":
        report["done"] = 1
        return 7
    if mode == "startup":
        report["waiting"] = 1
        released(case)
        report["done"] = 1
        return 0
    if mode == "orphan":
        host = start_host(case, report)
        # The watcher holds the host's handle, so its exit code outlives this process.
        watcher = subprocess.Popen(
            [sys.executable, "-B", os.path.abspath(__file__), "--watch", str(host.process.pid),
             case["watch"]], creationflags=CREATE_NO_WINDOW, stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(lambda: read_text(case["watch"]), 30, "the watcher")
        report["watcher.pid"] = watcher.pid
        report["done"] = 1
        return 0

    results = {}
    if case["modules"]:
        modules_step(report, results)
    else:
        report["modules"] = "skipped: the distribution holds no extension modules"
    graph_step(report, results)
    with open(case["results"], "w", encoding="utf-8") as f:
        json.dump(results, f)
    host = start_host(case, report)
    host.swap()
    lines = ["Sorvel (stand-in application)", "",
             f"corvane.learner: {report.get('modules.learner_turns', '-')} questions answered",
             f"corvane.listener_space: kernel set {report.get('modules.kernel_shape', '-')}",
             f"CorvaneGraph.dll: latency {report.get('graph.latency')} -> "
             f"{report.get('graph.swapped_latency')} frames",
             f"CorvaneHost.exe: {report.get('host.ready')}, revision "
             f"{report.get('swap.audible_revision')} audible, "
             f"{report.get('swap.rendered')} frames rendered"]
    window = MainWindow(lines)
    report["window"] = window.hwnd
    hand_over(report, window)
    released(case, pump_messages)
    host.stop()
    DestroyWindow(window.hwnd)
    report["done"] = 1
    return 0


def watch(pid, output):
    process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, False, pid)
    with open(output + ".next", "w", encoding="utf-8") as f:
        f.write("watching\n" if process else f"cannot open {pid}\n")
    os.replace(output + ".next", output)
    if not process:
        return 1
    WaitForSingleObject(process, 0xFFFFFFFF)
    code = wt.DWORD()
    GetExitCodeProcess(process, ctypes.byref(code))
    with open(output + ".next", "w", encoding="utf-8") as f:
        f.write(f"watching\nexit={code.value}\n")
    os.replace(output + ".next", output)
    return 0


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--watch":
        return watch(int(sys.argv[2]), sys.argv[3])
    with open(os.environ["PRODUCT_CASE"], encoding="utf-8") as f:
        case = json.load(f)
    report = Report(case["report"])
    try:
        return run(case, report)
    except BaseException:
        report["error"] = traceback.format_exc()
        return 1


if __name__ == "__main__":
    sys.exit(main())
