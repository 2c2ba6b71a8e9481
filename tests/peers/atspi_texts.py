#!/usr/bin/python3
"""Reads every text a screen reader can reach in a running application over AT-SPI.

  atspi_texts.py APP [TIMEOUT] [IDENTIFIER]

Walks the accessible tree of each application named APP on the
accessibility bus and prints one JSON object: "texts", the accessible names,
descriptions and text contents of its showing objects, and "windows", the
names of its showing windows and frames. {"error": ...} and exit code 1 when
no such application shows within TIMEOUT seconds (default 20). With
IDENTIFIER, only the objects under the showing one whose accessible
description (where velmora keeps its identifiers) is IDENTIFIER are read.

Uses Debian's python3-pyatspi only.
"""
import json
import sys
import time

import pyatspi

WINDOW_ROLES = {"frame", "window", "dialog"}


def within(node, identifier, depth=0):
    """The showing objects whose description is `identifier`, under `node`."""
    if node is None or depth > 64:
        return []
    try:
        if node.description == identifier and node.getState().contains(pyatspi.STATE_SHOWING):
            return [node]
        children = [node.getChildAtIndex(i) for i in range(node.childCount)]
    except Exception:  # an object gone while walking
        return []
    return [found for child in children for found in within(child, identifier, depth + 1)]


def walk(node, texts, windows, depth=0):
    # The tree of one window is shallow; a depth bound keeps a cyclic tree finite.
    if node is None or depth > 64:
        return
    try:
        showing = node.getState().contains(pyatspi.STATE_SHOWING)
        role = node.getRoleName()
        if showing:
            for value in (node.name, node.description):
                if value:
                    texts.append(value)
            if role in WINDOW_ROLES and node.name:
                windows.append(node.name)
            try:
                text = node.queryText()
                content = text.getText(0, text.characterCount)
                if content:
                    texts.append(content)
            except NotImplementedError:
                pass
        children = [node.getChildAtIndex(i) for i in range(node.childCount)]
    except Exception:  # an object gone while walking
        return
    for child in children:
        walk(child, texts, windows, depth + 1)


def main():
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    app = sys.argv[1]
    timeout = float(sys.argv[2]) if len(sys.argv) > 2 else 20
    identifier = sys.argv[3] if len(sys.argv) > 3 else None
    deadline = time.monotonic() + timeout
    while True:
        desktop = pyatspi.Registry.getDesktop(0)
        texts, windows, found = [], [], False
        for i in range(desktop.childCount):
            application = desktop.getChildAtIndex(i)
            if application is not None and application.name == app:
                found = True
                for root in within(application, identifier) if identifier else [application]:
                    walk(root, texts, windows)
        if found and texts:
            json.dump({"texts": texts, "windows": windows}, sys.stdout)
            sys.stdout.write("\n")
            return 0
        if time.monotonic() > deadline:
            json.dump({"error": "no application %r showing" % app}, sys.stdout)
            sys.stdout.write("\n")
            return 1
        time.sleep(0.2)


if __name__ == "__main__":
    sys.exit(main())
