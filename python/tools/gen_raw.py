#!/usr/bin/python3
"""Writes the generated modules of python/vktl from the files they follow.

_exports.py and _codes.py come from exports/exports.txt and include/vktl32.h:
the export list gives the names and ordinals, the header the prototypes and
their comments, so the Python prototypes follow both and never drift from
them. The return codes become a class written out as source, so that type
checkers see each member (vktl.Code.TIMEOUT). _access_words.py comes from
tools/vktl/mf_access_words.def, the MIFARE access-condition words the
command-line tool uses too, and _layout.py from protocol/mifare_layout.h, the
MIFARE Classic layout every part of the project shares. Run it after changing
any of these files:

    /usr/bin/python3 python/tools/gen_raw.py

With --check it only reports whether the written files are current.
"""
from __future__ import annotations

import argparse
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
HEADER = ROOT / "include" / "vktl32.h"
EXPORT_LIST = ROOT / "exports" / "exports.txt"
OUTPUT = ROOT / "python" / "vktl" / "_exports.py"
CODES_OUTPUT = ROOT / "python" / "vktl" / "_codes.py"
ACCESS_WORDS = ROOT / "tools" / "vktl" / "mf_access_words.def"
ACCESS_OUTPUT = ROOT / "python" / "vktl" / "_access_words.py"
LAYOUT = ROOT / "protocol" / "mifare_layout.h"
LAYOUT_OUTPUT = ROOT / "python" / "vktl" / "_layout.py"

# C types of the header, by the short names the raw module maps to ctypes.
TYPES = {
    "int32_t": "i32",
    "ReaderHandle": "i32",
    "uint32_t": "u32",
    "int16_t": "i16",
    "uint16_t": "u16",
    "unsigned char *": "bytes",
    "char *": "text",
    "const char *": "text",
    "uint32_t *": "u32*",
    "uint16_t *": "u16*",
}

DECLARATION = re.compile(r"^VKTL_API\s+(.+?)\s*VKTL_CALL\s+(\w+)\s*\((.*?)\)\s*;", re.S | re.M)
COMMENT = re.compile(r"/\*(.*?)\*/", re.S)
PARAMETER = re.compile(r"^(.*?)(\w+)$")


def c_type(text: str) -> str:
    key = " ".join(text.replace("*", " * ").split())
    if key not in TYPES:
        raise SystemExit(f"gen_raw: C type '{key}' has no mapping; add it to TYPES")
    return TYPES[key]


def parse_parameter(text: str) -> tuple[str, str]:
    text = " ".join(text.split())
    match = PARAMETER.match(text)
    if not match:
        raise SystemExit(f"gen_raw: cannot read parameter '{text}'")
    return match.group(2), c_type(match.group(1).strip())


def clean_comment(body: str) -> str:
    lines = [re.sub(r"^\s*\*? ?", "", line).rstrip() for line in body.strip().splitlines()]
    return " ".join(line for line in lines if line).strip()


def read_header(text: str) -> dict[str, tuple[str, tuple[tuple[str, str], ...], str]]:
    """name -> (result type, parameters, comment that documents it)."""
    out: dict[str, tuple[str, tuple[tuple[str, str], ...], str]] = {}
    # Walk comments and declarations in order: a comment documents the
    # declarations that follow it up to the next comment; section rulers
    # ("---- ... ----") document nothing.
    tokens = sorted(
        [(m.start(), "comment", m) for m in COMMENT.finditer(text)]
        + [(m.start(), "decl", m) for m in DECLARATION.finditer(text)],
        key=lambda t: t[0],
    )
    doc = ""
    last_was_decl = False
    for _, kind, m in tokens:
        if kind == "comment":
            body = clean_comment(m.group(1)).removeprefix("<").strip()
            if body in ("@{", "@}"):  # the reference's group markers document nothing
                continue
            if body.startswith("----"):
                doc, last_was_decl = "", False
                # A ruler may carry a family's common text after it.
                continue
            doc = body if last_was_decl or not doc else doc + " " + body
            last_was_decl = False
            continue
        result, name, params = m.group(1), m.group(2), m.group(3).strip()
        parameters = () if params in ("", "void") else tuple(parse_parameter(p) for p in params.split(","))
        out[name] = (c_type(result), parameters, doc)
        last_was_decl = True
    return out


def read_export_list(text: str) -> list[tuple[int, str]]:
    out = []
    for line in text.splitlines():
        line = line.split("#", 1)[0].split()
        if line:
            out.append((int(line[0]), line[1]))
    return out


# The comment after a code may be a documentation comment ("/**< ... */").
CODE_DEFINE = re.compile(r"#define\s+VKTL_(OK|ERR_\w+)\s+\(?(-?\d+)\)?[ \t]*(?:/\*(?:\*<)?(.*?)\*/)?")


def read_codes(text: str) -> list[tuple[str, int]]:
    return [(m.group(1), int(m.group(2))) for m in CODE_DEFINE.finditer(text)]


def generate_codes() -> str:
    """The return codes as an IntEnum written out, each with the header's words."""
    members = []
    for m in CODE_DEFINE.finditer(HEADER.read_text()):
        name, value, words = m.group(1).removeprefix("ERR_"), int(m.group(2)), " ".join((m.group(3) or "").split())
        members.append(f"    {name} = {value}" + (f"  # {words}" if words else "") + "\n")
    return (
        "# Generated by python/tools/gen_raw.py from include/vktl32.h; do not edit.\n"
        "# Run /usr/bin/python3 python/tools/gen_raw.py after changing the header.\n"
        '"""The return codes the public header names."""\n'
        "from __future__ import annotations\n\n"
        "import enum\n\n"
        '__all__ = ["Code"]\n\n\n'
        "class Code(enum.IntEnum):\n"
        '    """The return codes the public header names (VKTL_ERR_TIMEOUT is Code.TIMEOUT)."""\n\n'
        + "".join(members)
    )


def read_text_kinds(text: str) -> list[tuple[str, int]]:
    return [(m.group(1), int(m.group(2))) for m in re.finditer(r"#define\s+VKTL_TEXT_(\w+)\s+(\d+)", text)]


def generate() -> str:
    header = HEADER.read_text()
    declared = read_header(header)
    listed = read_export_list(EXPORT_LIST.read_text())
    missing = [name for _, name in listed if name not in declared]
    if missing:
        raise SystemExit(f"gen_raw: exports without a prototype in the header: {', '.join(missing)}")
    listed_names = {name for _, name in listed}
    exports = tuple((ordinal, name) + declared[name] for ordinal, name in listed)
    extras = tuple((name,) + proto for name, proto in declared.items() if name not in listed_names)
    codes = tuple(read_codes(header))
    text_kinds = tuple(read_text_kinds(header))
    return (
        "# Generated by python/tools/gen_raw.py from exports/exports.txt and\n"
        "# include/vktl32.h; do not edit. Run /usr/bin/python3 python/tools/gen_raw.py\n"
        "# after changing either file.\n"
        "#\n"
        "# EXPORTS: (ordinal, name, result, ((parameter, type), ...), comment).\n"
        "# EXTRAS: the same without ordinal: Linux-only exports of the shared library.\n"
        "# CODES: (name, value) of the return codes the header names.\n"
        "# TEXT_KINDS: (name, value) of the kinds of values vktl_status_text has words for.\n"
        "# Types: i32/u32/i16/u16 integers, bytes = unsigned char *, text = char *,\n"
        "# u32*/u16* pointers to integers.\n"
        '__all__ = ["CODES", "EXPORTS", "EXTRAS", "TEXT_KINDS"]\n\n'
        f"EXPORTS = (\n{rows(exports)})\n\n"
        f"EXTRAS = (\n{rows(extras)})\n\n"
        f"CODES = (\n{rows(codes)})\n\n"
        f"TEXT_KINDS = (\n{rows(text_kinds)})\n"
    )


def generate_access_words() -> str:
    """The access-condition words as two tuples indexed by condition."""
    tables: dict[str, list[str]] = {"DATA": [], "TRAILER": []}
    for number, line in enumerate(ACCESS_WORDS.read_text().splitlines(), 1):
        if not line.strip() or line.startswith("//"):
            continue
        m = re.fullmatch(r'(DATA|TRAILER)\((\d), "([^"\\]*)"\)', line.strip())
        if not m or int(m.group(2)) != len(tables[m.group(1)]):
            raise SystemExit(f"gen_raw: {ACCESS_WORDS.name}:{number}: expected DATA(n, \"words\") or "
                             "TRAILER(n, \"words\"), each kind numbered 0 to 7 in order")
        tables[m.group(1)].append(m.group(3))
    if any(len(words) != 8 for words in tables.values()):
        raise SystemExit(f"gen_raw: {ACCESS_WORDS.name} must give words for conditions 0 to 7 of each kind")
    out = (
        "# Generated by python/tools/gen_raw.py from tools/vktl/mf_access_words.def;\n"
        "# do not edit. Run /usr/bin/python3 python/tools/gen_raw.py after changing it.\n"
        '"""What each MIFARE Classic access condition (0..7) lets the keys do."""\n\n'
        '__all__ = ["DATA_RIGHTS", "TRAILER_RIGHTS"]\n'
    )
    for kind, words in tables.items():
        out += f"\n{kind}_RIGHTS = (\n" + "".join(f"    {w!r},\n" for w in words) + ")\n"
    return out


LAYOUT_CONSTANT = re.compile(r"^inline constexpr int k(\w+) = ([^;]+);", re.M)


def generate_layout() -> str:
    """The layout's constants, each an integer expression of numbers and earlier constants."""
    values: dict[str, int] = {}

    def python_name(name: str) -> str:  # SmallSectors -> SMALL_SECTORS
        return re.sub(r"(?<!^)([A-Z])", r"_\1", name).upper()

    for name, expression in LAYOUT_CONSTANT.findall(LAYOUT.read_text()):
        text = re.sub(r"k(\w+)", lambda m: str(values[python_name(m.group(1))]), expression.split("//")[0])
        if not re.fullmatch(r"[\d\s+*/()-]+", text):
            raise SystemExit(f"gen_raw: {LAYOUT.name}: k{name} is not an integer expression")
        values[python_name(name)] = int(eval(text.replace("/", "//")))  # digits and operators only
    if not values:
        raise SystemExit(f"gen_raw: no constants found in {LAYOUT.relative_to(ROOT)}")
    names = ", ".join(f'"{n}"' for n in values)
    out = (
        "# Generated by python/tools/gen_raw.py from protocol/mifare_layout.h;\n"
        "# do not edit. Run /usr/bin/python3 python/tools/gen_raw.py after changing it.\n"
        '"""The MIFARE Classic layout: sectors of four blocks, then of sixteen."""\n\n'
        f"__all__ = [{names}]\n\n"
    )
    return out + "".join(f"{n} = {v}\n" for n, v in values.items())


def generated() -> list[tuple[pathlib.Path, str]]:
    """Each generated file with the text it must hold."""
    return [(OUTPUT, generate()), (CODES_OUTPUT, generate_codes()), (ACCESS_OUTPUT, generate_access_words()),
            (LAYOUT_OUTPUT, generate_layout())]


def rows(items: tuple) -> str:
    # One entry a line, its comment on the next: easy to read in a diff.
    out = []
    for item in items:
        if isinstance(item[-1], str) and len(item) > 2:
            out.append(f"    ({', '.join(repr(x) for x in item[:-1])},\n     {item[-1]!r}),\n")
        else:
            out.append(f"    {item!r},\n")
    return "".join(out)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--check", action="store_true", help="report whether the file is current, write nothing")
    args = parser.parse_args()
    outputs = generated()
    if args.check:
        stale = [path for path, text in outputs if not path.exists() or path.read_text() != text]
        for path in stale:
            print(f"gen_raw: {path.relative_to(ROOT)} is out of date; run python/tools/gen_raw.py", file=sys.stderr)
        return 1 if stale else 0
    for path, text in outputs:
        tmp = path.with_suffix(".tmp")
        tmp.write_text(text)
        tmp.replace(path)
    return 0


if __name__ == "__main__":
    sys.exit(main())
