"""Every export of the library with its exact ctypes prototype.

The prototypes come from _exports.py, which python/tools/gen_raw.py writes
from the export list and the public header; nothing here is written out per
function. Names resolve on first use, so importing this module does not load
the library:

    from vktl import raw
    buf = (ctypes.c_ubyte * 256)()
    code = raw.rf_get_status(handle, buf)

Arguments follow the C header: integers, ``(ctypes.c_ubyte * n)`` arrays for
``unsigned char *``, bytes or ``ctypes.create_string_buffer`` for ``char *``,
``ctypes.byref(ctypes.c_uint32())`` for ``uint32_t *``. Calls go straight to
the library, which runs one call at a time per handle and keeps the length
of the last reply per thread (rf_get_datalen), so raw calls may be made from
several threads. Results are the library's codes, unchecked.
"""
from __future__ import annotations

import ctypes
from typing import Any

from . import _exports
from ._library import LOCK, is_windows, load, loaded_from

__all__ = ["EXPORT_NAMES", "Function", "PROTOTYPES", "Prototype", "function", "has", "load", "loaded_from"]

CTYPES: dict[str, Any] = {
    "i32": ctypes.c_int32,
    "u32": ctypes.c_uint32,
    "i16": ctypes.c_int16,
    "u16": ctypes.c_uint16,
    "bytes": ctypes.POINTER(ctypes.c_ubyte),
    "text": ctypes.c_char_p,
    "u32*": ctypes.POINTER(ctypes.c_uint32),
    "u16*": ctypes.POINTER(ctypes.c_uint16),
}


class Prototype:
    """One declaration of the header: name, ordinal (None for a Linux-only
    extra), result and parameter types, and the header's comment."""

    def __init__(self, name: str, ordinal: int | None, result: str, parameters: tuple[tuple[str, str], ...], doc: str) -> None:
        self.name = name
        self.ordinal = ordinal
        self.restype = CTYPES[result]
        self.parameters = tuple(p for p, _ in parameters)
        self.argtypes = tuple(CTYPES[t] for _, t in parameters)
        args = ", ".join(f"{p}: {t}" for p, t in parameters)
        self.doc = f"{name}({args}) -> {result}\n\n{doc}"


PROTOTYPES: dict[str, Prototype] = {}
for _ordinal, _name, _result, _params, _doc in _exports.EXPORTS:
    PROTOTYPES[_name] = Prototype(_name, _ordinal, _result, _params, _doc)
# Linux-only extras do not exist in the DLL.
if not is_windows():
    for _name, _result, _params, _doc in _exports.EXTRAS:
        PROTOTYPES[_name] = Prototype(_name, None, _result, _params, _doc)

EXPORT_NAMES: tuple[str, ...] = tuple(e[1] for e in _exports.EXPORTS)


class Function:
    """An export bound to its prototype."""

    def __init__(self, prototype: Prototype, c_function: Any) -> None:
        self.prototype = prototype
        self.__name__ = prototype.name
        self.__doc__ = prototype.doc
        self._c = c_function

    @property
    def argtypes(self) -> tuple[Any, ...]:
        return tuple(self._c.argtypes)

    @property
    def restype(self) -> Any:
        return self._c.restype

    def __call__(self, *args: Any) -> Any:
        return self._c(*args)

    def __repr__(self) -> str:
        return f"<vktl.raw.{self.__name__}>"


_bound: dict[str, Function | None] = {}


def function(name: str) -> Function | None:
    """The export `name` bound to its prototype, or None when the loaded
    library lacks it (a Linux-only extra of a newer build, say)."""
    with LOCK:
        if name in _bound:
            return _bound[name]
        proto = PROTOTYPES[name]
        lib = load()
        try:
            c_function = getattr(lib, name)
        except AttributeError:
            if proto.ordinal is not None:
                raise
            _bound[name] = None
            return None
        c_function.restype = proto.restype
        c_function.argtypes = list(proto.argtypes)
        _bound[name] = Function(proto, c_function)
        return _bound[name]


def has(name: str) -> bool:
    """Whether the loaded library provides the export `name`."""
    return name in PROTOTYPES and function(name) is not None


def __getattr__(name: str) -> Function:
    if name not in PROTOTYPES:
        raise AttributeError(f"module 'vktl.raw' has no attribute '{name}'")
    f = function(name)
    if f is None:
        raise AttributeError(f"the loaded library ({loaded_from()}) has no export '{name}'")
    return f


def __dir__() -> list[str]:
    return sorted(list(globals()) + list(PROTOTYPES))
