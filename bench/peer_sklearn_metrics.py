#!/usr/bin/python3
"""usage: bench/peer_sklearn_metrics.py ROWS CLASSES [REPEATS] | CASE_DIR [REPEATS]

Peer reference for the performance metrics of a classification run: scikit-learn's
accuracy, balanced accuracy, precision/recall/F1 and confusion matrix on arrays already
in memory (the same layout as bench/whole_run_bench.cpp: right about 80 % of the time).
Not part of CI; needs Debian's python3-sklearn. Run in the same session as the benchmark:
  /usr/bin/python3 bench/peer_sklearn_metrics.py ROWS CLASSES [repeats]
(CLASSES 2 for binary), or on the arrays of one of the benchmark's classification cases
(its target.i64 and labels.i64):
  /usr/bin/python3 bench/peer_sklearn_metrics.py CASE_DIR [repeats]
Averaged as the library averages: the positive class (label 1) for two classes, micro
averages above.
Prints the median wall and CPU (user and system) time of the metrics and the peak RSS, then
the five metrics as the headline line (bench/peer_headline.py).
"""
import sys

# --help answers before anything beyond sys is imported: the modules it needs are not
# installed everywhere.
if "-h" in sys.argv[1:] or "--help" in sys.argv[1:]:
    print(__doc__.strip())
    sys.exit(0)

import os
import resource
import statistics
import time

import numpy as np
from sklearn import metrics

from peer_headline import print_headline


def main():
    if os.path.isdir(sys.argv[1]):
        case = sys.argv[1]
        repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 3
        y_true = np.fromfile(os.path.join(case, "target.i64"), dtype="<i8")
        y_pred = np.fromfile(os.path.join(case, "labels.i64"), dtype="<i8")
        n, k = len(y_true), int(max(y_true.max(), y_pred.max())) + 1
    else:
        n = int(sys.argv[1])
        k = int(sys.argv[2])
        repeats = int(sys.argv[3]) if len(sys.argv) > 3 else 3
        rng = np.random.default_rng(1)
        y_true = rng.integers(0, k, n)
        wrong = rng.random(n) >= 0.8
        y_pred = np.where(wrong, (y_true + 1 + rng.integers(0, k - 1, n)) % k, y_true)
    average = "binary" if k == 2 else "micro"
    times, cpu_times = [], []
    for _ in range(repeats):
        start, cpu_start = time.perf_counter(), time.process_time()
        headline = {
            "accuracy": metrics.accuracy_score(y_true, y_pred),
            "balanced_accuracy": metrics.balanced_accuracy_score(y_true, y_pred),
            "precision": metrics.precision_score(y_true, y_pred, average=average),
            "recall": metrics.recall_score(y_true, y_pred, average=average),
            "f1": metrics.f1_score(y_true, y_pred, average=average),
        }
        metrics.confusion_matrix(y_true, y_pred)
        times.append(time.perf_counter() - start)
        cpu_times.append(time.process_time() - cpu_start)
    peak_mb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(f"scikit-learn metrics n={n} k={k} average={average}: median {statistics.median(times):.3f} s of {times}, "
          f"CPU median {statistics.median(cpu_times):.3f} s of {cpu_times}, peak RSS {peak_mb:.0f} MB")
    print_headline(headline)


if __name__ == "__main__":
    main()
