#!/usr/bin/python3
"""Checks the man pages in packaging/man/.

Each page must pass `mandoc -T lint` and `groff -man -ww -z` without a single
warning and render with `man -l`. The pages must also keep up with what they
describe, read from the built programs and the header themselves:
  vktl(1)      every command path (`mf value inc`) and long option the tool has
  vktl-sim(1)  every option `vktl-sim --help` lists
  vktl32(3)    every function and every return code name the header declares

  check_man.py MAN_DIR VKTL VKTL_SIM HEADER
"""
import os
import re
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cli_tree  # noqa: E402

PAGES = ["vktl.1", "vktl-sim.1", "vktl32.3"]


def run(cmd, **kw):
    return subprocess.run(cmd, capture_output=True, text=True, timeout=60, **kw)


def lint(path):
    """Warnings of the formatters, as a list of lines."""
    problems = []
    if shutil.which("mandoc"):
        out = run(["mandoc", "-T", "lint", "-W", "warning", path])
        problems += [f"mandoc: {l}" for l in (out.stdout + out.stderr).splitlines() if l.strip()]
        if out.returncode != 0 and not problems:
            problems.append(f"mandoc exited {out.returncode}")
    out = run(["groff", "-man", "-ww", "-z", path])
    problems += [f"groff: {l}" for l in out.stderr.splitlines() if l.strip()]
    if out.returncode != 0:
        problems.append(f"groff exited {out.returncode}")
    out = run(["man", "--warnings", "-l", path], env=dict(os.environ, MANPAGER="cat", MANWIDTH="80", LC_ALL="C"))
    problems += [f"man -l: {l}" for l in out.stderr.splitlines() if l.strip()]
    if out.returncode != 0 or not out.stdout.strip():
        problems.append(f"man -l exited {out.returncode} with {len(out.stdout)} bytes of output")
    return problems


def text_of(path):
    """The page as a reader sees it, on one line: no hyphenation, no breaks."""
    out = run(["groff", "-man", "-Tascii", "-rLL=30000n", "-P-cbou", path])
    return " " + re.sub(r"\s+", " ", out.stdout) + " "


def appears(phrase, text):
    return re.search(r"(?<![\w-])" + re.escape(phrase) + r"(?![\w-])", text) is not None


def main(man_dir, vktl, vktl_sim, header):
    failures = []
    for page in PAGES:
        failures += [f"{page}: {p}" for p in lint(os.path.join(man_dir, page))]

    text = text_of(os.path.join(man_dir, "vktl.1"))
    commands, options = cli_tree.walk(vktl)
    for path, names in commands:
        phrase = " ".join(path + (names[0],))
        if not appears(phrase, text):
            failures.append(f"vktl.1: command '{phrase}' is not described")
    for option in sorted(options):
        if not appears(option, text):
            failures.append(f"vktl.1: option '{option}' is not described")

    text = text_of(os.path.join(man_dir, "vktl-sim.1"))
    sim_help = run([vktl_sim, "--help"]).stdout
    sim_options = set(re.findall(r"(?<![\w-])--[a-z][a-z0-9-]*", sim_help))
    if not sim_options:
        failures.append("vktl-sim --help lists no options")
    for option in sorted(sim_options):
        if not appears(option, text):
            failures.append(f"vktl-sim.1: option '{option}' is not described")

    text = text_of(os.path.join(man_dir, "vktl32.3"))
    with open(header, encoding="utf-8") as f:
        source = f.read()
    functions = re.findall(r"VKTL_API\s+\w+\s+VKTL_CALL\s+(\w+)\s*\(", source)
    codes = re.findall(r"^#define\s+(VKTL_(?:OK|ERR_\w+))\b", source, re.M)
    if len(functions) < 177 or not codes:
        failures.append(f"read only {len(functions)} functions and {len(codes)} codes from {header}")
    for name in functions + codes:
        if not appears(name, text):
            failures.append(f"vktl32.3: '{name}' is not described")

    for f in failures:
        print("FAIL", f)
    print(f"check_man: {len(PAGES)} pages; {len(commands)} commands and {len(options)} options of vktl, "
          f"{len(sim_options)} of vktl-sim, {len(functions)} functions and {len(codes)} codes checked")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:5]))
