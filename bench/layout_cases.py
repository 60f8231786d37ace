#!/usr/bin/python3
"""usage: bench/layout_cases.py DIR [ROWS]

Writes the evaluation inputs of the examples' layouts at ROWS rows (default 10^6), for the
cost of every aspect against performance alone on files other than bench_whole_run_bench's
own (bench/aspect_cost.py measures them):
  DIR/regression      predictions and a `stddev` column; targets with two text attributes,
                      "sex" (4 groups) and "region" (3 groups)
  DIR/classification  three classes, `labels` and `confidence_<class>`; targets with two text
                      attributes, "group" (5 groups) and "age" (3 groups)
Each folder holds predictions.json and annotations.json (pandas to_json tables, one member
each, as the example host reads them), config.yaml (performance only) and config_all.yaml
(every aspect); the classification folder also target.i64 and labels.i64 (little-endian
int64) for bench/peer_sklearn_metrics.py. The same files on every run (fixed seed). Not part
of CI; needs Debian's python3-numpy and -pandas.
"""
import sys

# --help answers before anything beyond sys is imported: the modules it needs are not
# installed everywhere.
if "-h" in sys.argv[1:] or "--help" in sys.argv[1:]:
    print(__doc__.strip())
    sys.exit(0)
if len(sys.argv) < 2:
    print(__doc__.strip(), file=sys.stderr)
    sys.exit(2)

import json
import os

import numpy as np
import pandas as pd

META = """meta:
  model: {name: layout-model, revision: '1'}
  dataset: {name: layout-data, revision: '1'}
language: en
performance: {examine: true}
"""
EVERY_ASPECT = """data_evaluation: {examine: true}
uncertainty: {examine: true}
fairness:
  examine: true
  sensitive_attributes: %s
"""


def write_case(directory, predictions, annotations, config, attributes):
    os.makedirs(directory, exist_ok=True)
    for name, table in (("predictions", predictions), ("annotations", annotations)):
        with open(os.path.join(directory, f"{name}.json"), "w", encoding="utf-8") as f:
            json.dump({name: table.to_json()}, f)
    with open(os.path.join(directory, "config.yaml"), "w", encoding="utf-8") as f:
        f.write(config)
    with open(os.path.join(directory, "config_all.yaml"), "w", encoding="utf-8") as f:
        f.write(config + EVERY_ASPECT % attributes)


def regression(directory, n):
    rng = np.random.default_rng(56)
    sex = rng.choice(np.array(["f", "m", "d", "x"]), n)
    region = rng.choice(np.array(["north", "east", "south"]), n)
    target = np.round(10.0 * rng.random(n), 4)
    # The error's spread depends on the group, so the fairness numbers are not all zero.
    stddev = np.round(0.3 + 0.4 * rng.random(n) + 0.2 * (sex == "m"), 4)
    predictions = np.round(target + rng.normal(0.0, 1.0, n) * stddev, 4)
    write_case(directory, pd.DataFrame({"predictions": predictions, "stddev": stddev}),
               pd.DataFrame({"target": target, "sex": sex, "region": region}),
               META + "task: regression\n", "{sex: ~, region: ~}")


def classification(directory, n):
    rng = np.random.default_rng(57)
    k = 3
    group = rng.choice(np.array(["a", "b", "c", "d", "e"]), n)
    age = rng.choice(np.array(["young", "middle", "old"]), n)
    target = rng.integers(0, k, n)
    wrong = rng.random(n) >= 0.8 - 0.1 * (group == "e")
    labels = np.where(wrong, (target + 1 + rng.integers(0, k - 1, n)) % k, target)
    raw = rng.uniform(0.01, 1.0, (n, k))
    raw[np.arange(n), labels] += 3.0
    confidence = raw / raw.sum(axis=1, keepdims=True)
    columns = {"labels": labels}
    for c in range(k):
        columns[f"confidence_{c}"] = confidence[:, c]
    write_case(directory, pd.DataFrame(columns), pd.DataFrame({"target": target, "group": group, "age": age}),
               META + "task: classification\ntask_settings:\n  distinct_classes: [0, 1, 2]\n",
               "{group: all, age: all}")
    target.astype("<i8").tofile(os.path.join(directory, "target.i64"))
    labels.astype("<i8").tofile(os.path.join(directory, "labels.i64"))


def main():
    directory = sys.argv[1]
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 1_000_000
    regression(os.path.join(directory, "regression"), n)
    classification(os.path.join(directory, "classification"), n)


if __name__ == "__main__":
    main()
