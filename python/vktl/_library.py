"""Finding and loading the shared library, and the lock of its process-wide settings.

The library runs one call at a time per handle by itself; each Reader holds
its own lock across an operation of several calls. LOCK guards what is one
for the whole process: loading the library, and the check mode, held from
setting it to the open that relies on it. It is re-entrant.
"""
from __future__ import annotations

import ctypes
import ctypes.util
import os
import pathlib
import sys
import threading

LOCK = threading.RLock()

__all__ = ["DLL_NAME", "LOCK", "LibraryNotFound", "SONAME", "candidates", "in_checkout", "is_windows", "load",
           "loaded_from"]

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
        if sys.platform == "win32":
            loader = ctypes.WinDLL  # stdcall
        else:
            loader = ctypes.CDLL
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
