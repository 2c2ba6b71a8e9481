#!/usr/bin/python3
"""Finds controls of a running application over AT-SPI, as a screen reader does.

  atspi_rect.py APP NAME ROLE [TIMEOUT]

Searches the accessible tree of the application named APP on the
accessibility bus for a showing object with accessible name NAME and role
ROLE (pyatspi's role name, e.g. "push button", "check box"), and prints
A NAME of "id:IDENTIFIER" matches the accessible description instead,
where velmora's controls carry their identifiers.
{"x", "y", "width", "height", "enabled", "checked", "focused", "description"} of the first one, in screen coordinates
(and "windowX", "windowY": its place in its top-level window), or
{"error": ...} after TIMEOUT seconds (default 20). Exit code 0 when found.

Uses Debian's python3-pyatspi only.
"""
import json
import os
import sys
import time

import pyatspi

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from atspi_find import applications, find_showing  # noqa: E402


def main():
    if len(sys.argv) < 4:
        raise SystemExit(__doc__)
    app, name, role = sys.argv[1:4]
    timeout = float(sys.argv[4]) if len(sys.argv) > 4 else 20
    deadline = time.monotonic() + timeout
    seen = set()
    while True:
        for application in applications(app):
            found = find_showing(application, name, role, seen)
            if found is not None:
                try:
                    extents = found.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
                    inWindow = found.queryComponent().getExtents(pyatspi.WINDOW_COORDS)
                    state = found.getState()
                    enabled = state.contains(pyatspi.STATE_ENABLED)
                    checked = state.contains(pyatspi.STATE_CHECKED)
                    focused = state.contains(pyatspi.STATE_FOCUSED)
                    description = found.description or ""
                except Exception:  # gone since it was found: the page changed, look again
                    continue
                json.dump({"x": extents.x, "y": extents.y, "width": extents.width, "height": extents.height,
                           "windowX": inWindow.x, "windowY": inWindow.y,
                           "enabled": enabled, "checked": checked, "focused": focused,
                           "description": description}, sys.stdout)
                sys.stdout.write("\n")
                return 0
        if time.monotonic() > deadline:
            json.dump({"error": "no showing %s %r in %s" % (role, name, app),
                       "rolesWithThatName": sorted(seen)}, sys.stdout)
            sys.stdout.write("\n")
            return 1
        time.sleep(0.2)


if __name__ == "__main__":
    sys.exit(main())
