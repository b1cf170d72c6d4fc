"""Starts a Windows program as the shell starts it: without standard handles (a program
started by Wine from a terminal inherits the terminal's), so that a console-less
interpreter below it finds none, as on Windows. Waits for the program and exits with
its exit code. Run by the Windows interpreter (python.exe) under Wine.

    shell_start.py PROGRAM [ARG ...]
"""

import ctypes
import ctypes.wintypes as wt
import subprocess
import sys

STARTF_USESTDHANDLES = 0x100
INFINITE = 0xFFFFFFFF


class STARTUPINFOW(ctypes.Structure):
    _fields_ = [("cb", wt.DWORD), ("lpReserved", wt.LPWSTR), ("lpDesktop", wt.LPWSTR),
                ("lpTitle", wt.LPWSTR), ("dwX", wt.DWORD), ("dwY", wt.DWORD),
                ("dwXSize", wt.DWORD), ("dwYSize", wt.DWORD), ("dwXCountChars", wt.DWORD),
                ("dwYCountChars", wt.DWORD), ("dwFillAttribute", wt.DWORD), ("dwFlags", wt.DWORD),
                ("wShowWindow", wt.WORD), ("cbReserved2", wt.WORD), ("lpReserved2", ctypes.c_void_p),
                ("hStdInput", wt.HANDLE), ("hStdOutput", wt.HANDLE), ("hStdError", wt.HANDLE)]


class PROCESS_INFORMATION(ctypes.Structure):
    _fields_ = [("hProcess", wt.HANDLE), ("hThread", wt.HANDLE), ("dwProcessId", wt.DWORD),
                ("dwThreadId", wt.DWORD)]


def main(argv):
    kernel32 = ctypes.WinDLL("kernel32", use_last_error=True)
    kernel32.CreateProcessW.argtypes = [wt.LPCWSTR, wt.LPWSTR, ctypes.c_void_p, ctypes.c_void_p,
                                        wt.BOOL, wt.DWORD, ctypes.c_void_p, wt.LPCWSTR,
                                        ctypes.POINTER(STARTUPINFOW),
                                        ctypes.POINTER(PROCESS_INFORMATION)]
    kernel32.WaitForSingleObject.argtypes = [wt.HANDLE, wt.DWORD]
    kernel32.GetExitCodeProcess.argtypes = [wt.HANDLE, ctypes.POINTER(wt.DWORD)]
    kernel32.CloseHandle.argtypes = [wt.HANDLE]
    startup = STARTUPINFOW(cb=ctypes.sizeof(STARTUPINFOW), dwFlags=STARTF_USESTDHANDLES)
    process = PROCESS_INFORMATION()
    command = ctypes.create_unicode_buffer(subprocess.list2cmdline(argv))
    if not kernel32.CreateProcessW(argv[0], command, None, None, False, 0, None, None,
                                   ctypes.byref(startup), ctypes.byref(process)):
        return 120
    kernel32.CloseHandle(process.hThread)
    kernel32.WaitForSingleObject(process.hProcess, INFINITE)
    code = wt.DWORD()
    kernel32.GetExitCodeProcess(process.hProcess, ctypes.byref(code))
    kernel32.CloseHandle(process.hProcess)
    return code.value


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
