#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Property test: the installer's runs and OctoPrint's saves, taking turns.

Each document goes through run, save, run, save, run: a run is our reader,
the installer's two puts (serial.port, serial.additionalPorts) and our
writer (the tool named on the command line, given --put); a save is what
OctoPrint does with its settings, PyYAML's C safe loader and safe_dump
with allow_unicode=True and block style. After every step both of
PyYAML's loaders must read every key and value but the two that the run
puts exactly as they read the original, in type and value, and those two
as put.

The documents: settings generated as OctoPrint saves them (the generator of
pyyaml_idempotence_test.py), and files written as people write them, made
of the forms that PyYAML types otherwise than the installer's rules: the
old boolean words in all their forms, dates and times plain and tagged,
base 60, integers in every base with and without signs, numbers that
PyYAML takes for text (-.5, 1.5e3, 0o17), !!int, !!binary, !!float, !!str,
keys that PyYAML types, and merges beside explicit pairs.

    pyyaml_cycle_test.py [EMULATOR...] TOOL
"""

import random
import sys

import pyyaml_idempotence_test as pi
import pyyaml_test as pt
import yaml

SEED = 3301
GENERATED = 300
HANDWRITTEN = 400
PORT = "/tmp/printer"

WORDS = [w + "" for b in ("yes", "no", "on", "off", "true", "false", "y", "n")
         for w in (b, b.capitalize(), b.upper())]
DATES = ["2024-01-15", "2024-01-15 12:30:00", "2024-01-15T12:30:00Z", "2024-01-15 12:30:00+00:00",
         "2001-12-14t21:59:43.10-05:00", "2001-12-14 21:59:43.10 -5", "2024-1-5 1:02:03",
         "2024-02-29 23:59:59.999999 +01:00", "2024-01-15 12:30:00.5"]
NUMBERS = ["0x1F", "+0x1F", "-0x1F", "0o17", "-0o17", "+0o17", "017", "-017", "+017", "0b101",
           "+0b101", "-0b101", "1_000", "+5", "-0", "0", "7", "99999999999999999999",
           "-99999999999999999999", "18446744073709551616", "-.5", "+.5", ".5", "1.5e3", "1.5e+3",
           ".5e3", "1.0e400", "3.", "1_0.2_5", ".inf", "-.inf", "+.inf", ".nan", ".NaN", "1e3",
           "-1.5", "0.1", "1.0e+06", "12:30", "190:20:30", "-1:20", "+1:20", "1:20.5", "0:20"]
TAGGED = ["!!int 0x10", "!!int '42'", "!!int 010", "!!int 1:30", "!!int -0b11", "!!int 1_000",
          "!!int 99999999999999999999", "!!binary aGk=", "!!binary ''", "!!float 1", "!!float '1e3'",
          "!!float .inf", "!!float -1_0.5", "!!str 5", "!!str yes", "!!str 2024-01-15", "!!bool on",
          "!!bool 'FALSE'", "!!null x", "!!timestamp 2001-12-14", "!!timestamp 2024-01-15 12:30:00",
          "!!timestamp 2024-01-15T12:30:00Z", "!!timestamp 2024-01-15 12:30:00+00:00",
          "!!timestamp '2001-12-14t21:59:43.10-05:00'"]
TEXTS = ["AUTO", "/dev/ttyACM0", "OctoPrint", "M117 Hello", "'quoted yes'", '"on"', "'12:30'",
         "Grüße", "~", "null", "", "'0o17'", "x"]
KEYS = ["1", "-1", "0x10", "1.5", "true", "yes", "Off", "~", "2024-01-15", "12:30", "0o17", "-.5",
        "'1'", "name", "1e3", "!!int 0x20", "!!bool no", "!!float 2", "99999999999999999999"]
BLOCK_BINARY = "!!binary |\n    AAcOFRwjKjE4P0ZNVFti\n    aXB3foWMk5qhqK+2vcTL0tng5+71\n"


def scalar(rng):
    pool = rng.choice([WORDS, DATES, NUMBERS, TAGGED, TEXTS])
    return rng.choice(pool)


def reading(text):
    """PyYAML's reading of one plain or tagged scalar form, for unique keys."""
    return yaml.safe_load(f"k: {text}\n")["k"]


def handwritten(rng):
    """A settings file as a person writes one, in block and flow style."""
    lines = ["serial:"]
    if rng.randrange(3):
        lines.append(f"  port: {rng.choice(['/dev/ttyUSB0', 'AUTO', '~', 'on'])}")
    lines += [f"  baudrate: {rng.choice(['115200', '0x1C200', 'AUTO', '250_000'])}",
              f"  autoconnect: {rng.choice(WORDS)}",
              f"  timeout: {{detection: {rng.choice(NUMBERS)}, communication: {rng.choice(NUMBERS)}}}"]
    if rng.randrange(2):
        lines.append(f"  additionalPorts: [{rng.choice(['/dev/ttyS0', 'yes', '12:30'])}]")
    lines += ["server:", f"  firstRun: {rng.choice(WORDS)}", "feature:", f"  sdSupport: {rng.choice(WORDS)}"]
    lines.append("values:")
    for i in range(rng.randrange(3, 12)):
        v = scalar(rng)
        if rng.randrange(6) == 0:
            lines.append(f"  k{i}: [{v}, {scalar(rng)}]" if not v.startswith("!!binary") and v else f"  k{i}: {v}")
        else:
            lines.append(f"  k{i}: {v}")
    if rng.randrange(3) == 0:
        lines.append(f"  blob: {BLOCK_BINARY.rstrip()}")
    lines.append("list:")
    for _ in range(rng.randrange(1, 5)):
        lines.append(f"- {scalar(rng)}")
    lines.append("keys:")
    seen = set()
    for k in rng.sample(KEYS, rng.randrange(1, 8)):
        # Keys that Python takes as one (1 and true) are one key for
        # PyYAML, and which of them it keeps is a matter of order.
        r = reading(k)
        if r in seen:
            continue
        seen.add(r)
        lines.append(f"  {k}: {scalar(rng)}")
    lines += ["merged:", "  base: &base", f"    a: {scalar(rng)}", f"    b: {scalar(rng)}", "  m:"]
    pairs = [f"    <<: *base", f"    b: {scalar(rng)}", f"    c: {scalar(rng)}"]
    rng.shuffle(pairs)
    lines += pairs
    lines.append(f"  n: {{a: {scalar(rng)}, <<: [*base, {{c: 3, d: {scalar(rng)}}}], d: 4}}")
    lines.append(f"  o: {{<<: {{x: 1, y: 1}}, y: {scalar(rng)}, <<: {{y: 5, z: 5}}}}")
    return "\n".join(lines) + "\n"


def octoprint_save(text):
    """OctoPrint's save of a file it read: C loader, safe_dump in block style."""
    data = yaml.load(text, Loader=yaml.CSafeLoader)
    return yaml.safe_dump(data, default_flow_style=False, indent=4, allow_unicode=True)


def without_puts(data):
    """data with serial.port and serial.additionalPorts taken out (a copy)."""
    if not isinstance(data, dict) or not isinstance(data.get("serial"), dict):
        return data
    serial = {k: v for k, v in data["serial"].items() if k not in ("port", "additionalPorts")}
    return {**data, "serial": serial}


def check(step, text, refs):
    """None, or why text does not read as the original's readings refs."""
    for ln, loader in pt.LOADERS:
        ok, got = pt.read(text, loader)
        if not ok:
            return f"{step}: the {ln} loader cannot read it: {got}"
        serial = got.get("serial") if isinstance(got, dict) else None
        if not isinstance(serial, dict) or serial.get("port") != PORT or serial.get("additionalPorts") != [PORT]:
            return f"{step}: {ln} loader: the puts are not in place: {serial!r}"
        err = pt.compare(refs[ln], without_puts(got), "")
        if err:
            return f"{step}: {ln} loader: {err}"
    return None


def main():
    command = sys.argv[1:]
    if not command:
        sys.exit(__doc__)
    run = command + ["--put", PORT]
    rng = random.Random(SEED)
    docs = []
    for i in range(GENERATED):
        options = pi.OPTION_SETS[i % len(pi.OPTION_SETS)]
        docs.append((f"generated {i}", yaml.dump(pi.document(rng), Dumper=pi.Dumper, **options)))
    docs += [(f"handwritten {i}", handwritten(rng)) for i in range(HANDWRITTEN)]

    refs = []
    kept_docs = []
    changed_by_save = 0
    for name, text in docs:
        readings = {ln: pt.read(text, loader) for ln, loader in pt.LOADERS}
        if not all(ok for ok, _ in readings.values()):
            # Every file here is one that both loaders read.
            sys.exit(f"pyyaml_cycle_test: PyYAML cannot read {name}: {readings}\n{text}")
        # What OctoPrint's own save changes (pairs become lists, a line
        # break U+0085 in quotes is lost) is not the installer's to keep.
        saved = octoprint_save(text)
        if any(pt.compare(r, pt.read(saved, loader)[1], "") for (_, r), (_, loader) in
               zip(readings.values(), pt.LOADERS)):
            changed_by_save += 1
            continue
        kept_docs.append((name, text))
        refs.append({ln: without_puts(r) for ln, (_, r) in readings.items()})
    docs = kept_docs

    failures = []
    live = list(range(len(docs)))
    texts = [text for _, text in docs]
    steps = 0
    for step in ("run 1", "save 1", "run 2", "save 2", "run 3"):
        if step.startswith("run"):
            answers = pt.resave(run, [texts[i] for i in live])
        else:
            answers = [(True, octoprint_save(texts[i])) for i in live]
        still = []
        for i, (ok, out) in zip(live, answers):
            err = check(step, out, refs[i]) if ok else f"{step}: refused: {out}"
            if err:
                failures.append((docs[i][0], docs[i][1], texts[i], out, err))
                continue
            texts[i] = out
            steps += 1
            still.append(i)
        live = still

    print(f"pyyaml_cycle_test: {GENERATED} generated and {HANDWRITTEN} handwritten files (seed {SEED}), "
          f"{changed_by_save} left out as OctoPrint's own save changes them, "
          f"{steps} steps read alike, {len(live)} files through every step")
    for name, doc, before, out, why in failures[:20]:
        print(f"FAIL {name}\n  {why}\n  file:   {doc!r:.800}\n  before: {before!r:.800}\n  after:  {out!r:.800}")
    print(f"pyyaml_cycle_test: {len(failures)} differences")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
