#!/usr/bin/env bash
# Every aspect on its own, as a whole `evaluate` process, for a sensitive attribute of one
# group per sample (an identifier column configured as an attribute) and of 3 groups, for
# regression and 3-class classification at growing sample counts: prints the median wall
# seconds and peak resident memory of RUNS runs per cell, and with a second build the
# ratios to it, the two builds run alternately. Not part of CI.
#
# Usage: bench/many_groups.sh BUILD_DIR [REFERENCE_BUILD_DIR] [RUNS] [SIZES...]
#   defaults: RUNS 3, SIZES 1000 10000 100000. A run that exceeds LIMIT seconds (default
#   600, environment) is stopped and shown as "> LIMIT", and the larger sizes of its cell are
#   not run; every run's address space is capped at MEM_LIMIT_MB (default 4096), so that a
#   build whose memory grows with the square of the groups fails ("failed") instead of
#   calling the kernel's OOM killer onto a shared machine. TASKS, LAYOUTS and ASPECTS
#   (environment, space-separated) pick the cells run: by default every task (regression
#   classification), layout (identifier three) and aspect (data_evaluation performance
#   uncertainty fairness), so that, say, 10^6 samples can be run for the aspects that take it.
# Needs GNU time (/usr/bin/time) and python3 (to write the input files). State the
# machine's load (uptime) with any figure quoted.
set -euo pipefail
usage="usage: bench/many_groups.sh BUILD_DIR [REFERENCE_BUILD_DIR] [RUNS] [SIZES...]"
if [[ ${1:-} == -h || ${1:-} == --help ]]; then
  echo "$usage"
  echo
  sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "$0"
  exit 0
fi
if [[ $# -lt 1 ]]; then
  echo "$usage" >&2
  exit 2
fi
build=$1
reference=${2:-}
runs=${3:-3}
shift $(($# < 3 ? $# : 3))
sizes=("$@")
[[ ${#sizes[@]} -gt 0 ]] || sizes=(1000 10000 100000)
limit=${LIMIT:-600}
read -r -a tasks <<<"${TASKS:-regression classification}"
read -r -a layouts <<<"${LAYOUTS:-identifier three}"
read -r -a aspects <<<"${ASPECTS:-data_evaluation performance uncertainty fairness}"
mem_limit=${MEM_LIMIT_MB:-4096}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# write_inputs TASK N LAYOUT DIR: predictions.json, annotations.json and one config per aspect.
write_inputs() {
  python3 - "$@" <<'EOF'
import json, math, sys
task, n, layout, out = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
def unit(i, salt):  # a fixed pseudo-random number in [0, 1)
    return math.modf(math.sin(i * 12.9898 + salt * 78.233) * 43758.5453)[0] % 1.0
index = [str(i) for i in range(n)]
group = {index[i]: (i if layout == "identifier" else int(unit(i, 3) * 3)) for i in range(n)}
if task == "regression":
    target = [10 * unit(i, 1) for i in range(n)]
    pred = {index[i]: target[i] + unit(i, 2) - 0.5 for i in range(n)}
    predictions = {"predictions": pred, "stddev": {index[i]: 0.3 + 0.4 * unit(i, 4) for i in range(n)}}
    annotations = {"target": dict(zip(index, target)), "g": group}
    settings, attribute = "", "~"
else:
    target = [int(unit(i, 1) * 3) for i in range(n)]
    labels = {index[i]: target[i] if unit(i, 2) < 0.8 else (target[i] + 1) % 3 for i in range(n)}
    predictions = {"labels": labels}
    for c in range(3):
        predictions[f"confidence_{c}"] = {
            index[i]: (0.6 if labels[index[i]] == c else 0.2) for i in range(n)}
    annotations = {"target": dict(zip(index, target)), "g": group}
    settings, attribute = "task_settings:\n  distinct_classes: [0, 1, 2]\n", "all"
json.dump({"predictions": json.dumps(predictions)}, open(f"{out}/predictions.json", "w"))
json.dump({"annotations": json.dumps(annotations)}, open(f"{out}/annotations.json", "w"))
for aspect in ("data_evaluation", "performance", "uncertainty", "fairness"):
    examine = lambda a: "true" if a == aspect else "false"
    open(f"{out}/{aspect}.yaml", "w").write(
        "meta:\n  model: {name: m, revision: '1'}\n  dataset: {name: d, revision: '1'}\n"
        f"task: {task}\nlanguage: en\n{settings}"
        f"fairness:\n  examine: {examine('fairness')}\n  sensitive_attributes: {{g: {attribute}}}\n"
        f"data_evaluation: {{examine: {examine('data_evaluation')}}}\n"
        f"performance: {{examine: {examine('performance')}}}\n"
        f"uncertainty: {{examine: {examine('uncertainty')}}}\n")
EOF
}

# measure BUILD DIR ASPECT: prints "wall peak_kB" of one run, "inf 0" past the time limit,
# "nan 0" when it fails.
measure() {
  local dir=$2
  if (ulimit -v $((mem_limit * 1024)) && exec /usr/bin/time -f "%e %M" -o "$work/one" timeout "$limit" "$1/examples/evaluate" --config "$dir/$3.yaml" \
    --predictions "$dir/predictions.json" --annotations "$dir/annotations.json" --result "$work/result.json" \
    >/dev/null 2>"$work/err"); then
    tail -1 "$work/one"
  elif grep -q "Command exited with non-zero status 124" "$work/one"; then
    echo "inf 0"
  else
    echo "evaluate failed: $(grep -v '\[info\]\|\[warning\]' "$work/err" | tail -1)" >&2
    echo "nan 0"
  fi
}

median() { sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
show() {
  case $1 in
    inf) echo "> $limit" ;;
    nan) echo "failed" ;;
    *) echo "$1" ;;
  esac
}
declare -A stopped  # cells whose last size ran past the limit, per build

printf '%-14s %-10s %8s %-15s %10s %10s' task layout samples aspect seconds peak_MB
[[ -n $reference ]] && printf ' %10s %10s %8s %8s' ref_seconds ref_MB time_x mem_x
echo
uptime
for task in "${tasks[@]}"; do
  for layout in "${layouts[@]}"; do
    for n in "${sizes[@]}"; do
      dir=$work/$task-$layout-$n
      mkdir -p "$dir"
      write_inputs "$task" "$n" "$layout" "$dir"
      for aspect in "${aspects[@]}"; do
        : >"$work/ours"
        : >"$work/theirs"
        cell=$task/$layout/$aspect
        for ((r = 0; r < runs; ++r)); do
          if [[ -n ${stopped[ours/$cell]:-} ]]; then echo "inf 0" >>"$work/ours"; else measure "$build" "$dir" "$aspect" >>"$work/ours"; fi
          if [[ -n $reference ]]; then
            if [[ -n ${stopped[ref/$cell]:-} ]]; then echo "inf 0" >>"$work/theirs"; else measure "$reference" "$dir" "$aspect" >>"$work/theirs"; fi
          fi
        done
        grep -q '^inf' "$work/ours" && stopped[ours/$cell]=1
        [[ -n $reference ]] && grep -q '^inf' "$work/theirs" && stopped[ref/$cell]=1
        t=$(cut -d' ' -f1 "$work/ours" | median)
        m=$(cut -d' ' -f2 "$work/ours" | median)
        printf '%-14s %-10s %8s %-15s %10s %10.1f' "$task" "$layout" "$n" "$aspect" "$(show "$t")" "$(echo "$m / 1024" | bc -l)"
        if [[ -n $reference ]]; then
          rt=$(cut -d' ' -f1 "$work/theirs" | median)
          rm_=$(cut -d' ' -f2 "$work/theirs" | median)
          tx=$(awk -v a="$t" -v b="$rt" 'BEGIN {print (b == "inf" || a == "inf" || b == 0) ? "-" : sprintf("%.2f", a / b)}')
          mx=$(awk -v a="$m" -v b="$rm_" 'BEGIN {print (b == 0) ? "-" : sprintf("%.2f", a / b)}')
          printf ' %10s %10.1f %8s %8s' "$(show "$rt")" "$(echo "$rm_ / 1024" | bc -l)" "$tx" "$mx"
        fi
        echo
      done
    done
  done
done
uptime
