#!/usr/bin/python3
"""Prints `ratio NAME VALUE goal OP GOAL` for each comparison: ours divided by
the baseline measured in the same run, or, for a comparison without a
baseline benchmark, a metric that the benchmark computed as a ratio against
what it measured in the same run, or, for a comparison with a fixed budget
("budget_seconds"), the time of ours over that budget. A comparison's
"details", counters of ours (of the run that counted), follow its line in
brackets."""
import decimal
import json
import operator
import os
import sys

OPS = {">=": operator.ge, "<=": operator.le}

build, manifest = sys.argv[1], sys.argv[2]
failed = False
# Goals print as the manifest writes them ("0.10", not "0.1").
for c in json.load(open(manifest), parse_float=decimal.Decimal):
    goal_text = str(c["goal"])
    c = {k: float(v) if isinstance(v, decimal.Decimal) else v for k, v in c.items()}
    path = os.path.join(build, "bench-%s.json" % c["program"])
    if not os.path.exists(path):
        print("ratio %s missing goal %s %s" % (c["name"], c["op"], goal_text))
        failed = True
        continue
    runs = json.load(open(path))["benchmarks"]

    UNITS = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}

    def find(name):
        # Benchmark names carry their arguments after a slash ("BM_X/min_time:0.500").
        for b in runs:
            if b["name"] == name or b["name"].startswith(name + "/"):
                if "budget_seconds" in c:  # a time, in seconds
                    return b[c["metric"]] * UNITS[b.get("time_unit", "ns")]
                return b[c["metric"]]
        raise SystemExit("benchmark %s not found in %s" % (name, path))

    # Several runs of ours: the worst of them counts.
    names = c["ours"] if isinstance(c["ours"], list) else [c["ours"]]
    values = [find(name) for name in names]
    ours = max(values) if c["op"] == "<=" else min(values)
    worst = names[values.index(ours)]
    # A baseline benchmark, a fixed budget, or none when the metric is a ratio already.
    base = find(c["baseline"]) if "baseline" in c else c.get("budget_seconds", 1.0)
    value = ours / base
    ok = OPS[c["op"]](value, c["goal"])
    failed |= not ok
    details = ""
    if "details" in c:
        run = next(b for b in runs if b["name"] == worst or b["name"].startswith(worst + "/"))
        details = "  [" + " ".join("%s %.2f" % (k, run[k]) for k in c["details"] if k in run) + "]"
    print("ratio %s %.2f goal %s %s%s%s" % (c["name"], value, c["op"], goal_text, details, "" if ok else "  (missed)"))
sys.exit(1 if failed else 0)
