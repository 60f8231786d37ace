#!/usr/bin/env python3
"""usage: bench/report_peer.py --charts N [--dpi DPI] [--out DIR]

The yardstick for the report's chart cost: the common charting library saving as many
ordinary report charts as a report holds, each a 600-dpi PNG file of the report's chart
size (6.7 x 4.02 inches): grouped bars with value labels and curves with a legend, in
turn. Not part of CI; run it beside the report (bench/report_vs_peer.sh).

Usage: /usr/bin/python3 bench/report_peer.py --charts 32 [--dpi 600] [--out DIR]
Needs Debian's python3-matplotlib and python3-numpy. Prints the number of files and the
seconds spent saving them (the whole process, start-up included, is what the comparison
times), then the files written as the headline line (bench/peer_headline.py).
"""
import sys

# --help answers before anything beyond sys is imported: the modules it needs are not
# installed everywhere.
if "-h" in sys.argv[1:] or "--help" in sys.argv[1:]:
    print(__doc__.strip())
    sys.exit(0)

import argparse
import os
import tempfile
import time

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
from peer_headline import print_headline  # noqa: E402


def grouped_bars(i):
    rng = np.random.default_rng(i)
    groups = ["class A", "class B", "class C", "class D"]
    fig, ax = plt.subplots(figsize=(6.7, 4.02), layout="constrained")
    width = 0.25
    x = np.arange(len(groups))
    for k, name in enumerate(["precision", "recall", "F1 score"]):
        bars = ax.bar(x + (k - 1) * width, rng.uniform(0.3, 1.0, len(groups)), width, label=name)
        ax.bar_label(bars, fmt="%.2f", fontsize=7)
    ax.set_xticks(x, groups)
    ax.set_ylim(0, 1.15)
    ax.set_ylabel("Score")
    ax.set_title(f"Scores per class {i}")
    ax.legend(loc="upper right", ncols=3)
    return fig


def curves(i):
    rng = np.random.default_rng(i)
    fig, ax = plt.subplots(figsize=(6.7, 4.02), layout="constrained")
    recall = np.linspace(0, 1, 200)
    for k in range(4):
        precision = np.clip(1 - recall ** (1.5 + k + rng.uniform()), 0, 1)
        ax.plot(recall, precision, label=f"class {k}: AP {precision.mean():.2f}")
    ax.set_xlim(0, 1)
    ax.set_ylim(0, 1.05)
    ax.set_xlabel("Recall")
    ax.set_ylabel("Precision")
    ax.set_title(f"Precision-recall curves {i}")
    ax.grid(True, alpha=0.3)
    ax.legend(loc="lower left")
    return fig


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--charts", type=int, required=True)
    parser.add_argument("--dpi", type=float, default=600)
    parser.add_argument("--out", default=None)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as scratch:
        out = args.out or scratch
        start = time.perf_counter()
        for i in range(args.charts):
            fig = grouped_bars(i) if i % 2 == 0 else curves(i)
            fig.savefig(os.path.join(out, f"chart_{i:03d}.png"), dpi=args.dpi)
            plt.close(fig)
        print(f"peer: {args.charts} charts at {args.dpi:.0f} dpi in {time.perf_counter() - start:.2f} s")
        print_headline({"charts": sum(1 for name in os.listdir(out) if name.startswith("chart_") and name.endswith(".png"))})


if __name__ == "__main__":
    main()
