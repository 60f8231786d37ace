#!/usr/bin/python3
"""usage: bench/aspect_cost.py DIR BUILD [REF_BUILD] [--rounds N] [--calls R] [--layouts regression,classification]
                           [--no-process] [--no-instructions] [--callgrind]

The cost of every aspect against the performance aspect alone on the layouts that
bench/layout_cases.py writes into DIR: per layout and build, the whole process
(BUILD/examples/evaluate from the files, CPU = user + system) and `kalvor` alone (the
"kalvor_cpu_s" of BUILD/bench/bench_whole_run_bench, which runs the layout's files as its
aspect case), each with config.yaml (performance only) and with config_all.yaml (every
aspect).

The CPU time of one run on a shared machine moves by tens of per cent with the load, so
the figures come from many runs taken side by side:
  - a round runs, for each build in turn (the order reversed every other round, so that a
    drift of the load falls on both alike), R whole processes per configuration (the two
    configurations taking turns) and one bench process that makes R `kalvor` calls of each
    configuration (R forked children, performance-only and every-aspect calls in random
    interleaving); R is --calls, default 3; the round counts with the median of its R runs
    per configuration and measure;
  - N rounds (--rounds, default 5; --runs is the same);
  - per build and measure the table gives the median over the rounds of each
    configuration, their ratio, the median of the rounds' own ratios (each round's two
    figures were taken at the same time, so a change of the load between rounds cancels),
    and over every single run (each process, each call of `kalvor`) the ratio of the lower
    quartiles and that of the minima (other processes only ever add CPU time: shared cores
    and caches), each a view of the least disturbed runs; how far the columns move between
    two goes, or between two builds of the same code, shows what a difference must exceed;
  - with perf(1) at hand, also the user-space instructions of the whole process
    (perf stat -e instructions:u), which the load hardly moves (--no-instructions: not).
--callgrind: instead, one run per configuration and build under valgrind's callgrind, which
counts the user-space instructions of the whole process and of the `kalvor` call: the same
count on every run whatever the load, so one run suffices (about 20 to 60 s each). Those
are instructions, not CPU time: vectorised kernels retire several in a cycle, and page
faults and memory stalls count none, so their ratio is a steady measure of the work each
aspect adds, not of its cost in seconds.
--no-process leaves the whole process out. Prints the machine's load before and after.
Not part of CI; needs GNU time (/usr/bin/time).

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
import shutil
import statistics
import subprocess
import tempfile

# The aspect case of bench_whole_run_bench reads its files from this folder of its data
# folder (KALVOR_BENCH_DATA); a link there to a layout makes it run that layout.
BENCH_CASE = "classification_3_1000000_attributes"
BENCH_FILTER = "BM_WholeRunAspects/kind:0/size:1000000/aspects:[01]/"
CONFIGS = ((0, "config.yaml"), (1, "config_all.yaml"))


def whole_process(build, case, config, instructions):
    command = [os.path.join(build, "examples/evaluate"), "--config", os.path.join(case, config),
               "--predictions", os.path.join(case, "predictions.json"),
               "--annotations", os.path.join(case, "annotations.json")]
    with tempfile.NamedTemporaryFile() as times, tempfile.NamedTemporaryFile() as counts:
        if instructions:
            command = ["perf", "stat", "-x,", "-e", "instructions:u", "-o", counts.name, "--"] + command
        subprocess.run(["/usr/bin/time", "-f", "%e %U %S", "-o", times.name] + command,
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wall, user, system = (float(x) for x in open(times.name).read().split()[-3:])
        count = None
        if instructions:
            for line in open(counts.name):
                fields = line.split(",")
                if len(fields) > 2 and fields[2].startswith("instructions") and fields[0].isdigit():
                    count = float(fields[0])
    return user + system, count


def inside_kalvor(build, case, calls):
    """The CPU seconds of `calls` kalvor calls per configuration, from one bench process."""
    with tempfile.TemporaryDirectory() as data:
        os.symlink(os.path.abspath(case), os.path.join(data, BENCH_CASE))
        out = subprocess.run([os.path.join(build, "bench/bench_whole_run_bench"), "--benchmark_filter=" + BENCH_FILTER,
                              f"--benchmark_repetitions={calls}", "--benchmark_enable_random_interleaving=true",
                              "--benchmark_format=json"],
                             check=True, capture_output=True, text=True, env=dict(os.environ, KALVOR_BENCH_DATA=data))
    got = {0: [], 1: []}
    for run in json.loads(out.stdout)["benchmarks"]:
        if "error_message" in run:
            raise SystemExit(f"{build}: the bench case did not run: {run}")
        if run.get("run_type") == "iteration":
            got[1 if "/aspects:1/" in run["run_name"] else 0].append(run["kalvor_cpu_s"])
    if len(got[0]) != calls or len(got[1]) != calls:
        raise SystemExit(f"{build}: the bench made {len(got[0])} and {len(got[1])} calls, not {calls} each")
    return got


def counts_instructions():
    """Whether perf(1) is at hand and the machine counts instructions (a VM often does not)."""
    if shutil.which("perf") is None:
        return False
    probe = subprocess.run(["perf", "stat", "-x,", "-e", "instructions:u", "--", "true"], capture_output=True, text=True)
    return probe.returncode == 0 and any(line.split(",")[0].isdigit() for line in probe.stderr.splitlines())


def callgrind_counts(build, case, config):
    """(whole process, inside kalvor) user-space instructions of one run, in 10^9."""
    with tempfile.TemporaryDirectory() as out:
        counts = os.path.join(out, "callgrind.out")
        subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + counts,
                        os.path.join(build, "examples/evaluate"), "--config", os.path.join(case, config),
                        "--predictions", os.path.join(case, "predictions.json"),
                        "--annotations", os.path.join(case, "annotations.json")],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        report = subprocess.run(["callgrind_annotate", "--inclusive=yes", counts], check=True, capture_output=True,
                                text=True).stdout
    total = inside = None
    for line in report.splitlines():
        fields = line.split()
        if not fields or not fields[0][0].isdigit():
            continue
        if "PROGRAM TOTALS" in line:
            total = int(fields[0].replace(",", ""))
        elif inside is None and "kalvorcore::kalvor(kalvorcore::KalvorArgs const&)" in line:
            inside = int(fields[0].replace(",", ""))
    if total is None or inside is None:
        raise SystemExit(f"{build}: callgrind counted no `kalvor` call")
    return total / 1e9, inside / 1e9


def callgrind_table(directory, builds, layouts):
    print(f"load before: {load()}")
    got = {}
    for layout in layouts:
        for build in builds:
            for aspects, config in CONFIGS:
                got[(layout, build, aspects)] = callgrind_counts(build, os.path.join(directory, layout), config)
    print(f"load after: {load()}")
    print("10^9 user-space instructions (callgrind), one run each")
    print(f"{'layout':15} {'build':32} {'measure':8} {'perf':>7} {'all':>7} {'all/perf':>8}")
    for layout in layouts:
        for build in builds:
            for m, measure in enumerate(("process", "kalvor")):
                perf, every = got[(layout, build, 0)][m], got[(layout, build, 1)][m]
                print(f"{layout:15} {build[-32:]:32} {measure:8} {perf:7.3f} {every:7.3f} {every / perf:8.3f}")


def lower_quartile(values):
    """The linear quantile at 1/4 (h = (n − 1)/4), which other processes move less than the median."""
    v = sorted(values)
    h = (len(v) - 1) / 4
    j = int(h)
    return v[j] + (h - j) * (v[min(j + 1, len(v) - 1)] - v[j])


def load():
    return " ".join(open("/proc/loadavg").read().split()[:3])


def option(args, name, default, convert=int):
    if name in args:
        i = args.index(name)
        value = convert(args[i + 1])
        del args[i:i + 2]
        return value
    return default


def flag(args, name):
    if name in args:
        args.remove(name)
        return True
    return False


def main():
    args = sys.argv[1:]
    rounds = option(args, "--runs", 5)
    rounds = option(args, "--rounds", rounds)
    calls = option(args, "--calls", 3)
    layouts = option(args, "--layouts", ["regression", "classification"], lambda v: v.split(","))
    process = not flag(args, "--no-process")
    if flag(args, "--callgrind"):
        callgrind_table(args[0], args[1:], layouts)
        return
    instructions = process and not flag(args, "--no-instructions") and counts_instructions()
    directory, builds = args[0], args[1:]
    if rounds < 1 or calls < 1 or not builds:
        raise SystemExit("--rounds and --calls take a positive number, and a build is needed")
    print(f"load before: {load()}")
    if process and not instructions:
        print("no instruction counts (--no-instructions, no perf, or the machine counts none)")
    measures = (["process"] if process else []) + (["instr"] if instructions else []) + ["kalvor"]
    # (layout, build, measure, aspects) -> one value per round; every single call beside it
    got, calls_of = {}, {}
    for layout in layouts:
        case = os.path.join(directory, layout)
        for r in range(rounds):
            for build in builds if r % 2 == 0 else builds[::-1]:
                if process:
                    # R whole processes per configuration, the configurations taking turns.
                    single = {0: [], 1: []}
                    for _ in range(calls):
                        for aspects, config in CONFIGS:
                            cpu, count = whole_process(build, case, config, instructions)
                            single[aspects].append(cpu)
                            if instructions:
                                got.setdefault((layout, build, "instr", aspects), []).append(count / 1e9)
                    for aspects, cpu in single.items():
                        got.setdefault((layout, build, "process", aspects), []).append(statistics.median(cpu))
                        calls_of.setdefault((layout, build, "process", aspects), []).extend(cpu)
                for aspects, cpu in inside_kalvor(build, case, calls).items():
                    got.setdefault((layout, build, "kalvor", aspects), []).append(statistics.median(cpu))
                    calls_of.setdefault((layout, build, "kalvor", aspects), []).extend(cpu)
    print(f"load after: {load()}")
    print(f"{rounds} rounds, each the median of {calls} runs per configuration; "
          f"process and kalvor in CPU s, instr in 10^9 user instructions of the whole process")
    print(f"{'layout':15} {'build':32} {'measure':8} {'perf':>7} {'all':>7} {'all/perf':>8} {'rounds':>7} "
          f"{'low q.':>7} {'minima':>7}")
    for layout in layouts:
        for build in builds:
            for measure in measures:
                perf, every = got[(layout, build, measure, 0)], got[(layout, build, measure, 1)]
                paired = statistics.median(a / p for a, p in zip(every, perf))
                # Over every single run: the lower quartile and the least.
                single_perf = calls_of.get((layout, build, measure, 0), perf)
                single_every = calls_of.get((layout, build, measure, 1), every)
                low = lower_quartile(single_every) / lower_quartile(single_perf)
                print(f"{layout:15} {build[-32:]:32} {measure:8} {statistics.median(perf):7.3f} "
                      f"{statistics.median(every):7.3f} {statistics.median(every) / statistics.median(perf):8.3f} "
                      f"{paired:7.3f} {low:7.3f} {min(single_every) / min(single_perf):7.3f}")
                print(f"{'':15} {'':32} {'perf':8} {[round(v, 3) for v in perf]}")
                print(f"{'':15} {'':32} {'all':8} {[round(v, 3) for v in every]}")


if __name__ == "__main__":
    main()
