#!/usr/bin/python3
"""Prints the AirPlay PIN that Velmora's PIN panel gives a screen reader.

  atspi_pin.py

Looks over AT-SPI for an accessible named "AirPlay PIN " and four digits in
the application "Velmora", for up to 90 seconds; prints the digits, or exits
with code 1 when none showed. A phone peer's "pinCommand".
"""
import sys, time
import pyatspi

def pin(node, depth=0):
    if node is None or depth > 64:
        return None
    try:
        name = node.name or ""
        if name.startswith("AirPlay PIN ") and name[12:].isdigit() and len(name) == 16:
            return name[12:]
        children = [node.getChildAtIndex(i) for i in range(node.childCount)]
    except Exception:
        return None
    for child in children:
        found = pin(child, depth + 1)
        if found:
            return found
    return None

deadline = time.monotonic() + 90
while time.monotonic() < deadline:
    for app in pyatspi.Registry.getDesktop(0):
        if app is not None and app.name == "Velmora":
            found = pin(app)
            if found:
                print(found)
                sys.exit(0)
    time.sleep(0.25)
sys.exit(1)
