#!/usr/bin/python3
"""usage: bench/peer_regression.py write DIR ROWS | DIR [REPEATS]

Peer reference for a whole regression run with the performance aspect only, as the example
host runs it (examples/evaluate): pandas reads the two JSON table files, then numpy, scipy
and scikit-learn compute what the aspect computes: the six error metrics, the density of
every (prediction, target) point from a binned two-dimensional Gaussian estimate (Scott's
bandwidth, a grid in whitened coordinates, bilinear read-back, as the library does above
its exact limit), the points ordered by density with a stable sort, and the residuals'
central quantiles, histogram and box-plot quartiles. Not part of CI; needs Debian's
python3-pandas, -scipy and -sklearn.

  /usr/bin/python3 bench/peer_regression.py write DIR 10000000   (writes the files once; the
      annotations also hold two sensitive attributes that DIR/config_all.yaml examines)
  /usr/bin/python3 bench/peer_regression.py DIR [repeats]
  build-bench/examples/evaluate --config DIR/config.yaml --predictions DIR/predictions.json \
      --annotations DIR/annotations.json

Prints the median wall and CPU time (user + system) of a run and the peak RSS, then the
six metrics as the headline line (bench/peer_headline.py) that bench/peer_check.py compares
with the library's result.
"""
import sys

# --help answers before anything beyond sys is imported: the modules it needs are not
# installed everywhere.
if "-h" in sys.argv[1:] or "--help" in sys.argv[1:]:
    print(__doc__.strip())
    sys.exit(0)

import io
import json
import os
import resource
import statistics
import time

import numpy as np
import pandas as pd
from scipy import ndimage
from sklearn import metrics

from peer_headline import print_headline

CONFIG = """meta:
  model: {name: m, revision: '1'}
  dataset: {name: d, revision: '1'}
task: regression
language: en
performance: {examine: true}
"""
CONFIG_ALL = """data_evaluation: {examine: true}
fairness:
  examine: true
  sensitive_attributes: {sex: ~, region: ~}
"""


def write(directory, n):
    os.makedirs(directory, exist_ok=True)
    rng = np.random.default_rng(7)
    target = np.round(10.0 * rng.random(n), 4)
    predictions = np.round(target + rng.normal(0.0, 0.5, n), 4)
    with open(os.path.join(directory, "predictions.json"), "w", encoding="utf-8") as f:
        json.dump({"predictions": pd.DataFrame({"predictions": predictions}).to_json()}, f)
    # Two sensitive attributes for config_all.yaml (every aspect), drawn after the rest.
    sex = rng.choice(np.array(["f", "m", "d", "x"]), n)
    region = rng.choice(np.array(["north", "east", "south"]), n)
    with open(os.path.join(directory, "annotations.json"), "w", encoding="utf-8") as f:
        json.dump({"annotations": pd.DataFrame({"target": target, "sex": sex, "region": region}).to_json()}, f)
    with open(os.path.join(directory, "config.yaml"), "w", encoding="utf-8") as f:
        f.write(CONFIG)
    with open(os.path.join(directory, "config_all.yaml"), "w", encoding="utf-8") as f:
        f.write(CONFIG + CONFIG_ALL)


def read(path):
    # pandas orders the index of a one-column table as text (0, 1, 10, 100, ...): sorted back
    # by its integer labels, every table is in the file's row order and the predictions pair
    # with their targets.
    with open(path, encoding="utf-8") as f:
        members = json.load(f)
    return {key: pd.read_json(io.StringIO(text)).sort_index() for key, text in members.items()}


def binned_kde_2d(x, y):
    n = x.size
    cov = np.cov(np.vstack([x, y])) * n ** (-1.0 / 3.0)
    chol = np.linalg.cholesky(cov)
    z = np.linalg.solve(chol, np.vstack([x, y]))
    reach, step_max, cells_max = 5.0, 0.1, 1024
    lo = z.min(axis=1) - reach
    span = z.max(axis=1) + reach - lo
    cells = np.minimum(cells_max, np.ceil(span / step_max).astype(int) + 1)
    step = span / (cells - 1)
    u = (z - lo[:, None]) / step[:, None]
    c = np.minimum(u.astype(int), (cells - 2)[:, None])
    f = u - c
    grid = np.zeros(cells)
    for da in (0, 1):
        for db in (0, 1):
            w = (f[0] if da else 1 - f[0]) * (f[1] if db else 1 - f[1])
            np.add.at(grid, (c[0] + da, c[1] + db), w)
    grid = ndimage.gaussian_filter(grid, sigma=1.0 / step, mode="constant", truncate=reach)
    values = ndimage.map_coordinates(grid, u, order=1)
    return np.maximum(values, 0.0) / (n * 2 * np.pi * np.sqrt(np.linalg.det(cov)))


def run(directory):
    predictions = read(os.path.join(directory, "predictions.json"))["predictions"]["predictions"]
    targets = read(os.path.join(directory, "annotations.json"))["annotations"]["target"]
    if not predictions.index.equals(targets.index):
        raise SystemExit("the predictions and the targets do not have the same row labels")
    y_hat, y = predictions.to_numpy(), targets.to_numpy()
    out = {
        "mae": metrics.mean_absolute_error(y, y_hat),
        "medae": metrics.median_absolute_error(y, y_hat),
        "mse": metrics.mean_squared_error(y, y_hat),
        "rmse": np.sqrt(metrics.mean_squared_error(y, y_hat)),
        "mape": metrics.mean_absolute_percentage_error(y, y_hat),
        "r2_score": metrics.r2_score(y, y_hat),
    }
    density = binned_kde_2d(y_hat, y)
    order = np.argsort(density, kind="stable")
    points = np.column_stack([y_hat[order], y[order]])
    residuals = y_hat - y
    lo, hi = np.quantile(residuals, [0.025, 0.975])
    counts, _ = np.histogram(residuals, bins=25, range=(lo, hi), weights=np.full(residuals.size, 100.0 / residuals.size))
    quartiles = np.quantile(residuals, [0.25, 0.5, 0.75])
    return out, points.shape, counts.sum(), quartiles


def main():
    if sys.argv[1] == "write":
        write(sys.argv[2], int(sys.argv[3]))
        return
    directory = sys.argv[1]
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    walls, cpus = [], []
    for _ in range(repeats):
        t0, c0 = time.perf_counter(), os.times()
        headline = run(directory)[0]
        c1 = os.times()
        walls.append(time.perf_counter() - t0)
        cpus.append((c1.user - c0.user) + (c1.system - c0.system))
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(f"pandas read + numpy/scipy/scikit-learn, {directory}: median wall {statistics.median(walls):.2f} s "
          f"of {[round(w, 2) for w in walls]}, CPU {statistics.median(cpus):.2f} s of {[round(c, 2) for c in cpus]}, "
          f"peak RSS {peak:.0f} MB")
    print_headline(headline)


if __name__ == "__main__":
    main()
