#!/usr/bin/python3
"""usage: bench/peer_dump_result.py RESULT_JSON [REPEATS]

Peer reference for the result writer (bench/result_writer.cpp): Python's
json.dump(indent=2) of an evaluation result, read from the result.json that
bench_whole_run_bench keeps in KALVOR_BENCH_DATA. Not part of CI; standard library only:
  /usr/bin/python3 bench/peer_dump_result.py DIR/detection_50000/result.json [repeats]
Prints the median wall time of the dump (reading is not timed), the size and the rate, then
the size in bytes as the headline line (bench/peer_headline.py): the library's file has the
same bytes.
"""
import sys

# --help answers before anything beyond sys is imported: the modules it needs are not
# installed everywhere.
if "-h" in sys.argv[1:] or "--help" in sys.argv[1:]:
    print(__doc__.strip())
    sys.exit(0)

import json
import os
import statistics
import time

from peer_headline import print_headline


def main():
    source = sys.argv[1]
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    with open(source, encoding="utf-8") as f:
        result = json.load(f)
    path = source + f".peer_{os.getpid()}"
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        with open(path, "w", encoding="utf-8") as f:
            json.dump(result, f, indent=2)
            f.write("\n")
        times.append(time.perf_counter() - start)
    size = os.path.getsize(path)
    os.remove(path)
    median = statistics.median(times)
    print(f"json.dump(indent=2): median {median:.3f} s of {[round(t, 3) for t in times]}, "
          f"{size / 1e6:.1f} MB, {size / median / 2**20:.1f} MB/s")
    print_headline({"bytes": size})


if __name__ == "__main__":
    main()
