#!/usr/bin/python3
"""Presses a control of an application over AT-SPI the moment it shows.

  atspi_press.py APP NAME ROLE [TIMEOUT]

Looks again and again, with no pause but the walk itself, for a showing
object named NAME with role ROLE (pyatspi's role name) in the application
named APP, and runs its first action (a push button's "Press") as soon as
one is there. Prints {"pressed": true} and exits 0, or {"error": ...} and
exits 1 after TIMEOUT seconds (default 60). Uses python3-pyatspi only.
"""
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from atspi_find import applications, find_showing  # noqa: E402


def main():
    if len(sys.argv) < 4:
        raise SystemExit(__doc__)
    app, name, role = sys.argv[1:4]
    deadline = time.monotonic() + (float(sys.argv[4]) if len(sys.argv) > 4 else 60)
    while time.monotonic() < deadline:
        for application in applications(app):
            found = find_showing(application, name, role)
            if found is None:
                continue
            try:
                found.queryAction().doAction(0)
            except Exception:  # gone since it was found: look again
                continue
            json.dump({"pressed": True}, sys.stdout)
            sys.stdout.write("\n")
            return 0
        time.sleep(0.01)
    json.dump({"error": "no showing %s %r in %s" % (role, name, app)}, sys.stdout)
    sys.stdout.write("\n")
    return 1


if __name__ == "__main__":
    sys.exit(main())
