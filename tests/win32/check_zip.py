#!/usr/bin/python3
"""Checks the Windows zip: exactly the files an integrator is promised, each
DLL and program of its width, both DLLs with every listed export by its name
at its ordinal and nothing else, the header and .NET files as in the source
tree. Reads the PE files itself.

  check_zip.py ZIP
"""
import pathlib
import re
import struct
import sys
import zipfile

ROOT = pathlib.Path(__file__).resolve().parents[2]

# Path in the zip -> what it must be: a PE of a machine, or a source file.
I386, AMD64 = 0x14C, 0x8664
EXPECTED = {
    "bin/vktl32.dll": ("dll", I386),
    "bin/vktl.exe": ("exe", I386),
    "bin/x64/vktl32.dll": ("dll", AMD64),
    "bin/x64/vktl.exe": ("exe", AMD64),
    "include/vktl32.h": ("source", "include/vktl32.h"),
    "lib/vktl32.def": ("def", I386),
    "lib/vktl32.lib": ("lib", I386),
    "lib/libvktl32.dll.a": ("lib", I386),
    "lib/x64/vktl32.def": ("def", AMD64),
    "lib/x64/vktl32.lib": ("lib", AMD64),
    "lib/x64/libvktl32.dll.a": ("lib", AMD64),
    "dotnet/Vktl32.Native.cs": ("source", "bindings/dotnet/Vktl32.Native.cs"),
    "dotnet/Reader.cs": ("source", "bindings/dotnet/Reader.cs"),
    "dotnet/Example.cs": ("source", "bindings/dotnet/Example.cs"),
    "dotnet/Vktl32.Interop.dll.config": ("source", "bindings/dotnet/Vktl32.Interop.dll.config"),
    "dotnet/README.md": ("source", "bindings/dotnet/README.md"),
    "examples/status.c": ("source", "examples/status.c"),
    "examples/read_block.c": ("source", "examples/read_block.c"),
    "examples/apdu.c": ("source", "examples/apdu.c"),
    "examples/reader.h": ("source", "examples/reader.h"),
    "examples/README.md": ("source", "examples/README.md"),
    "README.md": ("source", "packaging/windows/README.md"),
    "LICENSE.txt": ("source", "LICENSE"),
}


def listed_exports():
    out = {}
    for line in (ROOT / "exports" / "exports.txt").read_text().splitlines():
        line = line.split("#", 1)[0].split()
        if line:
            out[line[1]] = int(line[0])
    return out


def pe(data):
    """(machine, characteristics, {name: ordinal}) of a PE image file."""
    if data[:2] != b"MZ":
        raise ValueError("not an MZ image")
    at = struct.unpack_from("<I", data, 0x3C)[0]
    if data[at:at + 4] != b"PE\0\0":
        raise ValueError("no PE signature")
    machine, nsections, _, _, _, opt_size, characteristics = struct.unpack_from("<HHIIIHH", data, at + 4)
    opt = at + 24
    magic = struct.unpack_from("<H", data, opt)[0]
    dirs = opt + (96 if magic == 0x10B else 112)
    export_rva, _ = struct.unpack_from("<II", data, dirs)
    sections = []
    for i in range(nsections):
        s = opt + opt_size + 40 * i
        vsize, va, raw_size, raw_at = struct.unpack_from("<IIII", data, s + 8)
        sections.append((va, max(vsize, raw_size), raw_at))

    def offset(rva):
        for va, size, raw_at in sections:
            if va <= rva < va + size:
                return raw_at + rva - va
        raise ValueError(f"RVA {rva:#x} in no section")

    exports = {}
    if export_rva:
        e = offset(export_rva)
        base, nfuncs, nnames, funcs, names, ordinals = struct.unpack_from("<IIIIII", data, e + 16)
        for i in range(nnames):
            name_rva = struct.unpack_from("<I", data, offset(names) + 4 * i)[0]
            n = offset(name_rva)
            name = data[n:data.index(b"\0", n)].decode("ascii")
            exports[name] = base + struct.unpack_from("<H", data, offset(ordinals) + 2 * i)[0]
    return machine, characteristics, exports


def main(zip_path):
    failures = []
    listed = listed_exports()
    with zipfile.ZipFile(zip_path) as z:
        names = [n for n in z.namelist() if not n.endswith("/")]
        roots = {n.split("/", 1)[0] for n in names}
        if len(roots) != 1:
            failures.append(f"the zip has {len(roots)} top folders, not one: {sorted(roots)}")
        root = sorted(roots)[0]
        inside = {n.split("/", 1)[1]: n for n in names if "/" in n}
        for extra in sorted(set(inside) - set(EXPECTED)):
            failures.append(f"{extra} is not one of the files the zip promises")
        for path, (kind, what) in EXPECTED.items():
            if path not in inside:
                failures.append(f"{path} is missing")
                continue
            data = z.read(inside[path])
            if kind in ("dll", "exe"):
                try:
                    machine, characteristics, exports = pe(data)
                except ValueError as e:
                    failures.append(f"{path}: {e}")
                    continue
                if machine != what:
                    failures.append(f"{path}: machine {machine:#x}, not {what:#x}")
                is_dll = bool(characteristics & 0x2000)
                if is_dll != (kind == "dll"):
                    failures.append(f"{path}: {'a DLL' if is_dll else 'no DLL'}")
                if kind == "dll" and exports != listed:
                    missing = sorted(set(listed) - set(exports))
                    extra = sorted(set(exports) - set(listed))
                    moved = sorted(n for n in set(listed) & set(exports) if listed[n] != exports[n])
                    failures.append(f"{path}: exports differ from exports.txt: missing {missing}, extra {extra}, "
                                    f"at other ordinals {moved}")
            elif kind == "def":
                entries = dict((n, int(o)) for n, o in re.findall(r"^\s+(\w+)(?:@\d+)?\s+@(\d+)", data.decode(), re.M))
                decorated = re.findall(r"^\s+\w+@\d+\s", data.decode(), re.M)
                if entries != listed:
                    failures.append(f"{path}: its names and ordinals are not those of exports.txt")
                if (what == I386) != (len(decorated) == len(listed)):
                    failures.append(f"{path}: {len(decorated)} names carry a stdcall size")
            elif kind == "lib":
                if not data.startswith(b"!<arch>\n"):
                    failures.append(f"{path}: not an archive")
            elif kind == "source":
                if data != (ROOT / what).read_bytes():
                    failures.append(f"{path} differs from {what}")
    for f in failures:
        print("FAIL", f)
    print(f"check_zip: {zip_path}: {len(EXPECTED)} files checked, {len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
