// A whole evaluation through `kalvor`, performance aspect only, per task at growing sizes:
// configuration, intake, metrics, charts and chart stripping. Detection: images x 10 boxes.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "kalvorcore/log.hpp"
#include "kalvorcore/platform/table/Table.hpp"
#include "kalvorcore/service.hpp"

namespace {

using namespace kalvorcore;

// Builds the configuration every case passes: fixed model and dataset meta, English, and only the
// performance aspect examined.
Value config_of(const char* task, Value task_settings) {
  Value config = Value::dict({{"meta", Value::dict({{"model", Value::dict({{"name", "m"}, {"revision", "1"}})},
                                                    {"dataset", Value::dict({{"name", "d"}, {"revision", "1"}})}})},
                              {"task", task},
                              {"language", "en"},
                              {"performance", Value::dict({{"examine", true}})}});
  // A none Value leaves task_settings out entirely, as the regression case does; the other cases
  // add their class lists and box settings.
  if (!task_settings.is_none()) config["task_settings"] = task_settings;
  return config;
}

void run(benchmark::State& state, const Value& config, const data::TableInput& predictions,
         const data::TableInput& annotations) {
  // Logging is cut to warnings only while timing and set to info afterwards (not to whatever level
  // was set before), so per-evaluation messages neither flood the output nor cost time.
  set_log_level(LogLevel::warning);
  for (auto _ : state) {
    benchmark::DoNotOptimize(kalvor({.config = config, .predictions = predictions, .annotations = annotations}));
  }
  set_log_level(LogLevel::info);
  // For detection, range(0) counts boxes, so the rate is boxes per second, not images.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_Classification(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::mt19937_64 rng(1);
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<std::int64_t> target(n), labels(n);
  std::vector<double> confidence(n);
  for (std::size_t i = 0; i < n; ++i) {
    // target is 0 or 1 with even odds and labels agree with it 80 % of the time. Confidence lies
    // above 0.5 exactly when the label is 1, e.g. label 1 with a draw of 0.4 gives 0.5 + 0.2 =
    // 0.7.
    target[i] = u(rng) < 0.5;
    labels[i] = u(rng) < 0.8 ? target[i] : 1 - target[i];
    confidence[i] = labels[i] ? 0.5 + 0.5 * u(rng) : 0.5 * u(rng);
  }
  run(state,
      config_of("classification",
                Value::dict({{"distinct_classes", Value::list({0, 1})}, {"binary_positive_label", 1}})),
      Table::from_columns({{"labels", labels}, {"confidence", confidence}}), Table::from_columns({{"target", target}}));
}

void BM_Regression(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::mt19937_64 rng(2);
  std::uniform_real_distribution<double> u(0, 10);
  std::normal_distribution<double> noise(0, 0.5);
  std::vector<double> target(n), predictions(n);
  for (std::size_t i = 0; i < n; ++i) {
    target[i] = u(rng);
    // Predictions are the targets plus normal noise with standard deviation 0.5.
    predictions[i] = target[i] + noise(rng);
  }
  run(state, config_of("regression", Value()), Table::from_columns({{"predictions", predictions}}),
      Table::from_columns({{"target", target}}));
}

void BM_Detection(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  constexpr std::size_t per_image = 10;
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> ux(5, 590), uy(5, 430), size(10, 40), jitter(-3, 3), coin(0, 1);
  data::ImageTables predictions, annotations;
  std::vector<std::string> ids;
  // Makes n / 10 images of 10 boxes each, e.g. n = 10000 gives 1000 images; any remainder of n is
  // dropped.
  for (std::size_t img = 0; img < n / per_image; ++img) {
    std::vector<std::int64_t> target, labels;
    std::vector<double> g[4], p[4], confidence;
    for (std::size_t j = 0; j < per_image; ++j) {
      // Ground-truth boxes stay inside the 640 x 480 image: x at most 590 plus a width of at most
      // 40 gives 630, and y at most 430 plus 40 gives 470.
      const double x = ux(rng), y = uy(rng), w = size(rng), h = size(rng);
      const std::int64_t label = coin(rng) < 0.5;
      target.push_back(label);
      g[0].push_back(x), g[1].push_back(y), g[2].push_back(x + w), g[3].push_back(y + h);
      // The predicted label matches the target 90 % of the time, and each predicted corner is the
      // true one moved by up to 3 pixels.
      labels.push_back(coin(rng) < 0.9 ? label : 1 - label);
      p[0].push_back(x + jitter(rng)), p[1].push_back(y + jitter(rng));
      p[2].push_back(x + w + jitter(rng)), p[3].push_back(y + h + jitter(rng));
      confidence.push_back(coin(rng));
    }
    // Each image's id keys both its annotation table and its prediction table, so the two maps
    // pair up image by image.
    const std::string id = "img" + std::to_string(img);
    ids.push_back(id);
    annotations.emplace(
        id, Table::from_columns({{"target", target}, {"xmin", g[0]}, {"ymin", g[1]}, {"xmax", g[2]}, {"ymax", g[3]}}));
    predictions.emplace(id, Table::from_columns({{"labels", labels},
                                                 {"confidence", confidence},
                                                 {"xmin", p[0]},
                                                 {"ymin", p[1]},
                                                 {"xmax", p[2]},
                                                 {"ymax", p[3]}}));
  }
  // The "__meta__" table gives every image a width of 640 and a height of 480, indexed by the same
  // ids as the per-image tables.
  annotations.emplace("__meta__", Table::from_columns({{"width", std::vector<double>(ids.size(), 640.0)},
                                                       {"height", std::vector<double>(ids.size(), 480.0)}},
                                                      Index(ids)));
  run(state,
      config_of("detection", Value::dict({{"distinct_classes", Value::list({0, 1})},
                                          {"detection_bbox_format", "xyxy"},
                                          {"detection_bbox_ious", Value::list({0.5, 0.75})}})),
      predictions, annotations);
}

BENCHMARK(BM_Classification)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Regression)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Detection)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace
