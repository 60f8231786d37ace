// Fingerprints and the JSON table text at growing sizes.

#include <benchmark/benchmark.h>

#include <random>

#include "kalvorcore/data/types.hpp"
#include "kalvorcore/platform/table/table_json.hpp"

namespace {

using namespace kalvorcore;

std::vector<double> random_values(std::size_t n) {
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<double> out(n);
  for (double& v : out) v = u(rng);
  return out;
}

void BM_HashArray(benchmark::State& state) {
  const NdArray<double> array(random_values(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(data::_hash_array(array));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_HashArray)->RangeMultiplier(10)->Range(1000, 1000000);

Table prediction_table(std::size_t n) {
  std::vector<std::int64_t> labels(n);
  for (std::size_t i = 0; i < n; ++i) labels[i] = static_cast<std::int64_t>(i % 3);
  return Table::from_columns({{"labels", labels}, {"confidence", random_values(n)}});
}

void BM_TableToJson(benchmark::State& state) {
  const Table table = prediction_table(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(table_to_json(table));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_TableToJson)->RangeMultiplier(10)->Range(1000, 100000);

void BM_TableFromJson(benchmark::State& state) {
  const std::string text = table_to_json(prediction_table(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(table_from_json(text));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_TableFromJson)->RangeMultiplier(10)->Range(1000, 100000);

}  // namespace
