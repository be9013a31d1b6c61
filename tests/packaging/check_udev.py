#!/usr/bin/python3
"""Checks packaging/udev/60-vktl.rules.

1. Syntax, by the rule grammar of udev(7): keys, which operators each key
   takes, {attribute} parts, quoting, substitutions, GOTO targets. Where
   udevadm can check rule files itself (`udevadm verify`, systemd 253 on),
   it checks them too.
2. What the rules do, by running them on made-up devices the way udev
   walks a rule file: the reader's tty gets group, uaccess, the ModemManager
   flag and its names; other ttys, other adapters and removals get nothing.

  check_udev.py RULES_FILE
"""
import fnmatch
import re
import subprocess
import sys

MATCH_ONLY = {"ACTION", "DEVPATH", "KERNEL", "KERNELS", "SUBSYSTEM", "SUBSYSTEMS", "DRIVER", "DRIVERS",
              "ATTRS", "TAGS", "TEST", "PROGRAM", "RESULT", "CONST"}
BOTH = {"NAME", "SYMLINK", "ATTR", "SYSCTL", "ENV", "TAG"}
ASSIGN_ONLY = {"OWNER", "GROUP", "MODE", "SECLABEL", "RUN", "LABEL", "GOTO", "IMPORT", "OPTIONS"}
NEEDS_ATTR = {"ATTR", "ATTRS", "SYSCTL", "ENV", "CONST", "SECLABEL", "IMPORT"}
MAY_HAVE_ATTR = {"RUN", "TEST"}
LIST_KEYS = {"SYMLINK", "TAG", "RUN"}  # the keys -= can take from
IMPORT_TYPES = {"program", "builtin", "file", "db", "cmdline", "parent"}
SUBSTITUTIONS = re.compile(
    r"\$(kernel|number|devpath|id|driver|attr\{[^}]+\}|env\{[^}]+\}|major|minor|result(\{[0-9]+\+?\})?|parent"
    r"|name|links|root|sys|devnode|\$)|%([knpbdMmcPNrSD%]|s\{[^}]+\}|E\{[^}]+\}|c\{[0-9]+\+?\})")

PAIR = re.compile(r'\s*([A-Z_]+)(\{([^}]*)\})?\s*(==|!=|\+=|-=|:=|=)\s*"((?:[^"\\]|\\.)*)"\s*(,|$)')


class RuleError(Exception):
    pass


def parse(text):
    """Rules as (line number, [(key, attr, op, value)])."""
    rules, pending, start = [], "", 0
    for number, line in enumerate(text.split("\n"), 1):
        if not pending:
            start = number
        if line.endswith("\\"):
            pending += line[:-1]
            continue
        line, pending = pending + line, ""
        stripped = line.strip()
        if not stripped or stripped.startswith("#"):
            continue
        pairs, at = [], 0
        while at < len(stripped):
            m = PAIR.match(stripped, at)
            if not m:
                raise RuleError(f"line {start}: cannot read the rule from: {stripped[at:]!r}")
            key, _, attr, op, value, sep = m.groups()
            check_pair(start, key, attr, op, value)
            pairs.append((key, attr, op, value))
            at = m.end()
            if sep == "," and at >= len(stripped):
                raise RuleError(f"line {start}: the rule ends in a comma")
        rules.append((start, pairs))
    if pending:
        raise RuleError("the file ends in a continued line")
    labels = {v for _, pairs in rules for k, _, _, v in pairs if k == "LABEL"}
    for number, pairs in rules:
        for key, _, _, value in pairs:
            if key == "GOTO" and value not in labels:
                raise RuleError(f"line {number}: GOTO=\"{value}\" has no LABEL")
    return rules


def check_pair(number, key, attr, op, value):
    where = f"line {number}: {key}"
    if key not in MATCH_ONLY | BOTH | ASSIGN_ONLY:
        raise RuleError(f"{where}: not a udev key")
    if key in MATCH_ONLY and op not in ("==", "!="):
        raise RuleError(f"{where}: a match key takes == or !=, not {op}")
    if key in ASSIGN_ONLY and op in ("==", "!="):
        raise RuleError(f"{where}: an assignment key takes =, +=, -= or :=, not {op}")
    if key in ("LABEL", "GOTO") and op != "=":
        raise RuleError(f"{where}: takes only =")
    if op == "-=" and key not in LIST_KEYS:
        raise RuleError(f"{where}: -= works on SYMLINK, TAG and RUN only")
    if attr is None and key in NEEDS_ATTR:
        raise RuleError(f"{where}: needs a {{...}} part")
    if attr is not None and key not in NEEDS_ATTR | MAY_HAVE_ATTR:
        raise RuleError(f"{where}: takes no {{...}} part")
    if attr is not None and not attr:
        raise RuleError(f"{where}: empty {{}}")
    if key == "IMPORT" and attr not in IMPORT_TYPES:
        raise RuleError(f"{where}: IMPORT{{{attr}}} is not an import type")
    if key == "RUN" and attr is not None and attr not in ("program", "builtin"):
        raise RuleError(f"{where}: RUN{{{attr}}} is not program or builtin")
    if key == "MODE" and not re.fullmatch(r"0?[0-7]{3}", value):
        raise RuleError(f"{where}: \"{value}\" is not an octal mode")
    if op not in ("==", "!="):
        rest = SUBSTITUTIONS.sub("", value)
        if "$" in rest or "%" in rest:
            raise RuleError(f"{where}: unknown substitution in \"{value}\"")


# ---- running the rules ------------------------------------------------------

def glob(pattern, value):
    return any(fnmatch.fnmatchcase(value, p) for p in pattern.split("|"))


def matches(op, pattern, value):
    return glob(pattern, value) == (op == "==")


def run(rules, device):
    """device: dict with action, subsystem, kernel, number, parents (list of
    {subsystem, attrs}), env, path_id. Returns what the rules assigned."""
    env = dict(device.get("env", {}))
    out = {"group": None, "mode": None, "tags": set(), "symlinks": [], "env": env}
    labels = {pairs[0][3]: i for i, (_, pairs) in enumerate(rules) if pairs[0][0] == "LABEL"}

    def substitute(value):
        value = value.replace("%n", device["number"]).replace("$number", device["number"])
        value = value.replace("%k", device["kernel"]).replace("$kernel", device["kernel"])
        return re.sub(r"\$env\{([^}]+)\}|%E\{([^}]+)\}", lambda m: env.get(m.group(1) or m.group(2), ""), value)

    def parent_matches(pairs):
        wanted = [(k, a, o, v) for k, a, o, v in pairs if k in ("SUBSYSTEMS", "ATTRS", "KERNELS", "DRIVERS")]
        if not wanted:
            return True
        chain = [{"subsystem": device["subsystem"], "attrs": {}, "kernel": device["kernel"]}] + device["parents"]
        for dev in chain:  # every such key must hold on one and the same device
            ok = True
            for key, attr, op, value in wanted:
                have = {"SUBSYSTEMS": dev["subsystem"], "KERNELS": dev.get("kernel", ""),
                        "DRIVERS": dev.get("driver", ""), "ATTRS": dev["attrs"].get(attr)}[key]
                ok &= have is not None and matches(op, value, have)
            if ok:
                return True
        return False

    i = 0
    while i < len(rules):
        _, pairs = rules[i]
        i += 1
        simple = {"ACTION": device["action"], "SUBSYSTEM": device["subsystem"], "KERNEL": device["kernel"]}
        ok = parent_matches(pairs)
        for key, attr, op, value in pairs:
            if op not in ("==", "!=") or key in ("SUBSYSTEMS", "ATTRS", "KERNELS", "DRIVERS"):
                continue
            if key in simple:
                ok &= matches(op, value, simple[key])
            elif key == "ENV":
                ok &= matches(op, value, env.get(attr, ""))
            elif key == "ATTR":
                have = device.get("attrs", {}).get(attr)
                ok &= have is not None and matches(op, value, have)
            else:
                raise RuleError(f"the test does not model {key} matches")
        if not ok:
            continue
        for key, attr, op, value in pairs:
            if op in ("==", "!="):
                continue
            if key == "GROUP":
                out["group"] = value
            elif key == "MODE":
                out["mode"] = value
            elif key == "TAG":
                out["tags"].add(value)
            elif key == "ENV":
                env[attr] = substitute(value)
            elif key == "SYMLINK":
                out["symlinks"] += substitute(value).split()
            elif key == "IMPORT" and attr == "builtin" and value == "path_id":
                if device.get("path_id"):
                    env["ID_PATH"] = device["path_id"]
            elif key == "GOTO":
                i = labels[value] + 1
                break
            elif key != "LABEL":
                raise RuleError(f"the test does not model {key} assignments")
    return out


READER_PARENTS = [
    {"subsystem": "usb-serial", "kernel": "ttyUSB0", "driver": "pl2303", "attrs": {"port_number": "0"}},
    {"subsystem": "usb", "kernel": "1-2:1.0", "driver": "pl2303", "attrs": {"bInterfaceNumber": "00"}},
    {"subsystem": "usb", "kernel": "1-2", "attrs": {"idVendor": "058f", "idProduct": "9720"}},
]
PATH_ID = "pci-0000:00:14.0-usb-0:2:1.0"


def tty(kernel, parents=READER_PARENTS, action="add"):
    return {"action": action, "subsystem": "tty", "kernel": kernel, "number": re.sub(r"\D", "", kernel),
            "parents": parents, "path_id": PATH_ID}


OTHER_ADAPTER = [dict(READER_PARENTS[0]), dict(READER_PARENTS[1]),
                 {"subsystem": "usb", "kernel": "1-3", "attrs": {"idVendor": "067b", "idProduct": "2303"}}]
# The reader's ids split over two devices are not the reader.
SPLIT_IDS = [{"subsystem": "usb", "kernel": "1-2:1.0", "attrs": {"idVendor": "058f"}},
             {"subsystem": "usb", "kernel": "1-2", "attrs": {"idVendor": "1d6b", "idProduct": "9720"}}]

READER = {"group": "dialout", "mode": "0660", "uaccess": True, "mm_ignore": "1"}
NOTHING = {"group": None, "mode": None, "uaccess": False, "mm_ignore": None, "symlinks": []}
CASES = [
    ("the reader's tty", tty("ttyUSB0"), dict(READER, symlinks=["vktl0", "vktl/by-path/" + PATH_ID])),
    ("the reader on ttyUSB3", tty("ttyUSB3"), dict(READER, symlinks=["vktl3", "vktl/by-path/" + PATH_ID])),
    ("a change event keeps the names", tty("ttyUSB0", action="change"),
     dict(READER, symlinks=["vktl0", "vktl/by-path/" + PATH_ID])),
    ("a removal", tty("ttyUSB0", action="remove"), NOTHING),
    ("another USB-serial adapter", tty("ttyUSB1", OTHER_ADAPTER), NOTHING),
    ("ids on two different devices", tty("ttyUSB0", SPLIT_IDS), NOTHING),
    ("a tty that is not ttyUSB", tty("ttyACM0"), NOTHING),
    ("the USB device itself", {"action": "add", "subsystem": "usb", "kernel": "1-2", "number": "2",
                               "parents": READER_PARENTS[2:]}, NOTHING),
]


def udevadm_verify(path):
    try:
        probe = subprocess.run(["udevadm", "verify", "--help"], capture_output=True, text=True, timeout=10)
    except (OSError, subprocess.TimeoutExpired):
        return "udevadm not found"
    if probe.returncode != 0:
        return "this udevadm has no verify command"
    out = subprocess.run(["udevadm", "verify", "--resolve-names=never", path], capture_output=True, text=True,
                         timeout=30)
    if out.returncode != 0:
        raise RuleError(f"udevadm verify: {out.stdout}{out.stderr}")
    return "udevadm verify passed"


def main(path):
    with open(path, encoding="utf-8") as f:
        rules = parse(f.read())
    failures = 0
    for name, device, want in CASES:
        got = run(rules, device)
        seen = {"group": got["group"], "mode": got["mode"], "uaccess": "uaccess" in got["tags"],
                "mm_ignore": got["env"].get("ID_MM_DEVICE_IGNORE"), "symlinks": got["symlinks"]}
        if seen != want:
            print(f"FAIL {name}: got {seen}, want {want}")
            failures += 1
    print(f"check_udev: grammar of {len(rules)} rules checked; {udevadm_verify(path)}")
    return 1 if failures else 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1]))
    except RuleError as e:
        print(f"check_udev: {sys.argv[1]}: {e}")
        sys.exit(1)
