#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""The peer's round trip, for side-by-side timing with bench_roundtrip.

peer_roundtrip.py IN OUT: reads the settings file IN, loads it with PyYAML's
C loader, sets serial.port to /tmp/printer and serial.additionalPorts to a
list holding only /tmp/printer (making serial a mapping when it is absent or
null), dumps it with the C dumper, sorted keys and block style, and writes
OUT. Run it with Debian's /usr/bin/python3, which has python3-yaml.
"""
import sys

import yaml


def main():
    if len(sys.argv) != 3:
        sys.stderr.write("usage: peer_roundtrip.py IN OUT\n")
        return 2
    with open(sys.argv[1], "rb") as f:
        text = f.read()
    doc = yaml.load(text, Loader=yaml.CSafeLoader)
    if doc is None:
        doc = {}
    serial = doc.get("serial")
    if serial is None:
        serial = doc["serial"] = {}
    serial["port"] = "/tmp/printer"
    serial["additionalPorts"] = ["/tmp/printer"]
    out = yaml.dump(doc, Dumper=yaml.CSafeDumper, sort_keys=True, default_flow_style=False)
    with open(sys.argv[2], "w") as f:
        f.write(out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
