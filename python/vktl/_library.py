"""Finding and loading the shared library, and the one lock around it.

The library keeps process-wide state (check mode, frame sequence, the length
of the last reply) and expects one call at a time, so every call made through
this package holds LOCK. It is re-entrant: an operation made of several calls
(an APDU and the reply length that follows it, a whole-card dump) holds it
from its first call to its last.
"""
from __future__ import annotations

import ctypes
import ctypes.util
import os
import pathlib
import sys
import threading

LOCK = threading.RLock()

SONAME = "libvktl32.so.1"
DLL_NAME = "vktl32.dll"

# python/vktl/_library.py -> the source tree, when running from it.
_SOURCE_TREE = pathlib.Path(__file__).resolve().parents[2]

_loaded: ctypes.CDLL | None = None
_loaded_from: str | None = None


class LibraryNotFound(OSError):
    """The shared library could not be loaded from any of the places tried."""


def is_windows() -> bool:
    return sys.platform == "win32"


def in_checkout() -> bool:
    """Whether this package runs from the project's source tree (not from a
    pip or Debian install, whose parent folders hold no build)."""
    return (_SOURCE_TREE / "include" / "vktl32.h").is_file()


def candidates() -> list[str]:
    """Where the library is looked for, in order.

    VKTL_LIBRARY (a path) comes first, so that a developer or a test can name
    the build to use even where a packaged library is installed; then the
    installed library by its versioned name (the SONAME), found by the
    system loader; then what ctypes.util.find_library finds by the name
    vktl32 (the loader's cache, and LD_LIBRARY_PATH); then, when running from
    a checkout, its build tree.
    """
    out: list[str] = []
    env = os.environ.get("VKTL_LIBRARY")
    if env:
        out.append(env)
    if is_windows():
        out.append(DLL_NAME)
        found = ctypes.util.find_library("vktl32")
        if found and found not in out:
            out.append(found)
        if in_checkout():
            out.append(str(_SOURCE_TREE / "build-win32" / DLL_NAME))
    else:
        out.append(SONAME)
        found = ctypes.util.find_library("vktl32")
        if found and found not in out:
            out.append(found)
        if in_checkout():
            for name in (SONAME, "libvktl32.so"):
                out.append(str(_SOURCE_TREE / "build" / name))
    return out


def load() -> ctypes.CDLL:
    """Loads the library once and returns it; LibraryNotFound names every place tried."""
    global _loaded, _loaded_from
    with LOCK:
        if _loaded is not None:
            return _loaded
        loader = ctypes.WinDLL if is_windows() else ctypes.CDLL  # stdcall on Windows
        tried: list[str] = []
        env = os.environ.get("VKTL_LIBRARY")
        for where in candidates():
            try:
                lib = loader(where)
            except OSError as e:
                if env and where == env:
                    # A library named on purpose that does not load is an
                    # error to report, not a reason to quietly use another.
                    raise LibraryNotFound(f"VKTL_LIBRARY={env} could not be loaded: {e}") from e
                tried.append(f"{where} ({e})")
                continue
            _loaded, _loaded_from = lib, where
            return lib
        raise LibraryNotFound(
            "the vktl32 library was not found; install the libvktl32-1 package (or make install, then "
            "ldconfig for a prefix the loader searches), or set VKTL_LIBRARY to the library's path "
            "(for a build tree: VKTL_LIBRARY=build/libvktl32.so.1). Tried: " + "; ".join(tried))


def loaded_from() -> str | None:
    """The path or name the library was loaded from, None before it is loaded."""
    return _loaded_from
