#!/usr/bin/python3
"""Prints `ratio NAME VALUE goal OP GOAL` for each comparison: ours divided by
the baseline measured in the same run."""
import json
import operator
import os
import sys

OPS = {">=": operator.ge, "<=": operator.le}

build, manifest = sys.argv[1], sys.argv[2]
failed = False
for c in json.load(open(manifest)):
    path = os.path.join(build, "bench-%s.json" % c["program"])
    if not os.path.exists(path):
        print("ratio %s missing goal %s %s" % (c["name"], c["op"], c["goal"]))
        failed = True
        continue
    # Options such as MinTime show in the run's name ("BM_X/min_time:0.500").
    runs = {b["name"].split("/")[0]: b for b in json.load(open(path))["benchmarks"]}
    ours = runs[c["ours"]][c["metric"]]
    base = runs[c["baseline"]][c["metric"]]
    value = ours / base
    ok = OPS[c["op"]](value, c["goal"])
    failed |= not ok
    print("ratio %s %.2f goal %s %s%s" % (c["name"], value, c["op"], c["goal"], "" if ok else "  (missed)"))
sys.exit(1 if failed else 0)
