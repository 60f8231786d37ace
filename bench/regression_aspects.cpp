// A whole regression evaluation through `kalvor` on the same tables twice: with the
// performance aspect only and with every aspect examined (data set, performance,
// fairness over two attributes of 4 and 3 groups, uncertainty from a standard deviation
// per prediction). The ratio of the two CPU times is the cost of the other aspects:
//
//   bench_regression_aspects --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
//
// "aspects" 0 is the performance-only run, 1 the run with every aspect.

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

struct Inputs {
  Table predictions, annotations;
};

// Targets uniform on [0, 10), predictions with a noise that depends on the group, and a
// standard deviation near the noise's own.
const Inputs& inputs(std::size_t n) {
  static std::size_t made = 0;
  static Inputs cached;
  if (made == n) return cached;
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> u(0, 10), unit(0, 1);
  std::normal_distribution<double> noise(0, 1);
  const char* const sexes[] = {"f", "m", "d", "x"};
  const char* const regions[] = {"north", "east", "south"};
  std::vector<double> target(n), predictions(n), stddev(n);
  std::vector<std::string> sex(n), region(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto s = static_cast<std::size_t>(unit(rng) * 4), r = static_cast<std::size_t>(unit(rng) * 3);
    const double spread = 0.3 + 0.1 * static_cast<double>(s + r);
    target[i] = u(rng);
    predictions[i] = target[i] + spread * noise(rng);
    stddev[i] = spread * (0.8 + 0.4 * unit(rng));
    sex[i] = sexes[s];
    region[i] = regions[r];
  }
  cached.predictions = Table::from_columns({{"predictions", predictions}, {"stddev", stddev}});
  cached.annotations = Table::from_columns({{"target", target}, {"sex", sex}, {"region", region}});
  made = n;
  return cached;
}

Value config(bool every_aspect) {
  Value config = Value::dict({{"meta", Value::dict({{"model", Value::dict({{"name", "m"}, {"revision", "1"}})},
                                                    {"dataset", Value::dict({{"name", "d"}, {"revision", "1"}})}})},
                              {"task", "regression"},
                              {"language", "en"},
                              {"performance", Value::dict({{"examine", true}})}});
  if (every_aspect) {
    config["data_evaluation"] = Value::dict({{"examine", true}});
    config["uncertainty"] = Value::dict({{"examine", true}});
    config["fairness"] = Value::dict(
        {{"examine", true}, {"sensitive_attributes", Value::dict({{"sex", Value()}, {"region", Value()}})}});
  }
  return config;
}

void BM_RegressionAspects(benchmark::State& state) {
  const Inputs& in = inputs(static_cast<std::size_t>(state.range(0)));
  const Value cfg = config(state.range(1) != 0);
  set_log_level(LogLevel::warning);
  for (auto _ : state) {
    benchmark::DoNotOptimize(kalvor({.config = cfg, .predictions = in.predictions, .annotations = in.annotations}));
  }
  set_log_level(LogLevel::info);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_RegressionAspects)
    ->ArgNames({"n", "aspects"})
    ->ArgsProduct({{100'000, 1'000'000}, {0, 1}})
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
