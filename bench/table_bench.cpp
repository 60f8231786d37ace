// Fingerprints, the JSON table text at growing sizes, and writing a table file beside
// reading it.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <numeric>
#include <random>

#include "kalvorcore/data/types.hpp"
#include "kalvorcore/data/utils/get_column.hpp"
#include "kalvorcore/data/utils/get_sensitive_features.hpp"
#include "kalvorcore/io/pandas_json_read.hpp"
#include "kalvorcore/io/pandas_json_write.hpp"
#include "kalvorcore/platform/table/TableObject.hpp"
#include "kalvorcore/platform/table/table_json.hpp"
#include "table_inputs.hpp"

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

// Writing a table file and reading it back, one predictions table of n rows with a label
// column and `classes` confidence columns; bytes processed are the file's size, so the two
// rates (MB/s) compare the writer with the reader on the same data.
using bench::confidence_table;

std::string write_path(const benchmark::State& state) {
  return "/tmp/kalvor_bench_write_" + std::to_string(::getpid()) + "_" + std::to_string(state.range(0)) + "_" +
         std::to_string(state.range(1)) + ".json";
}

void BM_WriteTableFile(benchmark::State& state) {
  const Value document = Value::dict(
      {{"predictions",
        table_value(confidence_table(static_cast<std::size_t>(state.range(0)), static_cast<int>(state.range(1))))}});
  const std::string path = write_path(state);
  for (auto _ : state) write_json_with_pandas(document, path);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(std::filesystem::file_size(path)));
  std::filesystem::remove(path);
}
BENCHMARK(BM_WriteTableFile)
    ->ArgNames({"rows", "classes"})
    ->Args({1000000, 1})
    ->Args({1000000, 10})
    ->Unit(benchmark::kMillisecond);

void BM_ReadWrittenTableFile(benchmark::State& state) {
  const std::string path = write_path(state);
  write_json_with_pandas(
      Value::dict({{"predictions", table_value(confidence_table(static_cast<std::size_t>(state.range(0)),
                                                                static_cast<int>(state.range(1))))}}),
      path);
  for (auto _ : state) benchmark::DoNotOptimize(read_json_with_pandas(path));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(std::filesystem::file_size(path)));
  std::filesystem::remove(path);
}
BENCHMARK(BM_ReadWrittenTableFile)
    ->ArgNames({"rows", "classes"})
    ->Args({1000000, 1})
    ->Args({1000000, 10})
    ->Unit(benchmark::kMillisecond);

// The fairness intake of two text attributes (a few groups each) over n rows of three
// classes, from plain text columns or from the coded ones the table readers make; all rows in
// table order, or in the order of their identifiers' texts ("0", "1", "10", "100", ...) as
// the intake of tables read from files sorts them.
Table attribute_table(std::size_t n, bool coded) {
  const std::vector<std::string> regions = {"west", "north", "east", "south"};
  const std::vector<std::string> ages = {"young", "middle", "old"};
  std::mt19937_64 rng(7);
  std::vector<std::uint32_t> region(n), age(n);
  for (std::size_t i = 0; i < n; ++i) {
    region[i] = static_cast<std::uint32_t>(rng() % regions.size());
    age[i] = static_cast<std::uint32_t>(rng() % ages.size());
  }
  const auto column = [&](const std::vector<std::uint32_t>& codes, const std::vector<std::string>& names) {
    if (coded) return Column::text_from_codes(codes, names);
    std::vector<std::string> texts;
    texts.reserve(codes.size());
    for (std::uint32_t c : codes) texts.push_back(names[c]);
    return Column(std::move(texts));
  };
  return Table::from_columns({{"region", column(region, regions)}, {"age", column(age, ages)}});
}

// No order (every row in table order), or the rows by their identifiers' texts.
std::vector<std::size_t> identifier_order(std::size_t n, bool by_name) {
  std::vector<std::size_t> order;
  if (!by_name) return order;
  std::vector<std::string> names(n);
  for (std::size_t i = 0; i < n; ++i) names[i] = std::to_string(i);
  order.resize(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return names[a] < names[b]; });
  return order;
}

data::utils::RowSelection selection(const std::vector<std::size_t>& order) {
  return order.empty() ? data::utils::RowSelection() : data::utils::RowSelection(order);
}

// 10^6 rows of plain or coded attributes, read in table or in identifier order.
void attribute_cases(benchmark::internal::Benchmark* b) {
  b->ArgNames({"rows", "coded", "by_name"})->Unit(benchmark::kMillisecond);
  for (const int by_name : {0, 1})
    for (const int coded : {0, 1}) b->Args({1000000, coded, by_name});
}

void BM_GetSensitiveFeatures(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const Table table = attribute_table(n, state.range(1) != 0);
  const std::vector<std::size_t> order = identifier_order(n, state.range(2) != 0);
  const data::utils::RowSelection rows = selection(order);
  std::vector<std::int64_t> target(n);
  for (std::size_t i = 0; i < n; ++i) target[i] = static_cast<std::int64_t>(i % 3);
  const data::Labels classes(std::vector<std::int64_t>{0, 1, 2});
  const data::Labels targets(std::move(target));
  const Value config = Value::dict(
      {{"task", "classification"},
       {"fairness",
        Value::dict({{"examine", true}, {"sensitive_attributes", Value::dict({{"region", "all"}, {"age", "all"}})}})}});
  for (auto _ : state) {
    benchmark::DoNotOptimize(data::utils::get_sensitive_features(config, table, classes, targets, rows));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_GetSensitiveFeatures)->Apply(attribute_cases);

// The two attributes' columns alone coded, without the rest of the intake.
void BM_CodedAttributeColumns(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const Table table = attribute_table(n, state.range(1) != 0);
  const std::vector<std::size_t> order = identifier_order(n, state.range(2) != 0);
  const data::utils::RowSelection rows = selection(order);
  for (auto _ : state) {
    for (const char* name : {"region", "age"})
      benchmark::DoNotOptimize(data::utils::get_coded_label_column(table, name, "ground-truth", true, rows));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0) * 2);
}
BENCHMARK(BM_CodedAttributeColumns)->Apply(attribute_cases);

}  // namespace
