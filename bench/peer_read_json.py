#!/usr/bin/python3
"""usage: bench/peer_read_json.py TABLE_FILE [REPEATS]

Peer reference for the reading phase of bench/whole_run_bench.cpp: pandas read_json on
the same JSON table files (one member per table, each a table's JSON text). Not part of
CI; needs Debian's python3-pandas. Write the files once with
  KALVOR_BENCH_DATA=DIR build-release/bench/bench_whole_run_bench --benchmark_filter=...
then run, in the same session as the benchmark:
  /usr/bin/python3 bench/peer_read_json.py DIR/classification_1_1000000/predictions.json [repeats]
Prints the median wall time of reading every member and the process's peak RSS, then the
rows read and each table's last value as the headline line (bench/peer_headline.py).
"""
import sys

# --help answers before anything beyond sys is imported: the modules it needs are not
# installed everywhere.
if "-h" in sys.argv[1:] or "--help" in sys.argv[1:]:
    print(__doc__.strip())
    sys.exit(0)

import io
import json
import resource
import statistics
import time

import pandas as pd

from peer_headline import print_headline


def read(path):
    # pandas orders the index of a one-column table as text (0, 1, 10, ...): sorted back by
    # the integer labels, each table is in the file's row order.
    with open(path, encoding="utf-8") as f:
        members = json.load(f)
    return {key: pd.read_json(io.StringIO(text)).sort_index() for key, text in members.items()}


def main():
    path = sys.argv[1]
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        tables = read(path)
        times.append(time.perf_counter() - start)
        # What was read: the rows, and the last row of each table's first column (which a
        # reader that reorders rows gets wrong).
        headline = {"rows": sum(len(t) for t in tables.values())}
        for key, table in tables.items():
            if len(table.columns) > 0 and len(table) > 0 and pd.api.types.is_numeric_dtype(table.iloc[:, 0]):
                headline[f"last_{key}_{table.columns[0]}"] = table.iloc[-1, 0]
        del tables
    peak_mb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(f"pandas read_json {path}: median {statistics.median(times):.3f} s of {times}, peak RSS {peak_mb:.0f} MB")
    print_headline(headline)


if __name__ == "__main__":
    main()
