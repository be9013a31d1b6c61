#!/usr/bin/python3
"""Checks the man pages in packaging/man/.

Each page must pass `mandoc -T lint` and `groff -man -ww -z` without a single
warning and render with `man -l`. The pages must also keep up with what they
describe, read from the built programs and the header themselves:
  vktl(1)      every command path (`mf value inc`) and long option the tool has
  vktl-sim(1)  every option `vktl-sim --help` lists, and its faults and cards
               each with the words, UID and place the help gives, and no other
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


def sim_catalogues(sim_help):
    """The faults ((usage, words), ...) and cards ((name, slot, uid, words,
    in the default field), ...) as `vktl-sim --help` lists them."""
    faults, cards = [], []
    section = None
    for line in sim_help.splitlines():
        if line.startswith("  --fault FAULT"):
            section = "faults"
        elif line.startswith("Cards "):
            section = "cards"
        elif section == "faults" and line.startswith("    "):
            usage, words = line.split(None, 1)
            faults.append((usage, words))
        elif section == "cards" and line.startswith("  "):
            name, place, rest = line.split(None, 2)
            uid, _, words = rest.partition(" ") if re.fullmatch(r"[0-9A-F]{8,}", rest.split()[0]) else ("", "", rest)
            default = words.endswith(" *")
            cards.append((name, place == "slot", uid, words.removesuffix(" *").strip(), default))
        else:
            section = None
    return faults, cards


def man_entries(source, start, end):
    """The names of the .TP entries of a man page's list from `start` to `end`."""
    m = re.search(start + r"\n(.*?)\n" + end, source, re.S)
    if not m:
        return set()
    names = re.findall(r"^\.TP[^\n]*\n\.BI? (\S+)", m.group(1), re.M)
    return {n.replace("\\-", "-").rstrip("=") for n in names}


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
    with open(os.path.join(man_dir, "vktl-sim.1"), encoding="utf-8") as f:
        sim_source = f.read()
    faults, cards = sim_catalogues(sim_help)
    if not faults or not cards:
        failures.append("vktl-sim --help lists no faults or no cards")
    for usage, words in faults:
        if not appears(f"{usage} {words}", text):
            failures.append(f"vktl-sim.1: fault '{usage}' is not described as '{words}'")
    for name, slot, uid, words, default in cards:
        where = "in its slot at start" if slot else ("in" if default else "not in") + " the default field"
        phrase = f"{name} {words}" + (f"; UID {uid}" if uid else "") + f"; {where}"
        if not appears(phrase, text):
            failures.append(f"vktl-sim.1: card '{name}' is not described as '{phrase}'")
    for kind, listed, known in (("fault", man_entries(sim_source, r'\.BI \\-\\-fault " FAULT"', r"\.RE"),
                                 {u.split("=")[0] for u, _ in faults}),
                                ("card", man_entries(sim_source, r"\.SH CARD NAMES", r"\.SH "),
                                 {c[0] for c in cards})):
        for name in sorted(listed - known):
            failures.append(f"vktl-sim.1: {kind} '{name}' is described but vktl-sim does not have it")

    # docs/trace.md has a table of the faults too: the same names, no others.
    trace_doc = os.path.join(man_dir, "..", "..", "docs", "trace.md")
    with open(trace_doc, encoding="utf-8") as f:
        documented = set(re.findall(r"^\| `([a-z][a-z-]*=?[A-Z]*)` \|", f.read(), re.M))
    if documented != {u for u, _ in faults}:
        failures.append(f"docs/trace.md: the faults table lists {sorted(documented)}, vktl-sim has "
                        f"{sorted(u for u, _ in faults)}")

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
