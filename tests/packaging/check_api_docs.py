#!/usr/bin/python3
"""Every function the public header declares has documentation that the
API reference shows: reads the documentation generator's XML output.

    check_api_docs.py XML_DIR HEADER
"""
import pathlib
import re
import sys
import xml.etree.ElementTree as ET


def text_of(node):
    return "".join(node.itertext()).strip() if node is not None else ""


def main(xml_dir, header):
    source = pathlib.Path(header).read_text(encoding="utf-8")
    functions = re.findall(r"VKTL_API\s+[^;]*?VKTL_CALL\s+(\w+)\s*\(", source)
    codes = re.findall(r"^#define\s+(VKTL_(?:OK|ERR_\w+))\b", source, re.M)
    documented = {}
    for path in pathlib.Path(xml_dir).glob("*vktl32_8h.xml"):
        for member in ET.parse(path).iter("memberdef"):
            name = text_of(member.find("name"))
            documented[name] = text_of(member.find("briefdescription")) + text_of(member.find("detaileddescription"))
    failures = [f"{name}: no documentation in the API reference" for name in functions + codes if not documented.get(name)]
    if len(functions) < 177:
        failures.append(f"read only {len(functions)} functions from {header}")
    for f in failures:
        print("FAIL", f)
    print(f"check_api_docs: {len(functions)} functions and {len(codes)} codes checked")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:3]))
