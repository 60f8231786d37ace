#!/usr/bin/env bash
# The report of an example data set beside the common charting library saving as many
# 600-dpi report charts (bench/report_peer.py), and the same evaluation without the report,
# each as a whole process, in turn, RUNS times; prints the median wall seconds, CPU seconds
# (user + system) and peak resident memory of each and the ratios. Not part of CI.
#
# Usage: bench/report_vs_peer.sh BUILD_DIR TASK [RUNS]     (TASK: classification, detection, regression)
# Needs GNU time (/usr/bin/time) and Debian's python3-matplotlib. State the machine's load
# (uptime) with any figure quoted.
set -euo pipefail
usage="usage: bench/report_vs_peer.sh BUILD_DIR TASK [RUNS]"
if [[ ${1:-} == -h || ${1:-} == --help ]]; then
  echo "$usage"
  echo
  sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "$0"
  exit 0
fi
if [[ $# -lt 2 || $# -gt 3 ]]; then
  echo "$usage" >&2
  exit 2
fi
build=$1
task=$2
runs=${3:-3}
here=$(cd "$(dirname "$0")/.." && pwd)
data=$here/examples/data/$task
evaluate=$build/examples/evaluate
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

args=(--config "$data/config.yaml" --predictions "$data/predictions.json" --annotations "$data/annotations.json")

# The chart count of this report, from the progress lines of one run's log.
charts=$("$evaluate" "${args[@]}" --output-dir "$work/count" 2>&1 | sed -n 's/.*charts rendered [0-9]* of \([0-9]*\).*/\1/p' | tail -1)
echo "$task: $charts charts"

measure() {  # label command...: appends "wall peak_kB cpu" to $work/label
  local label=$1
  shift
  /usr/bin/time -f "%e %M %U %S" -o "$work/one" "$@" >/dev/null 2>&1
  awk '{print $1, $2, $3 + $4}' "$work/one" >>"$work/$label"
}

for ((i = 0; i < runs; ++i)); do
  measure report "$evaluate" "${args[@]}" --output-dir "$work/out"
  measure evaluation "$evaluate" "${args[@]}"
  measure peer /usr/bin/python3 "$here/bench/report_peer.py" --charts "$charts"
done

median() {  # file column
  sort -n -k"$2" "$1" | awk -v c="$2" '{v[NR] = $c} END {print v[int((NR + 1) / 2)]}'
}
for label in report evaluation peer; do
  printf "%-10s median wall %6.2f s, median CPU %6.2f s, median peak %7.1f MB (%d runs)\n" "$label" \
    "$(median "$work/$label" 1)" "$(median "$work/$label" 3)" "$(echo "$(median "$work/$label" 2) / 1024" | bc -l)" "$runs"
done
for column in 1:wall 3:CPU; do
  awk -v c="${column%%:*}" 'FNR == NR {r[FNR] = $c; next} {print ($c > 0 ? r[FNR] / $c : 0)}' "$work/report" "$work/peer" |
    sort -n | awk -v what="${column#*:}" '{v[NR] = $1} END {printf "report / peer %s, median of the pairs: %.3f\n", what, v[int((NR + 1) / 2)]}'
done
echo "report peak - evaluation peak: $(echo "($(median "$work/report" 2) - $(median "$work/evaluation" 2)) / 1024" | bc -l | xargs printf "%.1f") MB"
