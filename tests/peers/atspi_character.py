#!/usr/bin/python3
"""Asks a running application over AT-SPI which character of a text is at a
point, as a screen reader's mouse review does, and where that character is.

  atspi_character.py APP NAME ROLE [TIMEOUT]

Finds the first showing object with accessible name NAME and role ROLE of
the application named APP, asks for the character at points inside its
extents, row by row from its top left, and prints for the first point on a
character {"rect": [x, y, width, height], "point": [x, y], "offset": N,
"character": [x, y, width, height]} in screen coordinates ("offset" -1 and
"character" [] when no point was on one), or {"error": ...} after TIMEOUT
seconds (default 20). Exit code 0 when found.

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
    while True:
        for application in applications(app):
            found = find_showing(application, name, role)
            if found is None:
                continue
            try:
                e = found.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
                text = found.queryText()
                x, y, offset = e.x, e.y, -1
                # A line's first characters lie within its first 64 pixels.
                for y in range(e.y + 1, e.y + e.height - 1, 3):
                    for x in range(e.x + 1, e.x + min(e.width, 64), 3):
                        offset = text.getOffsetAtPoint(x, y, pyatspi.DESKTOP_COORDS)
                        if offset >= 0:
                            break
                    if offset >= 0:
                        break
                character = list(text.getCharacterExtents(offset, pyatspi.DESKTOP_COORDS)) if offset >= 0 else []
            except Exception:  # gone since it was found, or no text: look again
                continue
            json.dump({"rect": [e.x, e.y, e.width, e.height], "point": [x, y], "offset": offset,
                       "character": character}, sys.stdout)
            sys.stdout.write("\n")
            return 0
        if time.monotonic() > deadline:
            json.dump({"error": "no showing %s %r with text in %s" % (role, name, app)}, sys.stdout)
            sys.stdout.write("\n")
            return 1
        time.sleep(0.2)


if __name__ == "__main__":
    sys.exit(main())
