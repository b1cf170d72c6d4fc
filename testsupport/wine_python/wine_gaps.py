"""Closes, inside a Windows CPython 3.13 under Wine 8, the gaps of Wine's that stop NumPy,
SciPy, `platform`, `shutil` and pip. For tests under Wine only: never part of a deliverable,
and a no-op on Windows (nothing there is a stub).

1. Wine's ucrtbase.dll exports many C99 complex functions as stubs that abort when called
   (NumPy calls crealf as it imports). `patch_complex_stubs` overwrites the start of each
   such stub with a jump to the function of the same name in wine_complex.dll (built from
   wine_complex.c with MinGW-w64). The api-ms-win-crt-* names resolve to ucrtbase's own
   code, so every importer gets the patched functions.
2. Python's `platform` asks WMI through `_wmi`, which ends in a stub of propsys.dll;
   `block_wmi` makes `_wmi` unimportable, so `platform` takes its older way.
3. Wine 8's kernel32.dll does not export CopyFile2 (the loader binds `_winapi`'s import of
   it to a function that aborts), which `shutil.copy2` (and so `copytree`) calls when
   `_winapi` has it: `drop_copyfile2` removes it from `_winapi`, and `shutil` copies the
   bytes and the status itself, as it does without it.

All must run before NumPy is imported. To apply them to an interpreter tree (python.exe or
bin/pythonw.exe, started directly or by another Windows program), either
- call wine_python.install_gaps(tree, dll) once: it writes corvane_wine_gaps.pth into the
  tree's lib/site-packages, which every start of that tree runs (also with -E, and in a
  child started with an environment of its own); or
- put this folder on the interpreter's PYTHONPATH as Windows names it (Z:\\...), with
  CORVANE_WINE_COMPLEX_DLL naming the DLL: sitecustomize.py closes the gaps at start.
Without the DLL the stubs stay (NumPy's import then aborts with Wine's "unimplemented
function ucrtbase.dll.crealf"). The standard handles are one more gap: see wine_python.py.
"""

import ctypes
import os
import sys

STUB_START = bytes.fromhex("4883ec28488d0d")  # sub rsp, 0x28; lea rcx, [rip + module name]
PATCH_SIZE = 12                                 # movabs rax, target; jmp rax
PAGE_EXECUTE_READWRITE = 0x40

NAMES = [base + suffix
         for base in ("cabs", "carg", "creal", "cimag", "conj", "cproj", "cexp", "clog", "csqrt",
                      "csin", "ccos", "ctan", "casin", "cacos", "catan", "csinh", "ccosh", "ctanh",
                      "casinh", "cacosh", "catanh", "cpow")
         for suffix in ("", "f", "l")]


def default_dll():
    return os.environ.get("CORVANE_WINE_COMPLEX_DLL") or os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "wine_complex.dll")


def _address(library, name):
    try:
        return ctypes.cast(getattr(library, name), ctypes.c_void_p).value
    except AttributeError:
        return None


def stub_of(address, name):
    """Whether the code at `address` is Wine's stub that aborts with "unimplemented function
    ucrtbase.dll.<name>": its second instruction (lea rdx, [rip + d]) loads that name."""
    code = ctypes.string_at(address, 18)
    if code[:7] != STUB_START or code[11:14] != b"\x48\x8d\x15":
        return False
    displacement = int.from_bytes(code[14:18], "little", signed=True)
    text = ctypes.string_at(address + 18 + displacement, len(name) + 1)
    return text == name.encode("ascii") + b"\0"


def missing_in(library, name):
    """Whether `library` lacks the export `name` or has it as Wine's aborting stub."""
    address = _address(ctypes.WinDLL(library), name)
    return address is None or stub_of(address, name)


def patch_complex_stubs(dll_path=None):
    """Points every complex stub of ucrtbase at wine_complex.dll; returns the names patched."""
    ucrt = ctypes.WinDLL("ucrtbase")
    kernel = ctypes.WinDLL("kernel32", use_last_error=True)
    kernel.VirtualProtect.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_uint32,
                                      ctypes.POINTER(ctypes.c_uint32)]
    kernel.GetCurrentProcess.restype = ctypes.c_void_p
    kernel.FlushInstructionCache.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t]
    stubs = [(name, address) for name in NAMES
             if (address := _address(ucrt, name)) is not None and stub_of(address, name)]
    if not stubs:
        return []
    replacements = ctypes.CDLL(dll_path or default_dll())
    for name, address in stubs:
        target = _address(replacements, "wg_" + name)
        if target is None:
            raise RuntimeError(f"wine_complex.dll has no wg_{name}")
        code = b"\x48\xb8" + target.to_bytes(8, "little") + b"\xff\xe0"
        old = ctypes.c_uint32()
        if not kernel.VirtualProtect(address, PATCH_SIZE, PAGE_EXECUTE_READWRITE,
                                     ctypes.byref(old)):
            raise ctypes.WinError(ctypes.get_last_error())
        ctypes.memmove(address, code, len(code))
        kernel.VirtualProtect(address, PATCH_SIZE, old.value, ctypes.byref(old))
        kernel.FlushInstructionCache(kernel.GetCurrentProcess(), address, PATCH_SIZE)
    return [name for name, _ in stubs]


def block_wmi():
    sys.modules["_wmi"] = None


def drop_copyfile2():
    import _winapi

    if hasattr(_winapi, "CopyFile2") and missing_in("kernel32", "CopyFile2"):
        del _winapi.CopyFile2


_closed = False


def close_gaps(dll_path=None):
    """All the gaps, once per process; the stubs only when the DLL is there (the set-up's pip
    needs none)."""
    global _closed
    if sys.platform != "win32" or _closed:
        return
    _closed = True
    block_wmi()
    drop_copyfile2()
    dll_path = dll_path or default_dll()
    if os.path.isfile(dll_path):
        patch_complex_stubs(dll_path)
