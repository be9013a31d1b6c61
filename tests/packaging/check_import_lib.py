#!/usr/bin/python3
"""Checks an import library for vktl32.dll (vktl32.lib, libvktl32.dll.a).

Each listed export must be imported by its undecorated name, the name the
DLL exports. For i386 the library's symbols carry the stdcall decoration a
caller compiled against vktl32.h refers to (_rf_read@12 and
__imp__rf_read@12), with the argument size the .def gives; for x86-64 they
are the plain names (rf_read, __imp_rf_read). Every member is of the given
machine. Nothing else may be imported. Reads the archive and its COFF
members itself (GNU dlltool's and LLVM's layouts), so the check does not
hang on one tool's output format.

  check_import_lib.py LIBRARY DEF_FILE EXPORTS_TXT [i386|x86-64]
"""
import re
import struct
import sys


def members(data):
    if not data.startswith(b"!<arch>\n"):
        raise ValueError("not an ar archive")
    at, long_names = 8, b""
    while at + 60 <= len(data):
        header = data[at:at + 60]
        name = header[:16].decode("ascii").rstrip()
        size = int(header[48:58].decode("ascii"))
        body = data[at + 60:at + 60 + size]
        at += 60 + size + (size & 1)
        if name == "//":
            long_names = body
            continue
        if name in ("/", "/SYM64/", "__.SYMDEF"):
            continue  # symbol index
        if re.fullmatch(r"/\d+", name):
            start = int(name[1:])
            name = long_names[start:long_names.index(b"\n", start)].decode("ascii")
        yield name.rstrip("/"), body


MACHINES = {"i386": 0x14C, "x86-64": 0x8664}


def coff(body, want_machine):
    """(import name or None, dll name or None, external defined symbols)."""
    sig1, sig2 = struct.unpack_from("<HH", body)
    if sig1 == 0 and sig2 == 0xFFFF:  # short import object (lib.exe style)
        machine, = struct.unpack_from("<H", body, 6)
        if machine != want_machine:
            raise ValueError(f"machine {machine:#x}, not {want_machine:#x}")
        name_type = (struct.unpack_from("<H", body, 18)[0] >> 2) & 7
        symbol, dll = body[20:].split(b"\0")[:2]
        symbol = symbol.decode("ascii")
        name = symbol
        if name_type >= 2:
            name = name.lstrip("?@_")
        if name_type == 3:
            name = name.split("@")[0]
        return name, dll.decode("ascii"), {symbol, "__imp_" + symbol}
    machine, nsections, _, symtab, nsyms, opt, _ = struct.unpack_from("<HHIIIHH", body)
    if machine != want_machine:
        raise ValueError(f"machine {machine:#x}, not {want_machine:#x}")
    strings_at = symtab + 18 * nsyms

    def string(offset):
        end = body.index(b"\0", strings_at + offset)
        return body[strings_at + offset:end].decode("ascii")

    import_name = dll = name_table = None
    for i in range(nsections):
        sec = body[20 + opt + 40 * i:20 + opt + 40 * (i + 1)]
        sname = sec[:8].rstrip(b"\0").decode("ascii")
        if sname.startswith("/"):
            sname = string(int(sname[1:]))
        raw_size, raw_at = struct.unpack_from("<II", sec, 16)
        raw = body[raw_at:raw_at + raw_size]
        if sname == ".idata$6" and raw_size > 2:
            import_name = raw[2:].split(b"\0")[0].decode("ascii")
            name_table = raw
        if sname == ".idata$7" and raw.rstrip(b"\0").endswith(b".dll"):
            dll = raw.rstrip(b"\0").decode("ascii")
    defined = set()
    i = 0
    while i < nsyms:
        rec = body[symtab + 18 * i:symtab + 18 * (i + 1)]
        if rec[:4] == b"\0\0\0\0":
            sym = string(struct.unpack_from("<I", rec, 4)[0])
        else:
            sym = rec[:8].rstrip(b"\0").decode("ascii")
        _, section, _, storage, aux = struct.unpack_from("<IhHBB", rec, 8)
        if storage == 2 and section > 0:
            defined.add(sym)
        i += 1 + aux
    if any(sym.startswith("__IMPORT_DESCRIPTOR_") for sym in defined):
        # LLVM's descriptor member: its .idata$6 is the DLL's name, no hint.
        dll = name_table.split(b"\0")[0].decode("ascii") if name_table else dll
        import_name = None
    return import_name, dll, defined


def main(library, def_file, exports_txt, machine="i386"):
    want_machine = MACHINES[machine]
    with open(exports_txt) as f:
        listed = {line.split()[1] for line in f if line.strip() and not line.startswith("#")}
    with open(def_file) as f:
        arg_size = dict(re.findall(r"^\s+(\w+)@(\d+)\s+@\d+", f.read(), re.M))
    with open(library, "rb") as f:
        data = f.read()
    failures, imported, dlls = [], {}, set()
    for member, body in members(data):
        name, dll, defined = coff(body, want_machine)
        if dll:
            dlls.add(dll)
        if name is None:
            continue
        if machine == "i386":
            want = {f"_{name}@{arg_size.get(name, '?')}", f"__imp__{name}@{arg_size.get(name, '?')}"}
        else:
            want = {name, f"__imp_{name}"}
        if not want <= defined:
            failures.append(f"{member}: imports {name} but defines {sorted(defined)}, not {sorted(want)}")
        if name in imported:
            failures.append(f"{name} imported twice ({imported[name]}, {member})")
        imported[name] = member
    for name in sorted(listed - imported.keys()):
        failures.append(f"{name} is not imported")
    for name in sorted(imported.keys() - listed):
        failures.append(f"{name} is imported but not listed in exports.txt")
    if not any(d.lower() == "vktl32.dll" for d in dlls):
        failures.append(f"the imports are not from vktl32.dll but {sorted(dlls)}")
    for f in failures:
        print("FAIL", library + ":", f)
    print(f"check_import_lib: {library}: {len(imported)} imports checked against {len(listed)} listed exports")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:5]))
