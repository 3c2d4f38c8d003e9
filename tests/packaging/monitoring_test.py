#!/usr/bin/env python3
"""monitoring_test.py MONITORING_DIR: the alert rules pass `promtool check rules` and their unit
tests (`promtool test rules`: each alert fires on the series that should raise it, and only then);
every query of the Grafana dashboard, its variables given values, parses as PromQL (checked by
promtool as recording rules) and reads a data source variable. Exit 77 (skipped) without promtool
or Python's yaml module."""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

try:
    import yaml
except ImportError:
    print("python3-yaml missing (scripts/setup --test installs it): SKIPPED")
    sys.exit(77)
if shutil.which("promtool") is None:
    print("promtool missing (scripts/setup --test installs prometheus): SKIPPED")
    sys.exit(77)

directory = sys.argv[1]
failures = []


def promtool(*args, cwd=directory):
    ran = subprocess.run(["promtool", *args], cwd=cwd, capture_output=True, text=True)
    if ran.returncode != 0:
        failures.append(f"promtool {' '.join(args)}:\n{ran.stdout}{ran.stderr}")


promtool("check", "rules", "corvane-alerts.yaml")
promtool("test", "rules", "corvane-alerts-test.yaml")

with open(os.path.join(directory, "corvane-dashboard.json")) as f:
    dashboard = json.load(f)
values = {"$__rate_interval": "5m", "$__range": "1h", "$job": "corvane", "$instance": ".*"}
rules = []
for panel in dashboard["panels"]:
    for target in panel.get("targets", []):
        expr = target["expr"]
        for name, value in values.items():
            expr = expr.replace(name, value)
        if "$" in expr:
            failures.append(f"panel {panel['title']!r}: a variable the dashboard does not define in {target['expr']}")
        rules.append({"record": f"panel:{panel['id']}:{target['refId']}", "expr": expr})
        if target.get("datasource", {}).get("uid") != "${datasource}":
            failures.append(f"panel {panel['title']!r} does not read the chosen data source")
if not rules:
    failures.append("the dashboard has no query")
with tempfile.TemporaryDirectory() as scratch:
    with open(os.path.join(scratch, "dashboard.rules.yaml"), "w") as f:
        yaml.safe_dump({"groups": [{"name": "dashboard", "rules": rules}]}, f)
    promtool("check", "rules", "dashboard.rules.yaml", cwd=scratch)

# The series read, by their names: each one the bot exposes, as the README's metrics table says.
with open(os.path.join(directory, "../../README.md")) as f:
    documented = set(re.findall(r"^\| `((?:corvane|process)_[a-z_]+)", f.read(), re.M))
with open(os.path.join(directory, "corvane-alerts.yaml")) as f:
    queries = [r["expr"] for g in yaml.safe_load(f)["groups"] for r in g["rules"]] + [r["expr"] for r in rules]
for query in queries:
    for name in re.findall(r"\b((?:corvane|process)_[a-z_]+)", query):
        if re.sub(r"_(bucket|sum|count)$", "", name) not in documented:
            failures.append(f"{name} is not a metric the README names: {query}")

for failure in failures:
    print(failure)
sys.exit(1 if failures else 0)
