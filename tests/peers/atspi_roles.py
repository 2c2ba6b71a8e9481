#!/usr/bin/python3
"""Lists the showing objects of a running application over AT-SPI, as a screen reader meets them.

  atspi_roles.py APP [TIMEOUT]

Prints one JSON array of {"role", "name", "depth"} (depth 1 for the
application's windows), or {"error": ...} and exit code 1 when no such
application shows within TIMEOUT seconds (default 20).

Uses Debian's python3-pyatspi only.
"""
import json
import sys
import time

import pyatspi


def walk(node, found, depth=0):
    # The tree of one window is shallow; a depth bound keeps a cyclic tree finite.
    if node is None or depth > 64:
        return
    try:
        if depth > 0 and node.getState().contains(pyatspi.STATE_SHOWING):
            found.append({"role": node.getRoleName(), "name": node.name or "", "depth": depth})
        children = [node.getChildAtIndex(i) for i in range(node.childCount)]
    except Exception:  # an object gone while walking
        return
    for child in children:
        walk(child, found, depth + 1)


def main():
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    app = sys.argv[1]
    deadline = time.monotonic() + (float(sys.argv[2]) if len(sys.argv) > 2 else 20)
    while True:
        desktop = pyatspi.Registry.getDesktop(0)
        for i in range(desktop.childCount):
            application = desktop.getChildAtIndex(i)
            if application is not None and application.name == app:
                found = []
                walk(application, found)
                json.dump(found, sys.stdout)
                sys.stdout.write("\n")
                return 0
        if time.monotonic() > deadline:
            json.dump({"error": "no application %r" % app}, sys.stdout)
            sys.stdout.write("\n")
            return 1
        time.sleep(0.2)


if __name__ == "__main__":
    sys.exit(main())
