// The fairness aspect alone (metrics, charts, chart data, rating) per task at 10^4 .. 10^6
// samples or objects, with two sensitive attributes of 4 and 3 groups; the regression
// parts (logistic fits, error parity, correlations) also one by one, and the error density
// and the coded correlations on their own.

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>

#include "aspect_inputs.hpp"
#include "kalvorcore/data/types.hpp"
#include "kalvorcore/evaluation/fairness/FairnessEvaluation.hpp"
#include "kalvorcore/evaluation/fairness/group_rates.hpp"
#include "kalvorcore/evaluation/fairness/regression.hpp"
#include "kalvorcore/log.hpp"
#include "kalvorcore/platform/memory/pooled_vector.hpp"
#include "kalvorcore/platform/stats/gaussian_kde.hpp"
#include "kalvorcore/platform/stats/logistic_regression.hpp"
#include "kalvorcore/platform/stats/quantile_bands.hpp"
#include "kalvorcore/platform/stats/vector_dispatch.hpp"
#include "kalvorcore/utils/biserial_correlation.hpp"

namespace {

namespace data = kalvorcore::data;
namespace fair = kalvorcore::evaluation::fairness;
using kalvorcore::Dict;
using kalvorcore::NdArray;
using kalvorcore::Shape;
using kalvorcore::Value;
using Texts = std::vector<std::string>;

Value config(Value task_settings = Value(Dict{})) {
  return bench_inputs::english_config({{"task_settings", std::move(task_settings)}});
}

using bench_inputs::unit;

// "region" with 4 groups (texts) and "age" with 3 (integers), one value per sample.
data::SensitiveFeatures attributes(std::size_t n) {
  const char* const regions[] = {"east", "north", "south", "west"};
  Texts region(n);
  std::vector<std::int64_t> age(n);
  for (std::size_t i = 0; i < n; ++i) {
    region[i] = regions[static_cast<std::size_t>(unit(i, 7.0) * 4)];
    age[i] = 20 + 20 * static_cast<std::int64_t>(unit(i, 8.0) * 3);
  }
  return {{"age", data::Labels(std::move(age))}, {"region", data::Labels(std::move(region))}};
}

fair::FairnessEvaluation& aspect() {
  static fair::FairnessEvaluation instance;
  return instance;
}

void quiet() { kalvorcore::set_log_level(kalvorcore::LogLevel::off); }

// A binary classifier's targets and labels (80 % right) beside two attributes.
struct ClassificationInputs {
  explicit ClassificationInputs(std::size_t n) : t(n), p(n), features(attributes(n)), confidence(Shape{n, 2}, 0.5) {
    for (std::size_t i = 0; i < n; ++i) {
      t[i] = unit(i, 1.0) < 0.4 ? 1 : 0;
      p[i] = unit(i, 2.0) < 0.8 ? t[i] : 1 - t[i];
    }
  }
  data::ClassificationData record() const {
    const std::vector<data::Label> both{data::Label(std::int64_t{0}), data::Label(std::int64_t{1})};
    return bench_inputs::classification_record({0, 1}, t, p, confidence, features, {{"age", both}, {"region", both}});
  }
  std::vector<std::int64_t> t, p;
  data::SensitiveFeatures features;
  NdArray<double> confidence;
};

void BM_FairnessClassification(benchmark::State& state) {
  quiet();
  const data::ClassificationData record = ClassificationInputs(static_cast<std::size_t>(state.range(0))).record();
  const Value cfg = config(Value::dict({{"binary_positive_label", 1}}));
  for (auto _ : state) benchmark::DoNotOptimize(aspect().calculate_rating_classification(cfg, record));
}
BENCHMARK(BM_FairnessClassification)->RangeMultiplier(10)->Range(10000, 1000000)->Unit(benchmark::kMillisecond);

// A fresh record for every iteration (made outside the timing), as in a run where this
// aspect is the first to read the class codes: their mapping is timed with it.
void BM_FairnessClassificationFreshRecord(benchmark::State& state) {
  quiet();
  const ClassificationInputs inputs(static_cast<std::size_t>(state.range(0)));
  const Value cfg = config(Value::dict({{"binary_positive_label", 1}}));
  for (auto _ : state) {
    state.PauseTiming();
    const data::ClassificationData record = inputs.record();
    state.ResumeTiming();
    benchmark::DoNotOptimize(aspect().calculate_rating_classification(cfg, record));
  }
}
BENCHMARK(BM_FairnessClassificationFreshRecord)
    ->RangeMultiplier(10)
    ->Range(10000, 1000000)
    ->Unit(benchmark::kMillisecond);

void BM_FairnessDetection(benchmark::State& state) {
  quiet();
  const auto m = static_cast<std::size_t>(state.range(0));
  const std::vector<double> thresholds{0.25, 0.5, 0.75};
  data::MatchedFlags matched;
  for (std::size_t k = 0; k < thresholds.size(); ++k) {
    std::vector<double> flags(m);
    for (std::size_t i = 0; i < m; ++i) flags[i] = unit(i, 3.0 + static_cast<double>(k)) < 0.9 - 0.2 * k ? 1.0 : 0.0;
    matched.set(thresholds[k], NdArray<double>(std::move(flags)));
  }
  std::vector<std::int64_t> labels(m);
  for (std::size_t i = 0; i < m; ++i) labels[i] = unit(i, 1.0) < 0.5 ? 0 : 1;
  const std::vector<data::Label> both{data::Label(std::int64_t{0}), data::Label(std::int64_t{1})};
  const auto boxes = [](std::size_t k) { return NdArray<double>(Shape{k}, 0.5); };
  const data::DetectionObjects none{.distinct_classes = data::Labels(std::vector<std::int64_t>{0, 1}),
                                    .labels = data::Labels(std::vector<std::int64_t>{}),
                                    .confidence = NdArray<double>(std::vector<double>{}),
                                    .centerx = boxes(0),
                                    .centery = boxes(0),
                                    .width = boxes(0),
                                    .height = boxes(0),
                                    .matched = {},
                                    .sensitive_features = std::nullopt,
                                    .sensitive_features_to_labels_mapping = std::nullopt};
  const data::DetectionObjects gt{
      .distinct_classes = data::Labels(std::vector<std::int64_t>{0, 1}),
      .labels = data::Labels(labels),
      .confidence = std::nullopt,
      .centerx = boxes(m),
      .centery = boxes(m),
      .width = boxes(m),
      .height = boxes(m),
      .matched = matched,
      .sensitive_features = attributes(m),
      .sensitive_features_to_labels_mapping = data::SensitiveFeaturesToLabels{{"age", both}, {"region", both}}};
  const data::DetectionData record{.iou_scores = NdArray<double>(thresholds),
                                   .predictions = none,
                                   .groundtruth = gt,
                                   .n_groundtruth = static_cast<std::int64_t>(m),
                                   .n_predictions = 0};
  const Value cfg = config();
  for (auto _ : state) benchmark::DoNotOptimize(aspect().calculate_rating_detection(cfg, record));
}
BENCHMARK(BM_FairnessDetection)->RangeMultiplier(10)->Range(10000, 1000000)->Unit(benchmark::kMillisecond);

data::RegressionData regression_record(std::size_t n) {
  std::vector<double> y(n), y_hat(n);
  for (std::size_t i = 0; i < n; ++i) {
    y[i] = 10.0 * unit(i, 1.0);
    y_hat[i] = y[i] + unit(i, 2.0) + unit(i, 3.0) - 1.0;
  }
  return bench_inputs::regression_record(y, y_hat, std::nullopt, attributes(n));
}

void BM_FairnessRegression(benchmark::State& state) {
  quiet();
  const data::RegressionData record = regression_record(static_cast<std::size_t>(state.range(0)));
  const Value cfg = config();
  for (auto _ : state) benchmark::DoNotOptimize(aspect().calculate_rating_regression(cfg, record));
}
BENCHMARK(BM_FairnessRegression)->RangeMultiplier(10)->Range(10000, 1000000)->Unit(benchmark::kMillisecond);

// The parts of one regression attribute ("region", 4 groups) at 10^6 samples.
void BM_RegressionPart(benchmark::State& state) {
  quiet();
  const std::size_t n = 1000000;
  const data::RegressionData record = regression_record(n);
  const Value cfg = config();
  const Value settings = aspect()._decode_settings(fair::FairnessEvaluation::settings_regression());
  const auto& coding = record.sensitive_features.at("region");
  std::vector<double> errors(n);
  for (std::size_t i = 0; i < n; ++i) errors[i] = record.target.values()[i] - record.predicted.values()[i];
  for (auto _ : state) {
    Dict diagrams;
    if (state.range(0) == 0) {
      benchmark::DoNotOptimize(fair::_get_independence_separation_sufficiency(record, "region", coding.counts));
    } else if (state.range(0) == 1) {
      benchmark::DoNotOptimize(fair::_get_error_parity_and_diagrams(cfg, settings, "region", coding, errors, diagrams));
    } else {
      benchmark::DoNotOptimize(fair::_get_correlations_and_diagrams(cfg, settings, "region", coding,
                                                                    record.predicted.values(), errors, diagrams));
    }
  }
  state.SetLabel(state.range(0) == 0 ? "logistic fits" : state.range(0) == 1 ? "error parity" : "correlations");
}
BENCHMARK(BM_RegressionPart)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

// The regression parts other than the fits for an identifier taken for an attribute: one
// group per sample, at 10^4 .. 10^6 samples (range(1): 1 error parity, 2 correlations).
void BM_RegressionPartOneGroupPerSample(benchmark::State& state) {
  quiet();
  const auto n = static_cast<std::size_t>(state.range(0));
  const data::RegressionData record = regression_record(n);
  const Value cfg = config();
  const Value settings = aspect()._decode_settings(fair::FairnessEvaluation::settings_regression());
  std::vector<std::int64_t> ids(n);
  for (std::size_t i = 0; i < n; ++i) ids[i] = static_cast<std::int64_t>(i);
  const fair::GroupCoding coding = fair::group_codes(data::Labels(std::move(ids)));
  std::vector<double> errors(n);
  for (std::size_t i = 0; i < n; ++i) errors[i] = record.target.values()[i] - record.predicted.values()[i];
  for (auto _ : state) {
    Dict diagrams;
    if (state.range(1) == 1) {
      benchmark::DoNotOptimize(fair::_get_error_parity_and_diagrams(cfg, settings, "id", coding, errors, diagrams));
    } else {
      benchmark::DoNotOptimize(
          fair::_get_correlations_and_diagrams(cfg, settings, "id", coding, record.predicted.values(), errors, diagrams));
    }
  }
  state.SetLabel(state.range(1) == 1 ? "error parity" : "correlations");
}
BENCHMARK(BM_RegressionPartOneGroupPerSample)
    ->ArgsProduct({{10000, 100000, 1000000}, {1, 2}})
    ->Unit(benchmark::kMillisecond);

// One group's error density on the grid path at the 300 points of a chart.
void BM_ErrorDensity(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::vector<double> errors(n), points(300);
  for (std::size_t i = 0; i < n; ++i) errors[i] = unit(i, 2.0) + unit(i, 3.0) - 1.0;
  for (std::size_t j = 0; j < points.size(); ++j) points[j] = -0.8 + 1.6 * static_cast<double>(j) / 299.0;
  for (auto _ : state) benchmark::DoNotOptimize(kalvorcore::stats::gaussian_kde_1d(errors, points));
}
BENCHMARK(BM_ErrorDensity)->Arg(250000)->Arg(1000000)->Unit(benchmark::kMillisecond);

// One group's error quantiles and sums, as the error parity takes them, of 250 000 errors.
void BM_ErrorQuantiles(benchmark::State& state) {
  const std::size_t n = 250000;
  std::vector<double> errors(n);
  for (std::size_t i = 0; i < n; ++i) errors[i] = unit(i, 2.0) + unit(i, 3.0) - 1.0;
  for (auto _ : state) benchmark::DoNotOptimize(kalvorcore::stats::quantiles_and_sums(errors, 0.025, 0.975));
}
BENCHMARK(BM_ErrorQuantiles)->Unit(benchmark::kMillisecond);

// The point-biserial correlations of 4 coded groups with one score per sample, the chart
// included.
void BM_CodedCorrelation(benchmark::State& state) {
  quiet();
  const auto n = static_cast<std::size_t>(state.range(0));
  std::vector<std::int32_t> codes(n);
  std::vector<double> scores(n);
  for (std::size_t i = 0; i < n; ++i) {
    codes[i] = static_cast<std::int32_t>(unit(i, 7.0) * 4);
    scores[i] = 10.0 * unit(i, 1.0) + 0.1 * codes[i];
  }
  const kalvorcore::List groups{Value(std::int64_t{0}), Value(std::int64_t{1}), Value(std::int64_t{2}),
                                Value(std::int64_t{3})};
  kalvorcore::utils::BiserialArgs args;
  args.score_view = scores;
  for (auto _ : state) benchmark::DoNotOptimize(kalvorcore::utils::biserial_correlation(args, groups, codes));
}
BENCHMARK(BM_CodedCorrelation)->Arg(1000000)->Unit(benchmark::kMillisecond);

// Times the three fits of one regression attribute on the design's prediction (column 0),
// target (column 1) and both, as the fairness aspect runs them; counter: the passes over
// all samples of the three fits together.
void time_attribute_fits(benchmark::State& state, const std::vector<double>& design,
                         const std::vector<std::int32_t>& codes, std::size_t k) {
  const kalvorcore::stats::DesignColumns columns[] = {{.values = design, .row_stride = 2, .first_column = 0},
                                                      {.values = design, .row_stride = 2, .first_column = 1},
                                                      {.values = design, .row_stride = 2, .n_features = 2}};
  std::size_t passes = 0;
  for (auto _ : state) {
    const auto fits = kalvorcore::stats::logistic_regression_fits(columns, codes, k);
    passes = fits[0].passes + fits[1].passes + fits[2].passes;
    benchmark::DoNotOptimize(fits);
  }
  state.counters["passes"] = static_cast<double>(passes);
}

// The three fits of one regression attribute (prediction, target, both) on K groups whose
// target and prediction shift by `effect` per group code (argument 0, 1, 2: 0, 0.05, 1),
// as the fairness aspect runs them;
// counters: the passes over all samples of the three fits together.
void BM_LogisticFits(benchmark::State& state) {
  const auto k = static_cast<std::size_t>(state.range(0));
  const double effect = state.range(1) == 0 ? 0.0 : state.range(1) == 1 ? 0.05 : 1.0;
  const auto n = static_cast<std::size_t>(state.range(2));
  std::vector<std::int32_t> codes(n);
  std::vector<double> design(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    codes[i] = static_cast<std::int32_t>(unit(i, 7.0) * static_cast<double>(k));
    const double target = unit(i, 1.0) + unit(i, 4.0) - 1.0 + effect * codes[i];
    design[2 * i] = target + 0.5 * (unit(i, 2.0) - 0.5);
    design[2 * i + 1] = target;
  }
  time_attribute_fits(state, design, codes, k);
}
BENCHMARK(BM_LogisticFits)
    ->ArgsProduct({{2, 5}, {0, 1, 2}, {50001, 1000000}})
    ->ArgNames({"K", "effect", "n"})
    ->Unit(benchmark::kMillisecond);

// The three fits of an attribute of one group per sample (an identifier column taken for
// an attribute) on standardised predictions and targets, n samples and n groups: the cost
// of a pass linear in n, not in n²; counter as above.
void BM_ManyGroupFits(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::vector<std::int32_t> codes(n);
  std::vector<double> design(2 * n);
  double mean[2] = {0.0, 0.0}, square[2] = {0.0, 0.0};
  for (std::size_t i = 0; i < n; ++i) {
    codes[i] = static_cast<std::int32_t>(i);
    design[2 * i + 1] = 10.0 * unit(i, 1.0);
    design[2 * i] = design[2 * i + 1] + unit(i, 2.0) - 0.5;
    for (int j = 0; j < 2; ++j) mean[j] += design[2 * i + j] / static_cast<double>(n);
  }
  for (std::size_t i = 0; i < n; ++i)
    for (int j = 0; j < 2; ++j) square[j] += (design[2 * i + j] - mean[j]) * (design[2 * i + j] - mean[j]);
  for (std::size_t i = 0; i < n; ++i)
    for (int j = 0; j < 2; ++j)
      design[2 * i + j] = (design[2 * i + j] - mean[j]) / std::sqrt(square[j] / static_cast<double>(n));
  time_attribute_fits(state, design, codes, n);
}
BENCHMARK(BM_ManyGroupFits)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
