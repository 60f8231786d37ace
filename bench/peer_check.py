#!/usr/bin/python3
"""usage: bench/peer_check.py BUILD [ROWS]

Runs every peer script of bench/ once beside the library (BUILD/examples/evaluate) on the
same inputs and compares the headline numbers each prints (bench/peer_headline.py) with the
library's: a peer that computes something else fails loudly. Prints one line per peer,
ours beside theirs, and exits with 1 when any differs. ROWS (default 100000) sizes the
generated regression and classification inputs. Not part of CI; needs Debian's
python3-numpy, -pandas, -scipy, -sklearn and -matplotlib. The COCO peer is not compared (its
AP is another definition); without a local faster-coco-eval it is reported as skipped.

  /usr/bin/python3 bench/peer_check.py build-release
"""
import sys

if "-h" in sys.argv[1:] or "--help" in sys.argv[1:]:
    print(__doc__.strip())
    sys.exit(0)
if len(sys.argv) < 2:
    print(__doc__.strip(), file=sys.stderr)
    sys.exit(2)

import importlib.util
import json
import os
import subprocess
import tempfile

from peer_headline import parse_headline

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON = "/usr/bin/python3"
failures = []


def peer(script, *args):
    out = subprocess.run([PYTHON, os.path.join(HERE, script), *map(str, args)], check=True, capture_output=True,
                         text=True).stdout
    return parse_headline(out)


def ours(build, case, config="config.yaml"):
    result = os.path.join(case, "result.json")
    subprocess.run([os.path.join(build, "examples/evaluate"), "--config", os.path.join(case, config), "--predictions",
                    os.path.join(case, "predictions.json"), "--annotations", os.path.join(case, "annotations.json"),
                    "--result", result], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(result, encoding="utf-8") as f:
        return json.load(f)


def compare(what, mine, theirs, tolerance, relative=1e-9):
    """mine and theirs: key -> number; each pair within `tolerance` plus `relative` of the peer's
    (a sum of large terms, as MAPE's at targets near 0, moves in its last digits with the order)."""
    for key in mine:
        a, b = mine[key], theirs.get(key)
        ok = b is not None and abs(a - b) <= tolerance + relative * abs(b)
        print(f"{'ok  ' if ok else 'FAIL'} {what:28} {key:20} ours {a:<14.6g} peer {b if b is None else f'{b:.6g}'}")
        if not ok:
            failures.append(f"{what} {key}")


def main():
    build = sys.argv[1]
    rows = int(sys.argv[2]) if len(sys.argv) > 2 else 100_000
    with tempfile.TemporaryDirectory() as work:
        # Regression: the six error metrics (ours rounded to 4 decimals).
        regression = os.path.join(work, "regression")
        subprocess.run([PYTHON, os.path.join(HERE, "peer_regression.py"), "write", regression, str(rows)], check=True)
        result = ours(build, regression)
        keys = ("mae", "medae", "mse", "rmse", "mape", "r2_score")
        compare("peer_regression.py", {k: result["performance"][k] for k in keys}, peer("peer_regression.py", regression, 1),
                0.5e-4 + 1e-12)
        # The result file as Python's json.dump(indent=2) writes the same mapping: the same size.
        compare("peer_dump_result.py", {"bytes": os.path.getsize(os.path.join(regression, "result.json"))},
                peer("peer_dump_result.py", os.path.join(regression, "result.json"), 1), 0)
        # Reading: the rows and the last prediction of the file, in the file's row order
        # (pandas parses a number to within an ulp or so).
        with open(os.path.join(regression, "predictions.json"), encoding="utf-8") as f:
            last = json.loads(json.load(f)["predictions"])["predictions"][str(rows - 1)]
        compare("peer_read_json.py", {"rows": rows, "last_predictions_predictions": last},
                peer("peer_read_json.py", os.path.join(regression, "predictions.json"), 1), 1e-9)

        # Three classes: the five performance metrics (ours rounded to 4 decimals).
        subprocess.run([PYTHON, os.path.join(HERE, "layout_cases.py"), os.path.join(work, "layouts"), str(rows)],
                       check=True)
        classification = os.path.join(work, "layouts", "classification")
        result = ours(build, classification)
        keys = ("accuracy", "balanced_accuracy", "precision", "recall", "f1")
        compare("peer_sklearn_metrics.py", {k: result["performance"][k] for k in keys},
                peer("peer_sklearn_metrics.py", classification, 1), 0.5e-4 + 1e-12)

        # Writing a table: every row back, in order.
        compare("peer_write_json.py", {"rows": rows}, peer("peer_write_json.py", rows, 3, 1), 0)
        # Charts: as many files as asked for.
        compare("report_peer.py", {"charts": 3}, peer("report_peer.py", "--charts", 3, "--dpi", 100), 0)

        # Detection: COCO's AP is 101-point interpolated and averaged over the IoU thresholds
        # where ours is the uninterpolated step sum per threshold; bench/peer_coco_eval.py
        # prints its AP as its headline, on a bench_whole_run_bench detection case.
        if importlib.util.find_spec("faster_coco_eval") is None:
            print("skip peer_coco_eval.py: faster_coco_eval is not importable (PYTHONPATH)")
    if failures:
        print("peers that disagree: " + ", ".join(failures))
        sys.exit(1)


if __name__ == "__main__":
    main()
