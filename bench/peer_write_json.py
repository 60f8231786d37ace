#!/usr/bin/python3
"""usage: bench/peer_write_json.py ROWS CLASSES [REPEATS]

Peer reference for the table-file writer (BM_WriteTableFile in bench/table_bench.cpp):
pandas to_json of a table of n rows (an integer label column and `classes` uniform
confidence columns), stored as one member of a JSON file as the writer stores it. Not part
of CI; needs Debian's python3-pandas:
  /usr/bin/python3 bench/peer_write_json.py 1000000 1 [repeats]
Prints the median wall time, the file size and the rate in MB/s, then the rows read back and
the first label as the headline line (bench/peer_headline.py); refuses a table that does not
read back as written.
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
import statistics
import tempfile
import time

import numpy as np
import pandas as pd

from peer_headline import print_headline


def main():
    n = int(sys.argv[1])
    classes = int(sys.argv[2])
    repeats = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    rng = np.random.default_rng(42)
    columns = {"labels": rng.integers(0, max(2, classes), n)}
    for c in range(classes):
        columns["confidence" if classes == 1 else f"confidence_{c}"] = rng.random(n)
    table = pd.DataFrame(columns)
    path = os.path.join(tempfile.gettempdir(), f"kalvor_peer_write_{os.getpid()}.json")
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        with open(path, "w", encoding="utf-8") as f:
            json.dump({"predictions": table.to_json()}, f)
        times.append(time.perf_counter() - start)
    size = os.path.getsize(path)
    # Read back in label order: the rows written, and the first label (a writer or reader that
    # reorders rows changes it).
    with open(path, encoding="utf-8") as f:
        back = pd.read_json(io.StringIO(json.load(f)["predictions"])).sort_index()
    os.remove(path)
    # pandas writes 10 decimals.
    if (len(back) != n or not (back["labels"].to_numpy() == table["labels"].to_numpy()).all()
            or not np.allclose(back.drop(columns="labels").to_numpy(), table.drop(columns="labels").to_numpy(),
                               rtol=0, atol=1e-10)):
        raise SystemExit("the table read back differs from the table written")
    median = statistics.median(times)
    print(f"pandas to_json {n} rows, {classes} confidence columns: median {median:.3f} s of {times}, "
          f"{size / 1e6:.1f} MB, {size / median / 2**20:.1f} MB/s")
    print_headline({"rows": len(back), "first_label": back["labels"].iloc[0]})


if __name__ == "__main__":
    main()
