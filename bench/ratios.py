#!/usr/bin/python3
"""Prints `ratio NAME VALUE goal OP GOAL` for each comparison: ours divided by
the baseline measured in the same run, or, for a comparison without a
baseline benchmark, a metric that the benchmark computed as a ratio against
what it measured in the same run."""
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
    runs = json.load(open(path))["benchmarks"]

    def find(name):
        # Benchmark names carry their arguments after a slash ("BM_X/min_time:0.500").
        for b in runs:
            if b["name"] == name or b["name"].startswith(name + "/"):
                return b[c["metric"]]
        raise SystemExit("benchmark %s not found in %s" % (name, path))

    # Several runs of ours: the worst of them counts.
    names = c["ours"] if isinstance(c["ours"], list) else [c["ours"]]
    values = [find(name) for name in names]
    ours = max(values) if c["op"] == "<=" else min(values)
    # A baseline benchmark, or none when the metric is a ratio already.
    base = find(c["baseline"]) if "baseline" in c else 1.0
    value = ours / base
    ok = OPS[c["op"]](value, c["goal"])
    failed |= not ok
    print("ratio %s %.2f goal %s %s%s" % (c["name"], value, c["op"], c["goal"], "" if ok else "  (missed)"))
sys.exit(1 if failed else 0)
