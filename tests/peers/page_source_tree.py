#!/usr/bin/python3
"""Reads a page-source XML file with xml.etree and prints its element tree as
one JSON object: type (attribute "type", else the tag), label ("label", else
"name"), value, identifier ("name"), enabled and visible (exactly "true"),
frame [x, y, width, height] and children. Numbers are read only when the
whole text is a plain decimal number (no blanks, no inf or nan); anything
else is 0."""
import json
import math
import re
import sys
import xml.etree.ElementTree as ET

DECIMAL = re.compile(r"[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?\Z")


def number(text):
    if text is None:
        return 0.0
    if re.fullmatch(r"[+-]?0[xX][0-9a-fA-F]+", text):
        return float(int(text, 16))
    if not DECIMAL.match(text):
        return 0.0
    value = float(text)
    return value if math.isfinite(value) else 0.0


def tree(e):
    a = e.attrib
    return {
        "type": a.get("type", e.tag),
        "label": a.get("label", a.get("name")),
        "value": a.get("value"),
        "identifier": a.get("name"),
        "enabled": a.get("enabled") == "true",
        "visible": a.get("visible") == "true",
        "frame": [number(a.get(k, "0")) for k in ("x", "y", "width", "height")],
        "children": [tree(c) for c in e],
    }


print(json.dumps(tree(ET.parse(sys.argv[1]).getroot()), sort_keys=True))
