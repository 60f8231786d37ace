#!/usr/bin/env python3
"""usage: bench/plot_render_reference.py [--points N] [--runs N]

Times the dense density scatter of bench/plot_render.cpp (BM_scatter_*) in the common
charting library, for a side-by-side comparison on the same machine; not part of CI.

Usage: /usr/bin/python3 bench/plot_render_reference.py [--points 100000] [--runs 5]
Needs Debian's python3-matplotlib and python3-numpy. Prints, per output, the median time of
the runs in milliseconds and the size of what it writes in bytes.
"""
import sys

# --help answers before anything beyond sys is imported: the modules it needs are not
# installed everywhere.
if "-h" in sys.argv[1:] or "--help" in sys.argv[1:]:
    print(__doc__.strip())
    sys.exit(0)

import argparse
import io
import statistics
import time

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402


def density_scatter(n):
    # Predictions against targets: a Gaussian cloud, each point coloured by a density
    # estimate, densest last (as bench/plot_render.cpp builds it).
    rng = np.random.default_rng(7)
    t = rng.normal(size=n)
    x = t + 0.3 * rng.normal(size=n)
    y = t
    d = np.exp(-0.5 * (t * t + (x - t) ** 2 / 0.09))
    order = np.argsort(d, kind="stable")
    fig = plt.figure(figsize=(6.7, 4.02), layout="constrained")
    ax = fig.add_subplot()
    ax.set_aspect("equal")
    points = ax.scatter(x[order], y[order], c=d[order], vmin=0.0, vmax=1.0)
    fig.colorbar(points, label="Sample density")
    ax.plot([-4, 4], [-4, 4], linestyle="--", alpha=0.75)
    ax.set_title("Predictions and targets")
    ax.set_xlabel("Prediction")
    ax.set_ylabel("Target")
    return fig


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--points", type=int, default=100000)
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    fig = density_scatter(args.points)
    for name, options in [("png_100dpi", {"format": "png", "dpi": 100}), ("png_600dpi", {"format": "png", "dpi": 600}),
                          ("svg", {"format": "svg"}), ("pdf", {"format": "pdf"})]:
        times, size = [], 0
        for _ in range(args.runs):
            out = io.BytesIO()
            start = time.perf_counter()
            fig.savefig(out, **options)
            times.append(time.perf_counter() - start)
            size = out.tell()
        print(f"reference scatter_{name}/{args.points}: median {1000 * statistics.median(times):.0f} ms, "
              f"{size} bytes ({args.runs} runs)")


if __name__ == "__main__":
    main()
