#!/usr/bin/env bash
# Writes the reports a reviewer reads before a release and renders every page to PNG:
#   - the three example data sets (examples/data), in English and in German;
#   - twelve classes with long names (35 to 40 characters), English and German;
#   - twelve samples of three classes, English and German: too few samples for the
#     calibration bins, so the uncertainty aspect has no numbers (its pages print "nan"
#     for them, and its findings say why).
# The last two data sets are made here, the same files on every run.
#
#   scripts/review_reports.sh EVALUATE OUT_DIR [DPI]
#
# EVALUATE is the example host program (build/examples/evaluate); OUT_DIR receives one
# folder per report with its configuration, result.json, report.pdf and page-N.png
# (DPI defaults to 100). Needs pdftoppm and pdfinfo (poppler-utils). Prints one line per
# report: its name, page count and PDF size in bytes.
set -euo pipefail

usage="usage: scripts/review_reports.sh EVALUATE OUT_DIR [DPI]"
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
evaluate=$(realpath "$1")
out=$2
dpi=${3:-100}
root=$(cd "$(dirname "$0")/.." && pwd)
[[ -x $evaluate ]] || { echo "$0: not an executable: $1" >&2; exit 2; }
for tool in pdftoppm pdfinfo awk; do
  command -v "$tool" >/dev/null || { echo "$0: $tool is missing (poppler-utils)" >&2; exit 2; }
done
mkdir -p "$out/data"

# make_classification DIR N SEED CLASS... : a classification data set of N samples over the
# given classes, with one sensitive attribute "group" (a, b). The model is right about 70 %
# of the time; its probabilities, rounded to four decimals, favour its label and sum to 1.
# Random numbers: the Park-Miller generator (exact in awk's doubles).
make_classification() {
  local dir=$1 n=$2 seed=$3
  shift 3
  mkdir -p "$dir"
  awk -v n="$n" -v seed="$seed" -v names="$*" -v dir="$dir" '
    function uniform() { state = (state * 16807) % 2147483647; return state / 2147483647 }
    function label(c) { return (name[c] ~ /^[0-9]+$/) ? name[c] : "\\\"" name[c] "\\\"" }
    # One column of the inner table text: {"key":{"0":v0,"1":v1,...}} with quotes escaped
    # for the outer JSON text.
    function column(key, values,   i, s) {
      s = "\\\"" key "\\\":{"
      for (i = 0; i < n; ++i) s = s (i ? "," : "") "\\\"" i "\\\":" values[i]
      return s "}"
    }
    BEGIN {
      state = seed
      k = split(names, name, " ")
      for (i = 0; i < n; ++i) {
        t = int(uniform() * k) + 1
        l = uniform() < 0.7 ? t : (t + int(uniform() * (k - 1))) % k + 1
        sum = 0
        for (c = 1; c <= k; ++c) { p[c] = 0.05 + uniform() + (c == l ? 2.0 : 0.0); sum += p[c] }
        rest = 1.0
        for (c = 1; c <= k; ++c) if (c != l) { q = sprintf("%.4f", p[c] / sum); conf[c, i] = q; rest -= q }
        conf[l, i] = sprintf("%.4f", rest)
        target[i] = label(t); labels[i] = label(l)
        group[i] = uniform() < 0.5 ? "\\\"a\\\"" : "\\\"b\\\""
      }
      s = "{\"predictions\": \"{" column("labels", labels)
      for (c = 1; c <= k; ++c) {
        for (i = 0; i < n; ++i) values[i] = conf[c, i]
        s = s "," column("confidence_" name[c], values)
      }
      print s "}\"}" > (dir "/predictions.json")
      print "{\"annotations\": \"{" column("target", target) "," column("group", group) "}\"}" > (dir "/annotations.json")
    }'
  local classes
  classes=$(printf '%s, ' "$@")
  cat >"$dir/config.yaml" <<EOF
meta:
  model: {name: review-model, revision: '1.0'}
  dataset: {name: review-data-$(basename "$dir"), revision: '1.0'}
task: classification
language: en
task_settings:
  distinct_classes: [${classes%, }]
fairness:
  examine: true
  sensitive_attributes: {group: all}
data_evaluation: {examine: true}
performance: {examine: true}
uncertainty: {examine: true}
EOF
}

long_names=(Large_cell_neuroendocrine_carcinoma Small_cell_lung_carcinoma_limited_stage
  Adenocarcinoma_in_situ_nonmucinous_type Minimally_invasive_adenocarcinoma_type
  Squamous_cell_carcinoma_keratinizing Squamous_cell_carcinoma_nonkeratinizing
  Invasive_mucinous_adenocarcinoma_lung Pleomorphic_carcinoma_sarcomatoid_type
  Typical_carcinoid_tumour_central_airway Atypical_carcinoid_tumour_peripheral
  Adenosquamous_carcinoma_mixed_histology Malignant_mesothelioma_epithelioid_type)
make_classification "$out/data/long_names" 600 7 "${long_names[@]}"
make_classification "$out/data/twelve_samples" 12 11 0 1 2

# report NAME DATA_DIR LANGUAGE: the report of one data set in one language, its pages as PNG.
report() {
  local name=$1 data=$2 language=$3 dir="$out/$1"
  rm -rf "$dir"
  mkdir -p "$dir"
  sed "s/^language: .*/language: $language/" "$data/config.yaml" >"$dir/config.yaml"
  if ! "$evaluate" --config "$dir/config.yaml" --predictions "$data/predictions.json" \
    --annotations "$data/annotations.json" --result "$dir/result.json" --output-dir "$dir" >"$dir/evaluate.log" 2>&1; then
    echo "$name: the evaluation failed (see $dir/evaluate.log)" >&2
    tail -n 5 "$dir/evaluate.log" >&2
    return 1
  fi
  pdftoppm -r "$dpi" -png "$dir/report.pdf" "$dir/page"
  local pages size
  pages=$(pdfinfo "$dir/report.pdf" | awk '/^Pages:/ {print $2}')
  size=$(stat -c %s "$dir/report.pdf")
  printf '%-24s %3s pages %9s bytes  %s\n' "$name" "$pages" "$size" "$dir/report.pdf"
}

status=0
for task in classification regression detection; do
  for language in en de; do
    report "$task-$language" "$root/examples/data/$task" "$language" || status=1
  done
done
for set in long_names twelve_samples; do
  for language in en de; do
    report "$set-$language" "$out/data/$set" "$language" || status=1
  done
done
exit $status
