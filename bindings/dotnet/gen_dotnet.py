#!/usr/bin/python3
"""Writes bindings/dotnet/Vktl32.Native.cs from exports/exports.txt and include/vktl32.h.

The P/Invoke declaration of every export (name and ordinal from the list,
prototype and documentation from the header), the header's return codes
with their words, and the Linux-only extras. The header is read by the same
code that makes the Python table (python/tools/gen_raw.py). Run it after
changing either file:

    /usr/bin/python3 bindings/dotnet/gen_dotnet.py

With --check it only reports whether the written file is current.
"""
from __future__ import annotations

import argparse
import importlib.util
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
OUTPUT = ROOT / "bindings" / "dotnet" / "Vktl32.Native.cs"

_spec = importlib.util.spec_from_file_location("gen_raw", ROOT / "python" / "tools" / "gen_raw.py")
gen_raw = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(gen_raw)

# The header's C types in C#. Buffers are byte arrays the callee fills or
# reads (char * buffers too: the library reads and writes bytes there); a
# const char * is a string going in. A const char * result is static text:
# an IntPtr, since the marshaller would free a string result.
PARAMETER_TYPES = {
    "int32_t": "int",
    "ReaderHandle": "int",
    "uint32_t": "uint",
    "int16_t": "short",
    "uint16_t": "ushort",
    "unsigned char *": "[In, Out] byte[]",
    "char *": "[In, Out] byte[]",
    "const char *": "[MarshalAs(UnmanagedType.LPStr)] string",
    "uint32_t *": "ref uint",
    "uint16_t *": "ref ushort",
}
RESULT_TYPES = {"int32_t": "int", "int16_t": "short", "uint32_t": "uint", "uint16_t": "ushort",
                "const char *": "IntPtr", "ReaderHandle": "int"}

# C# keywords a parameter may be named after.
KEYWORDS = {"params", "base", "out", "ref", "in", "object", "string", "event", "checked", "fixed", "lock", "operator"}


def c_key(text: str) -> str:
    return " ".join(text.replace("*", " * ").split()).replace("* ", "*").replace(" *", " *")


def prototypes(header: str) -> dict[str, tuple[str, list[tuple[str, str]]]]:
    """name -> (C result type, [(C type, name)]), the header's own spelling."""
    out = {}
    for m in gen_raw.DECLARATION.finditer(header):
        result, name, params = m.group(1), m.group(2), m.group(3).strip()
        plist = []
        if params not in ("", "void"):
            for p in params.split(","):
                pm = gen_raw.PARAMETER.match(" ".join(p.split()))
                if not pm:
                    raise SystemExit(f"gen_dotnet: cannot read parameter '{p}' of {name}")
                plist.append((" ".join(pm.group(1).replace("*", " * ").split()), pm.group(2)))
        out[name] = (" ".join(result.replace("*", " * ").split()), plist)
    return out


def cs_type(table: dict[str, str], c: str, where: str) -> str:
    if c not in table:
        raise SystemExit(f"gen_dotnet: C type '{c}' of {where} has no C# mapping; add it to gen_dotnet.py")
    return table[c]


def code_words(header: str) -> list[tuple[str, int, str]]:
    # The comment starts on the define's line and may go on over the next.
    out = []
    for m in re.finditer(r"#define\s+VKTL_(OK|ERR_\w+)[ \t]+\(?(-?\d+)\)?[ \t]*/\*\*?<?(.*?)\*/", header, re.S):
        words = " ".join(re.sub(r"^\s*\*(?!/)", "", line) for line in m.group(3).splitlines())
        out.append((m.group(1), int(m.group(2)), " ".join(words.split())))
    return out


def xml(text: str) -> str:
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def doc_lines(text: str, indent: str) -> str:
    words, lines, line = xml(text).split(), [], ""
    for w in words:
        if line and len(line) + 1 + len(w) > 96:
            lines.append(line)
            line = w
        else:
            line = f"{line} {w}" if line else w
    if line:
        lines.append(line)
    return "".join(f"{indent}/// {l}\n" for l in lines)


def declaration(name: str, proto: tuple[str, list[tuple[str, str]]], doc: str, ordinal: int | None) -> str:
    result, params = proto
    ret = cs_type(RESULT_TYPES, result, f"{name}'s result")
    args = []
    for ctype, pname in params:
        t = cs_type(PARAMETER_TYPES, ctype, f"{name}({pname})")
        args.append(f"{t} {'@' + pname if pname in KEYWORDS else pname}")
    where = f"Ordinal {ordinal} of vktl32.dll." if ordinal else "Linux only: not in vktl32.dll."
    return (f"        /// <summary>\n{doc_lines(doc, '        ') if doc else ''}        /// {where}\n"
            f"        /// </summary>\n"
            f"        [DllImport(Library, EntryPoint = \"{name}\", CallingConvention = CallingConvention.Winapi, "
            f"ExactSpelling = true)]\n"
            f"        public static extern {ret} {name}({', '.join(args)});\n")


def generate() -> str:
    header = gen_raw.HEADER.read_text()
    documented = gen_raw.read_header(header)
    protos = prototypes(header)
    listed = gen_raw.read_export_list(gen_raw.EXPORT_LIST.read_text())
    missing = [name for _, name in listed if name not in protos]
    if missing:
        raise SystemExit(f"gen_dotnet: exports without a prototype in the header: {', '.join(missing)}")
    listed_names = {name for _, name in listed}
    codes = code_words(header)
    if len(codes) != len(gen_raw.read_codes(header)):
        raise SystemExit("gen_dotnet: a return code in the header has no /* words */ comment")
    out = [
        "// Generated by bindings/dotnet/gen_dotnet.py from exports/exports.txt and\n",
        "// include/vktl32.h; do not edit. Run /usr/bin/python3 bindings/dotnet/gen_dotnet.py\n",
        "// after changing either file.\n",
        "using System;\n",
        "using System.Collections.Generic;\n",
        "using System.Runtime.InteropServices;\n",
        "\n",
        "namespace Vktl32\n{\n",
        "    /// <summary>\n",
        "    /// The library's exports as declared in vktl32.h. The library is found by the name\n",
        "    /// \"vktl32\": vktl32.dll on Windows (beside the program or on PATH; the 32-bit or the\n",
        "    /// 64-bit one, as the process is), libvktl32.so.1 on Linux (Mono maps the name through\n",
        "    /// Vktl32.Interop.dll.config; .NET through the resolver below).\n",
        "    /// </summary>\n",
        "    public static partial class Native\n    {\n",
        "        /// <summary>The name every declaration imports from.</summary>\n",
        "        public const string Library = \"vktl32\";\n\n",
        "        /// <summary>The shared library's file name on Linux.</summary>\n",
        "        public const string LinuxLibrary = \"libvktl32.so.1\";\n\n",
        "#if NETCOREAPP3_0_OR_GREATER\n",
        "        static Native()\n        {\n",
        "            NativeLibrary.SetDllImportResolver(typeof(Native).Assembly, (name, assembly, path) =>\n",
        "                name == Library && !OperatingSystem.IsWindows() && NativeLibrary.TryLoad(LinuxLibrary, assembly, path, out IntPtr h)\n",
        "                    ? h : IntPtr.Zero);\n",
        "        }\n",
        "#endif\n\n",
    ]
    for ordinal, name in listed:
        out.append(declaration(name, protos[name], documented[name][2], ordinal) + "\n")
    for name, proto in protos.items():
        if name not in listed_names:
            out.append(declaration(name, proto, documented[name][2], None) + "\n")
    out.append("        /// <summary>Every export of vktl32.dll: ordinal and name, as exports/exports.txt lists them.</summary>\n")
    out.append("        public static readonly KeyValuePair<int, string>[] Exports =\n        {\n")
    for ordinal, name in listed:
        out.append(f"            new KeyValuePair<int, string>({ordinal}, \"{name}\"),\n")
    out.append("        };\n    }\n\n")
    out.append("    /// <summary>The library's return codes (vktl32.h).</summary>\n")
    out.append("    public static class Codes\n    {\n")
    for name, value, words in codes:
        out.append(f"        /// <summary>{xml(words)}</summary>\n        public const int {name} = {value};\n")
    out.append("\n        /// <summary>Each code's words, as vktl_strerror gives them.</summary>\n")
    out.append("        public static readonly Dictionary<int, string> Words = new Dictionary<int, string>\n        {\n")
    for name, value, words in codes:
        text = words.replace("\\", "\\\\").replace('"', '\\"')
        out.append(f"            {{ {name}, \"{text}\" }},\n")
    out.append("        };\n    }\n}\n")
    return "".join(out)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--check", action="store_true", help="report whether the file is current, write nothing")
    args = parser.parse_args()
    text = generate()
    if args.check:
        if OUTPUT.exists() and OUTPUT.read_text() == text:
            return 0
        print(f"gen_dotnet: {OUTPUT.relative_to(ROOT)} is out of date; run bindings/dotnet/gen_dotnet.py",
              file=sys.stderr)
        return 1
    tmp = OUTPUT.with_suffix(".tmp")
    tmp.write_text(text)
    tmp.replace(OUTPUT)
    return 0


if __name__ == "__main__":
    sys.exit(main())
