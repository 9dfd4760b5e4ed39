#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Differential test of the YAML reader and writer against PyYAML.

OctoPrint reads its settings file back with PyYAML's safe loader, the C one
or the pure-Python one. Every document here is loaded and rendered by our
reader and writer (the tool named on the command line, many documents in one
run), and both loaders read the original and our rewrite: the readings must
be equal in type and value all the way down, keys included (README, "How
OctoPrint's settings are rewritten"). A rewrite must always load in both
loaders, also where the original loads in only one of them or in none.

    pyyaml_test.py [EMULATOR...] TOOL

The documents: a table of tricky scalars, each as a value (at the root, in a
nested mapping, in a list) and as a key, plain, single- and double-quoted;
settings files laid out by PyYAML's own safe_dump; texts from a seeded
generator, plain, double-quoted and dumped; tagged values; and the scalars
that the installer's own reading would change for PyYAML, had the writer
written that reading.
"""

import datetime
import math
import random
import subprocess
import sys

try:
    import yaml
    from yaml import CSafeLoader
except ImportError as e:  # a missing peer is a failure, not a skip
    sys.exit(f"pyyaml_test: needs python3-yaml with its C loader: {e}")

LOADERS = (("C", CSafeLoader), ("pure", yaml.SafeLoader))


# --- Our side ---------------------------------------------------------------


def resave(command, docs):
    """(ok, text) per document: the rewrite, or our load error."""
    frames = b"".join(b"%d\n%s" % (len(d), d) for d in (x.encode("utf-8", "surrogatepass") for x in docs))
    run = subprocess.run(command, input=frames, stdout=subprocess.PIPE, check=True)
    out, pos, results = run.stdout, 0, []
    while pos < len(out):
        head_end = out.index(b"\n", pos)
        tag, length = out[pos:head_end].split(b" ")
        start = head_end + 1
        body = out[start : start + int(length)]
        results.append((tag == b"ok", body.decode("utf-8", "replace")))
        pos = start + int(length)
    if len(results) != len(docs):
        sys.exit(f"pyyaml_test: {len(docs)} documents sent, {len(results)} answers")
    return results


# --- PyYAML's side ----------------------------------------------------------


def read(text, loader):
    try:
        return True, yaml.load(text, Loader=loader)
    except Exception as e:  # YAMLError, and ValueError/KeyError from constructors
        return False, f"{type(e).__name__}: {e}".splitlines()[0]


# --- Comparing readings ---------------------------------------------------


def same_scalar(a, b):
    if type(a) is not type(b):
        return False
    if isinstance(a, float):
        if math.isnan(a) or math.isnan(b):
            return math.isnan(a) and math.isnan(b)
        return a == b and math.copysign(1, a) == math.copysign(1, b)
    return a == b


def identical(a, b):
    """Equal in type and value all the way down (keys included)."""
    if isinstance(a, dict):
        return (isinstance(b, dict) and len(a) == len(b) and
                all(any(identical(k, j) and identical(v, b[j]) for j in b) for k, v in a.items()))
    if isinstance(a, (list, tuple)):
        return type(a) is type(b) and len(a) == len(b) and all(map(identical, a, b))
    return same_scalar(a, b)


def compare(ref, got, path):
    """None when got is ref in type and value all the way down, keys included; else where not."""
    if isinstance(ref, dict):
        if not isinstance(got, dict) or len(ref) != len(got):
            return f"{path}: {ref!r} became {got!r}"
        for rk, rv in ref.items():
            found = [k for k in got if identical(rk, k)]
            if len(found) != 1:
                return f"{path}: key {rk!r} not found in {list(got)!r}"
            err = compare(rv, got[found[0]], f"{path}/{found[0]}")
            if err:
                return err
        return None
    if isinstance(ref, (list, tuple)):
        if type(got) is not type(ref) or len(ref) != len(got):
            return f"{path}: {ref!r} became {got!r}"
        for i, (r, g) in enumerate(zip(ref, got)):
            err = compare(r, g, f"{path}[{i}]")
            if err:
                return err
        return None
    if same_scalar(ref, got):
        return None
    return f"{path}: {ref!r} became {got!r}"


# --- The documents ----------------------------------------------------------

TRICKY = [
    # Words.
    "yes", "Yes", "YES", "no", "No", "NO", "on", "On", "ON", "off", "Off", "OFF", "y", "Y", "n",
    "N", "true", "True", "TRUE", "false", "False", "FALSE", "tRUE", "null", "Null", "NULL", "~",
    "", "<<", "=", "<", "==",
    # Integers.
    "0", "-0", "+0", "7", "+5", "-12", "007", "0755", "-0755", "08", "09", "0_7", "0b101",
    "+0b101", "-0b101", "0b", "0b2", "0x1F", "+0x1F", "-0x1F", "0xff_ff", "0x", "0xg", "0o17",
    "-0o17", "+0o17", "1_000", "1_", "_1", "-_1", "+_1", "1__0", "99999999999999999999",
    "-99999999999999999999", "+99999999999999999999", "18446744073709551615",
    "18446744073709551616", "9223372036854775807", "9223372036854775808",
    "-9223372036854775807", "-9223372036854775808", "-9223372036854775809",
    # Floats.
    "1.5", "1.", "-1.", "+1.5", ".5", "-.5", "+.5", "._5", "1._", "1_0.2_5", "1.5e3", "1.5e+3",
    "1.5E-3", "1.e5", "1e3", "1e+3", "1.5e_3", "3.0", "1.0e+06", "1e-05", "0.1", "-0.0", ".inf",
    ".Inf", ".INF", "-.inf", "-.Inf", "-.INF", "+.inf", "+.Inf", "+.INF", ".nan", ".NaN", ".NAN",
    "-.nan", "1.2.3", "1.0e+400",
    # Base 60.
    "12:30", "190:20:30", "1:20", "-1:20", "+1:20", "1_0:20", "1:20.5", "1:20.", "0:20",
    "0:20.5", "1:60", "1:2:3", "-1:20.5", "12:30:00.25",
    # Dates and times, valid or not.
    "2024-01-15", "2024-01-15 10:20:30", "2024-01-15T10:20:30Z", "2024-1-5 1:02:03",
    "2001-12-14t21:59:43.10-05:00", "2001-12-14 21:59:43.10 -5", "0000-00-00", "2001-02-30",
    "1234-56-78", "2024-01-15x", "2024/01/15", "2024-01-15 10:20", "2024-1-15",
    # Tabs, blanks and indicators.
    "G28\tX", "echo 'done'\t>> /tmp/log", "a\tb", "\tlead", "trail\t", " lead", "trail ",
    " both ", "- x", "-", "-x", "? x", "?", "?x", ": x", ":", ":x", "x:", "x: y", "x #y", "#x",
    "a#b", "!x", "&x", "*x", "%x", "@x", "`x", "'x", '"x', "x'", "[x", "]x", "{x", "}x", "|x",
    ">x", ",x", "---", "...", "---x", "...x", "a:b", "http://x:80/y", "a b", "a\\b",
    # Unicode and other characters.
    "café", "😀", "x\u00a0y", "\u2028", "a\u0085b", "\ufeff", "é:é", "日本語", "a\x7fb", "a\x01b",
    "x\ry", "\u00e9\u00e9",
    # Several lines.
    "one\ntwo", "one\n", "one\n\n", "\n", "x\r\ny", "line1\n  line2", "a\n\tb", "G1 X0\tY0\nG28\n",
    " lead\nx", "x \ny",
    # Ordinary values.
    "AUTO", "/dev/ttyACM0", "port", "115200", "250000", "OctoPrint", "M117 Hello",
]


def single_quoted(s):
    """s in single quotes on one line; None when it cannot be."""
    if any((ord(c) < 0x20 and c != "\t") or 0x7F <= ord(c) <= 0x9F or ord(c) in (0x2028, 0x2029, 0xFEFF) for c in s):
        return None
    return "'" + s.replace("'", "''") + "'"


def double_quoted(s):
    out = []
    for c in s:
        o = ord(c)
        if c in '"\\':
            out.append("\\" + c)
        elif o < 0x20 or 0x7F <= o <= 0x9F:
            out.append("\\x%02x" % o)
        elif o in (0x2028, 0x2029, 0xFEFF):
            out.append("\\u%04x" % o)
        else:
            out.append(c)
    return '"' + "".join(out) + '"'


def plain(s):
    """s as a plain scalar on one line; None when it cannot be."""
    return None if "\n" in s or "\r" in s or s != s.strip(" ") or s == "" else s


def scalar_docs(s):
    """s as a value in three places and as a key, in each form."""
    for form_name, form in (("plain", plain), ("single", single_quoted), ("double", double_quoted)):
        f = form(s)
        if f is None:
            continue
        for place, doc in (
            ("value", f"k: {f}\n"),
            ("nested value", f"m:\n  a: 1\n  k: {f}\n  z: 2\n"),
            ("list item", f"l:\n- {f}\n- x\n"),
            ("key", f"{f}: v\n"),
        ):
            yield f"{form_name} {place} {s!r}", doc


def settings(texts, rng):
    """A settings mapping of the kind OctoPrint saves, holding texts."""
    return {
        "serial": {"port": "/dev/ttyACM0", "baudrate": 250000, "autoconnect": True,
                   "additionalPorts": ["/dev/ttyUSB*", "/dev/ttyS0"], "timeout": {"detection": 0.5}},
        "server": {"firstRun": False, "onlineCheck": {"enabled": None}, "secretKey": "x" * 32},
        "plugins": {"_disabled": [], "custom": {f"t{i:03d}": t for i, t in enumerate(texts)}},
        "keys": {t: i for i, t in enumerate(texts)},
        "list": texts[: rng.randrange(len(texts) + 1)],
        "scripts": {"gcode": {"afterPrint": "G28\tX\nM84\n", "beforePrint": "; start\nG28\n"}},
        "numbers": [0, -1, 2**40, 1.5, -0.0, 1e300, float("inf"), -float("inf")],
        "temperature": {"profiles": [{"bed": 60, "extruder": 200, "name": "PLA"}]},
        "unicode": "Grüße, 日本語, 😀",
        "history": {"lastPrint": datetime.date(2024, 1, 15), "when": datetime.datetime(2024, 1, 15, 10, 20, 30),
                    "utc": datetime.datetime(2024, 1, 15, 10, 20, 30, 500000, tzinfo=datetime.timezone.utc)},
    }


class LiteralDumper(yaml.SafeDumper):
    """safe_dump with multi-line text as literal blocks."""


LiteralDumper.add_representer(
    str,
    lambda d, s: d.represent_scalar("tag:yaml.org,2002:str", s, style="|" if "\n" in s else None),
)


def dumps(data, rng):
    """data laid out by PyYAML's dumper, in the forms OctoPrint and people use."""
    yield "octoprint", yaml.safe_dump(data, default_flow_style=False, indent=4, allow_unicode=True)
    yield "default", yaml.safe_dump(data)
    yield "literal", yaml.dump(data, Dumper=LiteralDumper, default_flow_style=False, allow_unicode=True, width=rng.choice([20, 80, 1000]))


ATOMS = [
    "a", "Z", "x", "e", "E", "b", "o", "T", "t", "y", "n", "0", "1", "5", "7", "9", "60", "2024",
    "-", "+", ".", "_", ":", " ", "\t", "#", "'", '"', "\\", "!", "&", "*", "?", "|", ">", "%",
    "@", "`", "[", "]", "{", "}", ",", "=", "<<", "~", "é", "😀", "\u00a0", "\u2028", "\x85",
    "\x01", "\n", "yes", "No", "on", "true", "null", ".inf", ".nan", "0x", "0b", "0o", "e+", ":3",
]


def random_text(rng):
    kind = rng.randrange(4)
    if kind == 0:  # dates and times, valid or not
        d = lambda n: "".join(rng.choice("0123456789") for _ in range(n))
        s = f"{d(4)}-{d(rng.choice([1, 2]))}-{d(rng.choice([1, 2]))}"
        if rng.randrange(2):
            s += rng.choice(["T", "t", " ", "\t", "  "]) + f"{d(rng.choice([1, 2]))}:{d(2)}:{d(2)}"
            s += rng.choice(["", ".", "." + d(rng.randrange(1, 7))])
            s += rng.choice(["", "Z", " Z", "+5", "-05:00", " +2", "x"])
        return s
    if kind == 1:  # numbers: signs, underscores, prefixes, base 60, exponents
        s = rng.choice(["", "", "-", "+"]) + rng.choice(["", "", "0", "0x", "0b", "0o", "."])
        for _ in range(rng.randrange(1, 5)):
            s += rng.choice(["1", "7", "9", "0", "_", "2_0", "5", ":3", ":59", ":60", ".", "e+3", "e3", "E-1", "f"])
        return s
    return "".join(rng.choice(ATOMS) for _ in range(rng.randrange(1, 6)))


# Scalars that the installer's own reading would change for PyYAML, had the
# writer written that reading: each must read as it did.
CARE = [
    "a: yes\nb: off\nc: On\nd: NO\n",
    "a: 12:30\nb: 190:20:30\nc: 1:20.5\nd: -1:20\n",
    "a: 2024-01-15\nb: 2024-01-15 10:20:30\nc: 2024-01-15 12:30:00+00:00\n",
    "a: +0x1F\nb: +0b101\nc: +.inf\nd: -0x1F\ne: 0x1F\n",
    "a: 1.5e3\nb: -.5\nc: 0o17\nd: .5e3\ne: 012\n",
    "1: a\ntrue: b\n~: c\n1.5: d\n0x10: e\n2024-01-15: f\n",
    "a: 99999999999999999999\nb: -99999999999999999999\n",
    "m: {x: 0, <<: {x: 1, y: 1}}\n",
    "b: &b {x: 1, y: 1}\nm:\n  x: 0\n  <<: [*b, {y: 2, z: 2}]\n  <<: {z: 3, w: 3}\n",
    "a: !!binary aGk=\nb: !!binary |\n  R0lGODlhDAAMAIQAAP//9/X17unp5WZmZgAAAOfn515eXvPz7Y6OjuDg4J+fn5\n",
    "a: !!timestamp 2001-12-14\nb: !!timestamp 2024-01-15 12:30:00\n",
    "a: !!int 0x10\nb: !!int '0b11'\nc: !!int 010\nd: !!int 1_000\ne: !!int 1:30\n",
    "!!int 0x10: a\n!!float 1: b\n!!bool yes: c\n",
    "a: ! 7\nb: ! 'yes'\nc: ! \"2024-01-15\"\nd: ! ''\n! 1: e\n! '': f\n",
]

# Tagged values that PyYAML reads the same after the rewrite, or up to the
# clamp of !!int to the machine word.
TAGGED = [
    "a: !!timestamp 2001-12-14t21:59:43.10-05:00\n",
    "a: !!timestamp 2001-12-14 21:59:43.10 -5\n",
    "a: !!timestamp 2024-01-15T12:30:00Z\nb: [!!timestamp 2024-01-15 12:30:00.000001 +05:30]\n",
    "a: !!int 99999999999999999999\nb: !!int '-99999999999999999999'\n",
    'a: !!int "18446744073709551615"\nb: !!int 4294967296\nc: !!int -2147483649\n',
    "a: !!omap [x: 1, y: 2]\n",
    "a: !!omap []\nb: !!pairs [x: 1, x: 2]\n",
    "l: [!!omap [{k: [1, 2]}], !!pairs [{1: a}, {~: {b: c}}]]\n",
    "a: !!pairs\n- x: !!omap\n  - y: !!timestamp 2024-01-15 01:02:03Z\n",
]


def main():
    command = sys.argv[1:]
    if not command:
        sys.exit(__doc__)
    rng = random.Random(1313)
    cases = []  # (name, document)
    for s in TRICKY:
        cases.extend(scalar_docs(s))
    table_cases = len(cases)
    file_cases = 0
    for n in range(8):
        texts = list(dict.fromkeys(TRICKY[n::8]))
        for name, text in dumps(settings(texts, rng), rng):
            cases.append((f"safe_dump {name} of tricky texts, part {n}", text))
            file_cases += 1
    randoms = list(dict.fromkeys(random_text(rng) for _ in range(3000)))
    for t in randoms:
        if plain(t) is not None:
            cases.append((f"random plain {t!r}", f"k: {t}\n"))
        cases.append((f"random double {t!r}", f"k: {double_quoted(t)}\n"))
    for n in range(0, len(randoms), 100):
        for name, text in dumps(settings(randoms[n : n + 100], rng), rng):
            cases.append((f"safe_dump {name} of random texts from {n}", text))
            file_cases += 1
    cases.extend((f"tagged {doc!r}", doc) for doc in TAGGED)
    cases.extend((f"care {doc!r}", doc) for doc in CARE)

    results = resave(command, [doc for _, doc in cases])
    failures = []
    unreadable = refused = not_mapping = disagree = 0
    for i, ((name, doc), (ok, ours)) in enumerate(zip(cases, results)):
        readings = {ln: read(doc, loader) for ln, loader in LOADERS}
        read_by = [ln for ln in readings if readings[ln][0]]
        if read_by and not isinstance(readings[read_by[0]][1], dict):
            # PyYAML reads no mapping: not a settings file.
            not_mapping += 1
            continue
        if not ok:
            # Our load refused it: fine where PyYAML refuses it too.
            if read_by:
                failures.append((name, doc, f"our load failed: {ours}", None))
            refused += 1
            continue
        if not read_by:
            unreadable += 1
        elif len(read_by) == 2 and not identical(readings["C"][1], readings["pure"][1]):
            # The two loaders disagree on the original (a bare "!" tag): the
            # rewrite must read in both as one of the two readings.
            disagree += 1
        for ln, loader in LOADERS:
            got_ok, got = read(ours, loader)
            if not got_ok:
                failures.append((name, doc, f"{ln} loader cannot read the rewrite: {got}", ours))
                break
            if not read_by:
                continue
            refs = [readings[ln][1] if readings[ln][0] else readings[read_by[0]][1]]
            refs += [readings[other][1] for other in read_by if other != ln]
            errors = [compare(ref, got, "") for ref in refs]
            err = errors[0] if all(errors) else None
            if err:
                failures.append((name, doc, f"{ln} loader: {err}", ours))
                break

    print(f"pyyaml_test: {table_cases} documents from {len(TRICKY)} tricky scalars, "
          f"{len(randoms)} random texts, {file_cases} dumped settings files, {len(TAGGED)} tagged, "
          f"{len(CARE)} that need care")
    print(f"pyyaml_test: {unreadable} originals that PyYAML cannot read (their rewrites must load), "
          f"{refused} that our reader refuses as PyYAML does, {not_mapping} that PyYAML reads as no "
          f"mapping, {disagree} that its two loaders read differently")
    for name, doc, why, ours in failures[:40]:
        print(f"FAIL {name}\n  {why}\n  original: {doc!r:.400}\n  rewrite:  {ours!r:.400}")
    print(f"pyyaml_test: {len(failures)} failures of {len(cases)} documents")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
