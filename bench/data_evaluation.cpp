// The data set aspect alone (statistics, charts, chart data, rating) per task at 10^4 .. 10^6
// samples, targets or boxes: the cost must grow linearly (the box densities switch to their
// grid path above 5000 boxes per side).

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <random>

#include "aspect_inputs.hpp"
#include "kalvorcore/data/types.hpp"
#include "kalvorcore/evaluation/data_evaluation/DataEvaluation.hpp"
#include "kalvorcore/evaluation/data_evaluation/regression.hpp"
#include "kalvorcore/platform/memory/temporaries.hpp"
#include "kalvorcore/platform/memory/pooled_vector.hpp"
#include "kalvorcore/platform/stats/order_statistics.hpp"
#include "kalvorcore/utils/get_pyplot_histbox.hpp"

namespace {

namespace data = kalvorcore::data;
using kalvorcore::NdArray;
using kalvorcore::Shape;
using kalvorcore::Value;

Value config() { return bench_inputs::english_config({{"fairness", Value::dict({{"examine", false}})}}); }

using bench_inputs::unit;

void BM_DataClassification(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::vector<std::int64_t> t(n);
  for (std::size_t i = 0; i < n; ++i) t[i] = static_cast<std::int64_t>(unit(i, 1.0) * unit(i, 2.0) * 4);
  const data::ClassificationData record =
      bench_inputs::classification_record({0, 1, 2, 3}, t, t, NdArray<double>(Shape{n, 4}, 0.25));
  const Value cfg = config();
  kalvorcore::evaluation::data_evaluation::DataEvaluation aspect;
  for (auto _ : state) benchmark::DoNotOptimize(aspect.calculate_rating_classification(cfg, record));
}
BENCHMARK(BM_DataClassification)->RangeMultiplier(10)->Range(10000, 1000000)->Unit(benchmark::kMillisecond);

void BM_DataRegression(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::vector<double> y(n);
  for (std::size_t i = 0; i < n; ++i) y[i] = 10.0 * unit(i, 1.0) * unit(i, 2.0);
  const data::RegressionData record = bench_inputs::regression_record(y, y);
  const Value cfg = config();
  kalvorcore::evaluation::data_evaluation::DataEvaluation aspect;
  for (auto _ : state) benchmark::DoNotOptimize(aspect.calculate_rating_regression(cfg, record));
}
BENCHMARK(BM_DataRegression)->RangeMultiplier(10)->Range(10000, 1000000)->Unit(benchmark::kMillisecond);

// n values of the shape the sort benchmarks take (see below).
std::vector<double> ordered_sample(std::size_t n, std::int64_t shape) {
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> u(0.0, 10.0);
  std::normal_distribution<double> noise(0.0, 0.5);
  std::vector<double> values(n);
  for (double& v : values) {
    switch (shape) {
      case 0:
        v = u(rng);
        break;
      case 1:
        v = std::round(u(rng) * 1e4) / 1e4;
        break;
      default:
        v = noise(rng);
        break;
    }
  }
  return values;
}

// The shared sort of 10^6 doubles, as the aspects hand it values: targets uniform on [0, 10)
// (shape 0), the same written with 4 decimals (1, as the files of the bench data hold them),
// residuals of a normal spread around 0 (2). Copied into a pooled vector each time, as the
// aspects do inside an evaluation's pool.
void BM_SortAscending(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const std::vector<double> values = ordered_sample(n, state.range(1));
  kalvorcore::memory::BufferPool pool;
  const kalvorcore::memory::PoolScope scope(pool);
  for (auto _ : state) {
    kalvorcore::memory::PooledVector<double> sorted(values.begin(), values.end());
    kalvorcore::utils::sort_ascending(sorted);
    benchmark::DoNotOptimize(sorted.data());
  }
}
BENCHMARK(BM_SortAscending)
    ->ArgNames({"n", "shape"})
    ->ArgsProduct({{1000000}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond);

// What replaces that sort for the regression targets: the same values, copied as the aspect
// copies them, ordered at the ranks that the target statistics and the chart read (α 0.05).
void BM_SelectRanks(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const std::vector<double> values = ordered_sample(n, state.range(1));
  std::vector<std::size_t> ranks = kalvorcore::evaluation::data_evaluation::target_statistics_ranks(n, 0.05);
  const std::vector<std::size_t> chart = kalvorcore::utils::histbox_ranks(n, 0.05);
  ranks.insert(ranks.end(), chart.begin(), chart.end());
  kalvorcore::memory::BufferPool pool;
  const kalvorcore::memory::PoolScope scope(pool);
  for (auto _ : state) {
    kalvorcore::memory::PooledVector<double> ranked(values.begin(), values.end());
    kalvorcore::stats::select_ranks(ranked, ranks);
    benchmark::DoNotOptimize(ranked.data());
  }
}
BENCHMARK(BM_SelectRanks)->ArgNames({"n", "shape"})->ArgsProduct({{1000000}, {0, 1, 2}})->Unit(benchmark::kMillisecond);

data::DetectionObjects boxes(std::size_t n, double seed, bool predictions) {
  std::vector<double> cx(n), cy(n);
  for (std::size_t i = 0; i < n; ++i) {
    cx[i] = 0.5 * (unit(i, seed) + unit(i, seed + 1.0));
    cy[i] = unit(i, seed + 2.0);
  }
  return data::DetectionObjects{
      .distinct_classes = data::Labels(std::vector<std::int64_t>{0}),
      .labels = data::Labels(std::vector<std::int64_t>(n, 0)),
      .confidence = predictions ? std::optional(NdArray<double>(Shape{n}, 0.9)) : std::nullopt,
      .centerx = cx,
      .centery = cy,
      .width = NdArray<double>(Shape{n}, 0.1),
      .height = NdArray<double>(Shape{n}, 0.1),
      .matched = {},
      .sensitive_features = predictions ? std::nullopt : std::optional(data::SensitiveFeatures{}),
      .sensitive_features_to_labels_mapping = std::nullopt};
}

// n ground-truth boxes and n predicted boxes.
void BM_DataDetection(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const data::DetectionData record{.iou_scores = NdArray<double>(Shape{1}, 0.5),
                                   .predictions = boxes(n, 7.0, true),
                                   .groundtruth = boxes(n, 1.0, false),
                                   .n_groundtruth = static_cast<std::int64_t>(n),
                                   .n_predictions = static_cast<std::int64_t>(n)};
  const Value cfg = config();
  kalvorcore::evaluation::data_evaluation::DataEvaluation aspect;
  for (auto _ : state) benchmark::DoNotOptimize(aspect.calculate_rating_detection(cfg, record));
}
BENCHMARK(BM_DataDetection)->RangeMultiplier(10)->Range(10000, 1000000)->Unit(benchmark::kMillisecond);

}  // namespace
