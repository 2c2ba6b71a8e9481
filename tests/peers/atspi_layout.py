#!/usr/bin/python3
"""Reads where an application's controls are and what they say, over AT-SPI.

  atspi_layout.py APP WINDOW [TIMEOUT]

Walks the showing objects of the showing window named WINDOW of the
application named APP and prints one JSON object, "objects": for each its
"name", "description", "role", "text" (its text contents, "" for none) and
"rect" ([x, y, width, height] in screen coordinates), in tree order, with
"parent", the index of the nearest showing ancestor listed (-1 for none).
{"error": ...} and exit code 1 when no such window shows within TIMEOUT
seconds (default 20).

Uses Debian's python3-pyatspi only.
"""
import json
import sys
import time

import pyatspi


def walk(node, parent, out, depth=0):
    # The tree of one window is shallow; a depth bound keeps a cyclic tree finite.
    if node is None or depth > 64:
        return
    try:
        showing = node.getState().contains(pyatspi.STATE_SHOWING)
        children = [node.getChildAtIndex(i) for i in range(node.childCount)]
        here = parent
        if showing:
            extents = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
            try:
                text = node.queryText()
                content = text.getText(0, text.characterCount)
            except NotImplementedError:
                content = ""
            out.append({"name": node.name or "", "description": node.description or "",
                        "role": node.getRoleName(), "text": content or "",
                        "rect": [extents.x, extents.y, extents.width, extents.height], "parent": parent})
            here = len(out) - 1
    except Exception:  # an object gone while walking
        return
    for child in children:
        walk(child, here, out, depth + 1)


def main():
    if len(sys.argv) < 3:
        raise SystemExit(__doc__)
    app, window = sys.argv[1], sys.argv[2]
    timeout = float(sys.argv[3]) if len(sys.argv) > 3 else 20
    deadline = time.monotonic() + timeout
    while True:
        desktop = pyatspi.Registry.getDesktop(0)
        for i in range(desktop.childCount):
            application = desktop.getChildAtIndex(i)
            if application is None or application.name != app:
                continue
            for j in range(application.childCount):
                top = application.getChildAtIndex(j)
                try:
                    if top.name != window or not top.getState().contains(pyatspi.STATE_SHOWING):
                        continue
                except Exception:
                    continue
                out = []
                walk(top, -1, out)
                if len(out) > 1:
                    json.dump({"objects": out}, sys.stdout)
                    sys.stdout.write("\n")
                    return 0
        if time.monotonic() > deadline:
            json.dump({"error": "no window %r of %r showing" % (window, app)}, sys.stdout)
            sys.stdout.write("\n")
            return 1
        time.sleep(0.2)


if __name__ == "__main__":
    sys.exit(main())
