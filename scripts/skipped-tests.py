#!/usr/bin/python3
"""Prints how many tests CTest skipped, with each one's name and reason, from
the JUnit files that `ctest --output-junit` wrote. A skip does not fail the
run: this is for the reader, so that a test cannot leave a run unseen."""
import re
import sys
import xml.etree.ElementTree as ElementTree


def skipped(path):
    try:
        root = ElementTree.parse(path).getroot()
    except (OSError, ElementTree.ParseError) as error:
        print(f"skipped tests: cannot read {path}: {error}")
        return []
    found = []
    for case in root.iter("testcase"):
        if case.get("status") not in ("notrun", "skipped") and case.find("skipped") is None:
            continue
        output = case.findtext("system-out") or ""
        # GoogleTest prints the reason on the line after the skip's location.
        match = re.search(r"Skipped\n(.*)\n", output)
        found.append((case.get("name"), match.group(1).strip() if match else ""))
    return found


def main(paths):
    total = 0
    for path in paths:
        cases = skipped(path)
        total += len(cases)
        print(f"{len(cases)} tests skipped in {path}" + (":" if cases else ""))
        for name, reason in cases:
            print(f"  {name}" + (f": {reason}" if reason else ""))
    if len(paths) > 1:
        print(f"{total} tests skipped in all")


if __name__ == "__main__":
    main(sys.argv[1:])
