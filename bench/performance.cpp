// A whole performance-aspect task (metrics, charts, chart data) per task at 10^4 .. 10^6
// samples or objects (regression up to 10^7), and the 2-D density on both sides of its exact/grid switch.

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>

#include "aspect_inputs.hpp"
#include "kalvorcore/data/types.hpp"
#include "kalvorcore/evaluation/performance/PerformanceEvaluation.hpp"
#include "kalvorcore/log.hpp"
#include "kalvorcore/platform/stats/gaussian_kde.hpp"

namespace {

namespace data = kalvorcore::data;
using kalvorcore::NdArray;
using kalvorcore::Shape;
using kalvorcore::Value;

// Every task shares this configuration: english_config with an empty task_settings dictionary.
Value config() { return bench_inputs::english_config({{"task_settings", Value::dict({})}}); }

using bench_inputs::unit;

// Times one classification rating per iteration; the record and the configuration are built once,
// outside the loop.
void BM_Classification(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::vector<std::int64_t> t(n), p(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Truncating unit(i, 1.0) * 4 gives the target class index for the four classes {0, 1, 2, 3}
    // given to the record.
    t[i] = static_cast<std::int64_t>(unit(i, 1.0) * 4);
    // When unit(i, 2.0) is below 0.8 the prediction copies the target. Otherwise it is drawn
    // separately in the same way, so it may still agree.
    p[i] = unit(i, 2.0) < 0.8 ? t[i] : static_cast<std::int64_t>(unit(i, 3.0) * 4);
  }
  const data::ClassificationData record =
      bench_inputs::classification_record({0, 1, 2, 3}, t, p, NdArray<double>(Shape{n, 4}, 0.25));
  const Value cfg = config();
  // One aspect object serves all iterations, each call taking the same configuration and record.
  kalvorcore::evaluation::performance::PerformanceEvaluation aspect;
  for (auto _ : state) benchmark::DoNotOptimize(aspect.calculate_rating_classification(cfg, record));
}
// Sizes are 10^4, 10^5 and 10^6.
BENCHMARK(BM_Classification)->RangeMultiplier(10)->Range(10000, 1000000)->Unit(benchmark::kMillisecond);

void BM_Regression(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::vector<double> y(n), y_hat(n);
  for (std::size_t i = 0; i < n; ++i) {
    y[i] = 10.0 * unit(i, 1.0);
    // Each prediction is the target plus unit(i, 2.0) + unit(i, 3.0) - 1, a noise term that
    // depends only on i.
    y_hat[i] = y[i] + unit(i, 2.0) + unit(i, 3.0) - 1.0;
  }
  const data::RegressionData record = bench_inputs::regression_record(y, y_hat);
  const Value cfg = config();
  kalvorcore::evaluation::performance::PerformanceEvaluation aspect;
  for (auto _ : state) benchmark::DoNotOptimize(aspect.calculate_rating_regression(cfg, record));
}
BENCHMARK(BM_Regression)->RangeMultiplier(10)->Range(10000, 10000000)->Unit(benchmark::kMillisecond);

// n objects on each side over five classes; two thresholds.
void BM_Detection(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::vector<std::int64_t> labels(n);
  std::vector<double> conf(n), pf50(n), pf75(n), gf50(n), gf75(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Classes cycle from 0 to 4. Both sides use this same label array, so predictions and ground
    // truth have identical labels and n entries each.
    labels[i] = static_cast<std::int64_t>(i % 5);
    conf[i] = unit(i, 1.0);
    // Predictions and ground truth share the same flags. A sample is matched at 0.75 only if it is
    // also matched at 0.5, since its 0.75 flag is multiplied by its 0.5 flag.
    pf50[i] = gf50[i] = unit(i, 2.0) < 0.7 ? 1.0 : 0.0;
    pf75[i] = gf75[i] = pf50[i] * (unit(i, 3.0) < 0.6 ? 1.0 : 0.0);
  }
  const data::Labels classes(std::vector<std::int64_t>{0, 1, 2, 3, 4});
  // All boxes have centre, width and height 0.5, so the geometry is the same for every object.
  const NdArray<double> box(Shape{n}, 0.5);
  // The two IoU scores are also the keys of both MatchedFlags maps.
  const data::DetectionData record{.iou_scores = std::vector<double>{0.5, 0.75},
                                   .predictions = {.distinct_classes = classes,
                                                   .labels = data::Labels(labels),
                                                   .confidence = NdArray<double>(conf),
                                                   .centerx = box,
                                                   .centery = box,
                                                   .width = box,
                                                   .height = box,
                                                   .matched = data::MatchedFlags{{0.5, pf50}, {0.75, pf75}},
                                                   .sensitive_features = std::nullopt,
                                                   .sensitive_features_to_labels_mapping = std::nullopt},
                                   .groundtruth = {.distinct_classes = classes,
                                                   .labels = data::Labels(labels),
                                                   .confidence = std::nullopt,
                                                   .centerx = box,
                                                   .centery = box,
                                                   .width = box,
                                                   .height = box,
                                                   .matched = data::MatchedFlags{{0.5, gf50}, {0.75, gf75}},
                                                   .sensitive_features = std::nullopt,
                                                   .sensitive_features_to_labels_mapping = std::nullopt},
                                   .n_groundtruth = static_cast<std::int64_t>(n),
                                   .n_predictions = static_cast<std::int64_t>(n)};
  const Value cfg = config();
  // Logging is lowered to warnings before the timed loop.
  kalvorcore::set_log_level(kalvorcore::LogLevel::warning);
  kalvorcore::evaluation::performance::PerformanceEvaluation aspect;
  for (auto _ : state) benchmark::DoNotOptimize(aspect.calculate_rating_detection(cfg, record));
}
BENCHMARK(BM_Detection)->RangeMultiplier(10)->Range(10000, 1000000)->Unit(benchmark::kMillisecond);

void BM_Kde(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::vector<double> x(n), y(n);
  for (std::size_t i = 0; i < n; ++i) {
    x[i] = unit(i, 1.0);
    // y is x plus a second term, so the two coordinates are correlated.
    y[i] = x[i] + unit(i, 2.0);
  }
  for (auto _ : state) benchmark::DoNotOptimize(kalvorcore::stats::gaussian_kde_2d(x, y));
}
// 5000 and 5001 straddle the switch between exact and grid evaluation.
BENCHMARK(BM_Kde)->Arg(5000)->Arg(5001)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

}  // namespace
