"""vktl.raw against the header and the export list it was generated from."""
from __future__ import annotations

import ctypes
import re
import runpy

from conftest import PYTHON_DIR, SOURCE_TREE
import vktl
from vktl import _exports, raw

# The header's C types as ctypes, written here independently of the generator.
C_TYPES = {
    "int32_t": ctypes.c_int32,
    "ReaderHandle": ctypes.c_int32,
    "uint32_t": ctypes.c_uint32,
    "int16_t": ctypes.c_int16,
    "unsigned char*": ctypes.POINTER(ctypes.c_ubyte),
    "char*": ctypes.c_char_p,
    "const char*": ctypes.c_char_p,
    "uint32_t*": ctypes.POINTER(ctypes.c_uint32),
    "uint16_t*": ctypes.POINTER(ctypes.c_uint16),
}


def header_declarations() -> dict[str, tuple[object, list[object]]]:
    text = (SOURCE_TREE / "include" / "vktl32.h").read_text()
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    text = "\n".join(line for line in text.splitlines() if not line.lstrip().startswith("#"))
    out = {}
    for result, name, params in re.findall(r"VKTL_API\s+([\w\s\*]+?)\s*VKTL_CALL\s+(\w+)\s*\(([^)]*)\)\s*;", text):
        types = []
        for p in params.split(","):
            p = " ".join(p.split())
            if p in ("", "void"):
                continue
            c_type = re.sub(r"\s*\w+$", "", p).replace(" *", "*")
            types.append(C_TYPES[c_type])
        out[name] = (C_TYPES[result.replace(" *", "*")], types)
    return out


def export_list() -> dict[str, int]:
    out = {}
    for line in (SOURCE_TREE / "exports" / "exports.txt").read_text().splitlines():
        fields = line.split("#", 1)[0].split()
        if fields:
            out[fields[1]] = int(fields[0])
    return out


def test_every_listed_export_is_bound_at_its_ordinal():
    listed = export_list()
    assert len(listed) == 176
    assert {n: raw.PROTOTYPES[n].ordinal for n in raw.EXPORT_NAMES} == listed
    for name in listed:
        assert raw.function(name) is not None, name


def test_prototypes_match_the_header():
    declared = header_declarations()
    listed = export_list()
    assert set(listed) <= set(declared)
    for name, (result, params) in declared.items():
        f = raw.function(name)
        if f is None:  # a Linux-only extra this build of the library lacks
            assert name not in listed
            continue
        assert f.restype is result, name
        assert list(f.argtypes) == params, name
        assert (raw.PROTOTYPES[name].ordinal is None) == (name not in listed), name


def test_generated_files_are_current():
    # Comments too: they are the docstrings of vktl.raw and the words of vktl.Code.
    gen = runpy.run_path(str(PYTHON_DIR / "tools" / "gen_raw.py"))
    for path, text in gen["generated"]():
        assert path.read_text() == text, f"{path.name} is out of date: run /usr/bin/python3 python/tools/gen_raw.py"


def test_codes_are_the_headers():
    assert [(m.name, m.value) for m in vktl.Code] == [(n.removeprefix("ERR_"), v) for n, v in _exports.CODES]
    assert vktl.Code.TIMEOUT == -17 and vktl.Code(-48) is vktl.Code.ARG


def test_raw_calls_take_ctypes_buffers():
    text = ctypes.create_string_buffer(9)
    assert raw.hex_a((ctypes.c_ubyte * 4)(0xDE, 0xAD, 0x10, 0x01), text, 4) == 0
    assert text.value == b"DEAD1001"
    out = (ctypes.c_ubyte * 3)()
    assert raw.a_hex(b"0aZ1", out, 4) == -1
    assert out[0] == 0x0A
    assert raw.rf_get_status(0, (ctypes.c_ubyte * 256)()) == -37
