// The uncertainty aspect alone (metrics, ratings, recommendations, colour bar) per task:
// classification with three classes and regression at 10^4 .. 10^6 samples, detection at
// 10^3 .. 10^5 boxes matched at three thresholds.

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>

#include "aspect_inputs.hpp"
#include "kalvorcore/data/types.hpp"
#include "kalvorcore/evaluation/uncertainty/UncertaintyEvaluation.hpp"
#include "kalvorcore/log.hpp"

namespace {

namespace data = kalvorcore::data;
using kalvorcore::NdArray;
using kalvorcore::Shape;
using kalvorcore::Value;

// Built once per benchmark, outside the timing loop: an empty task_settings plus an uncertainty
// section that is examined, with its bin counts and sample threshold given explicitly.
Value config() {
  return bench_inputs::english_config(
      {{"task_settings", Value::dict({})},
       {"uncertainty",
        Value::dict({{"examine", true}, {"ece_bins", 20}, {"ece_sample_threshold", 10}, {"dece_bins", 5}})}});
}

using bench_inputs::unit;

// target and labels hold one class code per sample; confidence is n rows by k columns, stored row
// after row.
struct ClassificationInput {
  std::vector<std::int64_t> target, labels;
  NdArray<double> confidence;
};

// Every quantity comes from unit(i, s) with its own second argument, so the input depends only on
// n and is the same on every run.
ClassificationInput classification_input(std::size_t n) {
  constexpr std::size_t k = 3;
  std::vector<std::int64_t> t(n), p(n);
  std::vector<double> conf(n * k);
  for (std::size_t i = 0; i < n; ++i) {
    t[i] = static_cast<std::int64_t>(unit(i, 1.0) * k);
    // The prediction copies the target when unit(i, 2.0) is below 0.8; otherwise it is a fresh
    // draw, which can still hit the target.
    p[i] = unit(i, 2.0) < 0.8 ? t[i] : static_cast<std::int64_t>(unit(i, 3.0) * k);
    // For unit values from 0 to 1, the top confidence runs from 0.4 to 0.95.
    const double top = 0.4 + 0.55 * unit(i, 4.0);
    for (std::size_t c = 0; c < k; ++c) {
      // The predicted class gets top and the other two split the rest evenly, so each row sums to
      // 1: top 0.6 gives 0.6, 0.2, 0.2.
      conf[i * k + c] = static_cast<std::int64_t>(c) == p[i] ? top : (1.0 - top) / 2.0;
    }
  }
  return {std::move(t), std::move(p), NdArray<double>(conf, Shape{n, k})};
}

// One record for every iteration: from the second on, its class codes are already mapped.
void BM_Classification(benchmark::State& state) {
  // Logging is switched off so that writing to stderr is not part of the measured time.
  kalvorcore::set_log_to_stderr(false);
  ClassificationInput in = classification_input(static_cast<std::size_t>(state.range(0)));
  // target and labels are moved into the record; confidence is passed as it stands and stays in
  // `in`.
  const data::ClassificationData record =
      bench_inputs::classification_record({0, 1, 2}, std::move(in.target), std::move(in.labels), in.confidence);
  const Value cfg = config();
  kalvorcore::evaluation::uncertainty::UncertaintyEvaluation aspect;
  for (auto _ : state) benchmark::DoNotOptimize(aspect.calculate_rating_classification(cfg, record));
}
// Multiplier 10 over 10000 .. 1000000 gives three sizes: 10^4, 10^5 and 10^6 samples.
BENCHMARK(BM_Classification)->RangeMultiplier(10)->Range(10000, 1000000)->Unit(benchmark::kMillisecond);

// A fresh record for every iteration (made outside the timing), as in a run where this
// aspect is the first to read the class codes: their mapping is timed with it.
void BM_ClassificationFreshRecord(benchmark::State& state) {
  kalvorcore::set_log_to_stderr(false);
  // `in` is const, so each iteration builds its record from copies of the same vectors.
  const ClassificationInput in = classification_input(static_cast<std::size_t>(state.range(0)));
  const Value cfg = config();
  kalvorcore::evaluation::uncertainty::UncertaintyEvaluation aspect;
  for (auto _ : state) {
    // Only the record's construction is paused; the aspect call alone is timed.
    state.PauseTiming();
    const data::ClassificationData record =
        bench_inputs::classification_record({0, 1, 2}, in.target, in.labels, in.confidence);
    state.ResumeTiming();
    benchmark::DoNotOptimize(aspect.calculate_rating_classification(cfg, record));
  }
}
BENCHMARK(BM_ClassificationFreshRecord)->RangeMultiplier(10)->Range(10000, 1000000)->Unit(benchmark::kMillisecond);

void BM_Regression(benchmark::State& state) {
  kalvorcore::set_log_to_stderr(false);
  const auto n = static_cast<std::size_t>(state.range(0));
  std::vector<double> y(n), y_hat(n), sd(n);
  for (std::size_t i = 0; i < n; ++i) {
    y[i] = 10.0 * unit(i, 1.0);
    // The prediction error unit(i, 2.0) + unit(i, 3.0) - 1.0 lies between -1 and 1 for unit values
    // from 0 to 1, and sd lies between 0.2 and 0.7.
    y_hat[i] = y[i] + unit(i, 2.0) + unit(i, 3.0) - 1.0;
    sd[i] = 0.2 + 0.5 * unit(i, 4.0);
  }
  const data::RegressionData record = bench_inputs::regression_record(y, y_hat, NdArray<double>(sd));
  const Value cfg = config();
  kalvorcore::evaluation::uncertainty::UncertaintyEvaluation aspect;
  for (auto _ : state) benchmark::DoNotOptimize(aspect.calculate_rating_regression(cfg, record));
}
BENCHMARK(BM_Regression)->RangeMultiplier(10)->Range(10000, 1000000)->Unit(benchmark::kMillisecond);

void BM_Detection(benchmark::State& state) {
  kalvorcore::set_log_to_stderr(false);
  const auto n = static_cast<std::size_t>(state.range(0));
  std::vector<double> conf(n), cx(n), cy(n), w(n), h(n), m25(n), m50(n), m75(n);
  for (std::size_t i = 0; i < n; ++i) {
    conf[i] = 0.05 + 0.9 * unit(i, 1.0);
    cx[i] = unit(i, 2.0);
    cy[i] = unit(i, 3.0);
    w[i] = 0.5 * unit(i, 4.0);
    h[i] = 0.5 * unit(i, 5.0);
    // A box matches at IoU 0.25 when unit(i, 6.0) falls below its confidence, so confident boxes
    // match more often.
    m25[i] = unit(i, 6.0) < conf[i] ? 1.0 : 0.0;
    // Each stricter flag is multiplied by the looser one: a box matched at 0.75 is also matched at
    // 0.5 and at 0.25.
    m50[i] = m25[i] * (unit(i, 7.0) < 0.8 ? 1.0 : 0.0);
    m75[i] = m50[i] * (unit(i, 8.0) < 0.5 ? 1.0 : 0.0);
  }
  // All predictions share the single class 0.
  const data::Labels classes(std::vector<std::int64_t>{0});
  // The ground truth has no objects: every column is empty, and it has no confidence and no
  // matched flags.
  const data::DetectionObjects empty{.distinct_classes = classes,
                                     .labels = data::Labels(std::vector<std::int64_t>{}),
                                     .confidence = std::nullopt,
                                     .centerx = NdArray<double>(std::vector<double>{}),
                                     .centery = NdArray<double>(std::vector<double>{}),
                                     .width = NdArray<double>(std::vector<double>{}),
                                     .height = NdArray<double>(std::vector<double>{}),
                                     .matched = {},
                                     .sensitive_features = std::nullopt,
                                     .sensitive_features_to_labels_mapping = std::nullopt};
  // iou_scores lists the same three thresholds that key the matched flags. n_groundtruth is 0 to
  // agree with the empty ground truth, and n_predictions equals the column length n.
  const data::DetectionData record{.iou_scores = NdArray<double>(std::vector<double>{0.25, 0.5, 0.75}),
                                   .predictions = {.distinct_classes = classes,
                                                   .labels = data::Labels(std::vector<std::int64_t>(n, 0)),
                                                   .confidence = NdArray<double>(conf),
                                                   .centerx = cx,
                                                   .centery = cy,
                                                   .width = w,
                                                   .height = h,
                                                   .matched = data::MatchedFlags{{0.25, m25}, {0.5, m50}, {0.75, m75}},
                                                   .sensitive_features = std::nullopt,
                                                   .sensitive_features_to_labels_mapping = std::nullopt},
                                   .groundtruth = empty,
                                   .n_groundtruth = 0,
                                   .n_predictions = static_cast<std::int64_t>(n)};
  const Value cfg = config();
  kalvorcore::evaluation::uncertainty::UncertaintyEvaluation aspect;
  for (auto _ : state) benchmark::DoNotOptimize(aspect.calculate_rating_detection(cfg, record));
}
// The box counts are 1000, 10000 and 100000, one case each.
BENCHMARK(BM_Detection)->RangeMultiplier(10)->Range(1000, 100000)->Unit(benchmark::kMillisecond);

}  // namespace
