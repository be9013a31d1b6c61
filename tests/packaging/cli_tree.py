"""The command tree and options of a CLI11 program, read from its own help.

`vktl [COMMAND ...] --help` lists a command's options under "Options:" and
its sub-commands under "Subcommands:"; walking that from the top gives every
command path ("mf value inc") and every long option ("--keys") the tool has.
"""
import re
import subprocess

_SECTION = re.compile(r"^([A-Z][A-Za-z ]*):$")


def _help(tool, path):
    out = subprocess.run([tool, *path, "--help"], capture_output=True, text=True, timeout=30)
    if out.returncode != 0:
        raise RuntimeError(f"{tool} {' '.join(path)} --help exited {out.returncode}: {out.stderr}")
    return out.stdout


def _sections(text):
    """Section name -> the first column of its entries (two-space indent)."""
    sections, current = {}, None
    for line in text.splitlines():
        if not line.strip():
            current = None  # a blank line ends a section (the footer is none)
            continue
        m = _SECTION.match(line)
        if m:
            current = sections.setdefault(m.group(1), [])
            continue
        if current is None or not line.startswith("  ") or line.startswith("   "):
            continue  # text outside a section, or a wrapped description
        current.append(re.split(r"\s{2,}", line.strip())[0])
    return sections


def walk(tool):
    """Returns (commands, options): command paths as tuples of names (with
    the aliases of each, as a list per path element), and long options."""
    commands, options = [], set()

    def visit(path):
        sections = _sections(_help(tool, path))
        for entry in sections.get("Options", []):
            options.update(re.findall(r"--[A-Za-z0-9][A-Za-z0-9-]*", entry))
        for entry in sections.get("Subcommands", []):
            names = [n.strip() for n in entry.split(",")]
            commands.append((tuple(path), names))
            visit(path + [names[0]])

    visit([])
    return commands, options
