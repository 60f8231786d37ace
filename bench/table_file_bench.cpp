// Reading a table file (one predictions table, binary or 10-class confidences) at growing
// sizes: the reader that parses the common layout in place, beside the general path that
// un-escapes each table text and parses it through the value codec (the reference).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "kalvorcore/io/pandas_json_read.hpp"
#include "kalvorcore/io/pandas_json_write.hpp"
#include "kalvorcore/platform/table/TableObject.hpp"
#include "kalvorcore/platform/table/table_json.hpp"
#include "kalvorcore/platform/value/json.hpp"
#include "table_inputs.hpp"

namespace {

using namespace kalvorcore;

// range(0): rows; range(1): confidence columns (1: a single binary confidence).
std::string table_file(std::size_t n, int classes) {
  const std::string path = "/tmp/kalvor_bench_table_" + std::to_string(n) + "_" + std::to_string(classes) + ".json";
  if (std::ifstream(path).good()) return path;
  write_json_with_pandas(Value::dict({{"predictions", table_value(bench::confidence_table(n, classes))}}), path);
  return path;
}

void BM_ReadTableFile(benchmark::State& state) {
  const std::string path = table_file(static_cast<std::size_t>(state.range(0)), static_cast<int>(state.range(1)));
  for (auto _ : state) benchmark::DoNotOptimize(read_json_with_pandas(path));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_ReadTableFileGeneralPath(benchmark::State& state) {
  const std::string path = table_file(static_cast<std::size_t>(state.range(0)), static_cast<int>(state.range(1)));
  std::stringstream buffer;
  buffer << std::ifstream(path).rdbuf();
  const std::string bytes = buffer.str();
  for (auto _ : state) {
    Value document = parse_json(bytes);
    for (auto& [key, value] : document.as_dict()) value = table_value(table_from_json(value.as_str()));
    benchmark::DoNotOptimize(document);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_ReadTableFile)->ArgsProduct({{100000, 1000000, 10000000}, {1, 10}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadTableFileGeneralPath)->ArgsProduct({{100000, 1000000}, {1, 10}})->Unit(benchmark::kMillisecond);

}  // namespace
