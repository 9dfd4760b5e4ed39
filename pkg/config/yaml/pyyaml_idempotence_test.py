#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Property test: a second run reads what the first wrote.

Settings documents are generated from a fixed seed, with every kind of value
that PyYAML's safe dumper writes and the tags that the installer keeps
(!!timestamp, !!int, !!omap, !!pairs), and laid out by PyYAML's dumper under
every combination of the options that change its layout: default_flow_style
True, False and None, allow_unicode on and off, three widths, and the
default_style quote styles (none, single, double). Each file goes through
our reader and writer twice (the tool named on the command line, many files
in one run). For every file that the first run accepts:
- the second run writes the first run's output again, byte for byte;
- PyYAML's C and pure-Python loaders read the first run's output as they
  read the file, in type and value, and read the second run's output the
  same as the first's.
Our reader must accept every file, as PyYAML reads them all.

    pyyaml_idempotence_test.py [EMULATOR...] TOOL
"""

import datetime
import itertools
import random
import sys

import pyyaml_test as pt
import yaml

SEED = 2412
DOCUMENTS_PER_OPTION_SET = 20


class TaggedInt(int):
    """An integer written as !!int with its decimal text (any size)."""


class TaggedTime(str):
    """A point in time written as !!timestamp with this text."""


class Omap(list):
    """Pairs written as !!omap, a list of one-key mappings."""


class Pairs(list):
    """Pairs written as !!pairs."""


class Dumper(yaml.SafeDumper):
    pass


Dumper.add_representer(TaggedInt, lambda d, v: d.represent_scalar("tag:yaml.org,2002:int", str(int(v))))
Dumper.add_representer(TaggedTime, lambda d, v: d.represent_scalar("tag:yaml.org,2002:timestamp", str(v)))
Dumper.add_representer(
    Omap, lambda d, v: d.represent_sequence("tag:yaml.org,2002:omap", [{k: x} for k, x in v]))
Dumper.add_representer(
    Pairs, lambda d, v: d.represent_sequence("tag:yaml.org,2002:pairs", [{k: x} for k, x in v]))

WORDS = ["AUTO", "/dev/ttyACM0", "OctoPrint", "M117 Hello", "G28\tX\nM84\n", "Grüße", "日本語",
         "😀", "a: b", "#x", "- x", "yes", "off", "null", "~", "1.5e3", "0o17", "12:30",
         "2024-01-15", "+.inf", "", " lead", "trail ", "line1\n  line2", "x" * 120,
         "a long text of several words that a narrow width folds over more than one line"]


def scalar(rng):
    kind = rng.randrange(17)
    if kind == 0:
        return rng.choice([None, True, False])
    if kind == 1:
        return rng.choice([0, 7, -12, 250000, 2**40, 2**63 - 1, 2**64 - 1, -(2**63), 2**70, -(2**70)])
    if kind == 2:
        return rng.choice([0.5, -0.0, 1e300, 3.0, 1e-7, 123456.789, float("inf"), -float("inf"), float("nan")])
    if kind == 3:
        return datetime.date(rng.randrange(1970, 2100), rng.randrange(1, 13), rng.randrange(1, 29))
    if kind == 4:
        tz = rng.choice([None, datetime.timezone.utc, datetime.timezone(datetime.timedelta(hours=-5)),
                         datetime.timezone(datetime.timedelta(hours=5, minutes=30))])
        return datetime.datetime(rng.randrange(1970, 2100), rng.randrange(1, 13), rng.randrange(1, 29),
                                 rng.randrange(24), rng.randrange(60), rng.randrange(60),
                                 rng.choice([0, 0, 500000, 1]), tzinfo=tz)
    if kind == 5:
        return TaggedInt(rng.choice([5, -5, 2**31, -(2**31) - 1, 2**40, 99999999999999999999,
                                     18446744073709551615, -99999999999999999999]))
    if kind == 6:
        return TaggedTime(rng.choice(["2024-01-15 12:30:00", "2024-01-15", "2001-12-14t21:59:43.10-05:00",
                                      "2001-12-14 21:59:43.10 -5", "2024-01-15T12:30:00Z",
                                      "2024-02-29 23:59:59.999999 +01:00"]))
    if kind == 7:
        return bytes(rng.randrange(256) for _ in range(rng.randrange(4)))
    if kind == 8:
        return rng.choice(WORDS)
    if kind == 9:
        return rng.choice(pt.TRICKY)
    return pt.random_text(rng)


def key(rng):
    """A text key mostly; now and then one that PyYAML types."""
    if rng.randrange(12) == 0:
        return rng.choice([1, 2**30, 2**70, True, None, 1.5, datetime.date(2024, 1, 15)])
    return rng.choice([pt.random_text(rng), rng.choice(pt.TRICKY), "port", "serial", "plugins"])


def text_form(k):
    """The text that a key is written as, so that no two keys of a mapping collide."""
    if k is None:
        return "null"
    if isinstance(k, bool):
        return "true" if k else "false"
    return str(k)


def value(rng, depth):
    kind = rng.randrange(10) if depth < 4 else 9
    if kind < 3:
        return mapping(rng, depth + 1)
    if kind < 5:
        return [value(rng, depth + 1) for _ in range(rng.randrange(4))]
    if kind == 5:
        cls = rng.choice([Omap, Pairs])
        return cls((text_form(key(rng)), value(rng, depth + 1)) for _ in range(rng.randrange(3)))
    return scalar(rng)


def mapping(rng, depth):
    out, seen = {}, set()
    for _ in range(rng.randrange(1, 6)):
        k = key(rng)
        # Keys that would fall together once they are text are left out:
        # which of them wins is not a matter of the layout.
        if text_form(k) in seen or k in out:
            continue
        seen.add(text_form(k))
        out[k] = value(rng, depth)
    return out


def document(rng):
    """A settings file of OctoPrint's kind with generated sections."""
    doc = mapping(rng, 1)
    doc["serial"] = {"port": "/dev/ttyACM0", "baudrate": 250000, "additionalPorts": ["/dev/ttyUSB*"]}
    doc["plugins"] = {f"p{i}": mapping(rng, 2) for i in range(rng.randrange(1, 4))}
    return doc


OPTION_SETS = [
    dict(default_flow_style=flow, allow_unicode=uni, width=width, default_style=style)
    for flow, uni, width, style in itertools.product(
        (True, False, None), (True, False), (20, 80, 1000), (None, "'", '"'))
]


def main():
    command = sys.argv[1:]
    if not command:
        sys.exit(__doc__)
    rng = random.Random(SEED)
    cases = []  # (name, text)
    for n, options in enumerate(OPTION_SETS):
        for i in range(DOCUMENTS_PER_OPTION_SET):
            text = yaml.dump(document(rng), Dumper=Dumper, **options)
            cases.append((f"options {options}, document {i}", text))

    first = pt.resave(command, [t for _, t in cases])
    accepted = [i for i, (ok, _) in enumerate(first) if ok]
    second = pt.resave(command, [first[i][1] for i in accepted])

    failures = []
    for i, (ok2, out2) in zip(accepted, second):
        name, text = cases[i]
        out1 = first[i][1]
        if not ok2:
            failures.append((name, text, out1, f"the second run refuses the first run's output: {out2}"))
            continue
        if out2 != out1:
            failures.append((name, text, out1, f"the second run writes otherwise:\n  {out2!r:.600}"))
            continue
        for ln, loader in pt.LOADERS:
            ok_ref, ref = pt.read(text, loader)
            ok1, got1 = pt.read(out1, loader)
            ok2, got2 = pt.read(out2, loader)
            if not ok_ref:
                failures.append((name, text, out1, f"{ln} loader cannot read the dumped file: {ref}"))
                break
            if not ok1 or not ok2:
                failures.append((name, text, out1, f"{ln} loader cannot read a run's output: {got1 if not ok1 else got2}"))
                break
            err = pt.compare(ref, got1, "")
            if err is None and not pt.identical(got1, got2):
                err = "the readings of the two runs' outputs differ"
            if err:
                failures.append((name, text, out1, f"{ln} loader: {err}"))
                break
    for i, (ok, why) in enumerate(first):
        if not ok:
            failures.append((cases[i][0], cases[i][1], "", f"the first run refuses a file that PyYAML wrote: {why}"))

    print(f"pyyaml_idempotence_test: {len(cases)} files ({len(OPTION_SETS)} option sets, seed {SEED}), "
          f"{len(accepted)} accepted by the first run and run twice")
    for name, text, out1, why in failures[:20]:
        print(f"FAIL {name}\n  {why}\n  file:      {text!r:.600}\n  first run: {out1!r:.600}")
    print(f"pyyaml_idempotence_test: {len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
