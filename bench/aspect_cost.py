#!/usr/bin/python3
"""usage: bench/aspect_cost.py DIR BUILD [REF_BUILD] [--runs N] [--layouts regression,classification]

The cost of every aspect against the performance aspect alone on the layouts that
bench/layout_cases.py writes into DIR: per layout and build, the whole process
(BUILD/examples/evaluate from the files, CPU = user + system) and `kalvor` alone (the
"kalvor_cpu_s" of BUILD/bench/bench_whole_run_bench, which runs the layout's files as its
aspect case), each with config.yaml and with config_all.yaml. The builds take turns run by
run; prints the medians of N runs (default 3), the ratios every aspect / performance only,
and the machine's load before and after. Not part of CI; needs GNU time (/usr/bin/time).

  /usr/bin/python3 bench/layout_cases.py /tmp/layouts
  /usr/bin/python3 bench/aspect_cost.py /tmp/layouts build-release /path/to/reference/build-release
"""
import sys

if "-h" in sys.argv[1:] or "--help" in sys.argv[1:]:
    print(__doc__.strip())
    sys.exit(0)
if len(sys.argv) < 3:
    print(__doc__.strip(), file=sys.stderr)
    sys.exit(2)

import json
import os
import statistics
import subprocess
import tempfile

# The aspect case of bench_whole_run_bench reads its files from this folder of its data
# folder (KALVOR_BENCH_DATA); a link there to a layout makes it run that layout.
BENCH_CASE = "classification_3_1000000_attributes"
BENCH_FILTER = "BM_WholeRunAspects/kind:0/size:1000000/aspects:%d/"


def whole_process(build, case, config):
    with tempfile.NamedTemporaryFile() as times:
        subprocess.run(["/usr/bin/time", "-f", "%e %U %S", "-o", times.name, os.path.join(build, "examples/evaluate"),
                        "--config", os.path.join(case, config), "--predictions", os.path.join(case, "predictions.json"),
                        "--annotations", os.path.join(case, "annotations.json")],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wall, user, system = (float(x) for x in open(times.name).read().split()[-3:])
    return wall, user + system


def inside_kalvor(build, case, aspects):
    with tempfile.TemporaryDirectory() as data:
        os.symlink(os.path.abspath(case), os.path.join(data, BENCH_CASE))
        out = subprocess.run([os.path.join(build, "bench/bench_whole_run_bench"),
                              "--benchmark_filter=" + BENCH_FILTER % aspects, "--benchmark_format=json"],
                             check=True, capture_output=True, text=True, env=dict(os.environ, KALVOR_BENCH_DATA=data))
    runs = json.loads(out.stdout)["benchmarks"]
    if len(runs) != 1 or "error_message" in runs[0]:
        raise SystemExit(f"{build}: the bench case did not run: {runs}")
    return runs[0]["kalvor_cpu_s"]


def load():
    return open("/proc/loadavg").read().split()[:3]


def main():
    args = sys.argv[1:]
    runs = 3
    layouts = ["regression", "classification"]
    if "--runs" in args:
        i = args.index("--runs")
        runs = int(args[i + 1])
        del args[i:i + 2]
    if "--layouts" in args:
        i = args.index("--layouts")
        layouts = args[i + 1].split(",")
        del args[i:i + 2]
    directory, builds = args[0], args[1:]
    print(f"load before: {' '.join(load())}")
    # (layout, build, measure) -> values
    got = {}
    for layout in layouts:
        case = os.path.join(directory, layout)
        for _ in range(runs):
            for build in builds:
                for aspects, config in ((0, "config.yaml"), (1, "config_all.yaml")):
                    got.setdefault((layout, build, "process", aspects), []).append(whole_process(build, case, config)[1])
                    got.setdefault((layout, build, "kalvor", aspects), []).append(inside_kalvor(build, case, aspects))
    print(f"load after: {' '.join(load())}")
    print(f"{'layout':15} {'build':40} {'measure':8} {'perf CPU s':>10} {'all CPU s':>10} {'all/perf':>8}")
    for layout in layouts:
        for build in builds:
            for measure in ("process", "kalvor"):
                perf = statistics.median(got[(layout, build, measure, 0)])
                every = statistics.median(got[(layout, build, measure, 1)])
                print(f"{layout:15} {build:40} {measure:8} {perf:10.3f} {every:10.3f} {every / perf:8.2f}")
                print(f"{'':15} {'':40} {'runs':8} {str([round(v, 2) for v in got[(layout, build, measure, 0)]]):>10} "
                      f"{str([round(v, 2) for v in got[(layout, build, measure, 1)]]):>10}")


if __name__ == "__main__":
    main()
