#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# What a board holds after the rollouts, for check.sh; fleet-inside.sh runs
# it in the board's own namespaces: the package as dpkg has it, the commit
# of the hardware checkout, and OctoPrint's serial port as PyYAML reads it.
echo "package: $(dpkg-query -W -f '${Version} ${Status}' karvelon-install 2>&1)"
echo "printer_hw: $(git -C /home/pi/printer_hw log --format=%s -1 2>&1)"
echo "serial.port: $(python3 -c '
import yaml
try:
    print(yaml.safe_load(open("/home/pi/.octoprint/config.yaml"))["serial"]["port"])
except yaml.YAMLError as e:
    print("no YAML:", type(e).__name__)
' 2>&1)"
