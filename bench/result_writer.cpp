// The result writer on a large detection result: `write_json_file` with indent 2, as
// `evaluate --result` writes it, from the result tree in memory to a file beside the
// inputs. The result comes from one `kalvor` run on the files that bench_whole_run_bench
// keeps in KALVOR_BENCH_DATA (detection_<images>); the peer bench/peer_dump_result.py
// times Python's json.dump(indent=2) of the same result, read back from that run's
// result.json:
//
//   KALVOR_BENCH_DATA=DIR bench_whole_run_bench --benchmark_filter='Detection/images:50000'
//   KALVOR_BENCH_DATA=DIR bench_result_writer --benchmark_repetitions=3
//   /usr/bin/python3 bench/peer_dump_result.py DIR/detection_50000/result.json 3

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>

#include "kalvorcore/evaluation/rating_band.hpp"
#include "kalvorcore/io/pandas_json_read.hpp"
#include "kalvorcore/log.hpp"
#include "kalvorcore/platform/table/TableObject.hpp"
#include "kalvorcore/platform/value/json.hpp"
#include "kalvorcore/service.hpp"

namespace {

using namespace kalvorcore;
namespace fs = std::filesystem;

data::ImageTables read_tables(const fs::path& file) {
  Dict members = read_json_with_pandas(file.string());
  data::ImageTables tables;
  for (auto& [key, value] : members) tables.emplace(key, take_table(value));
  return tables;
}

void BM_WriteDetectionResult(benchmark::State& state) {
  const char* base = std::getenv("KALVOR_BENCH_DATA");
  const fs::path dir = fs::path(base != nullptr ? base : "") / ("detection_" + std::to_string(state.range(0)));
  if (base == nullptr || !fs::exists(dir / "config.yaml")) {
    state.SkipWithError("needs KALVOR_BENCH_DATA with the inputs of bench_whole_run_bench's detection case");
    return;
  }
  set_log_level(LogLevel::warning);
  // One evaluation for all repetitions.
  static std::optional<EvaluationResult> result;
  if (!result) {
    const KalvorArgs args{.config = (dir / "config.yaml").string(),
                          .predictions = read_tables(dir / "predictions.json"),
                          .annotations = read_tables(dir / "annotations.json")};
    result = kalvor(args);
  }
  const std::string target = (dir / "result_writer.json").string();
  for (auto _ : state) {
    write_json_file(target, *result, {.indent = 2, .default_object = evaluation::band_as_text}, "\n");
  }
  const auto bytes = static_cast<std::int64_t>(fs::file_size(target));
  state.counters["file_MB"] = static_cast<double>(bytes) / 1e6;
  state.SetBytesProcessed(state.iterations() * bytes);
  fs::remove(target);
  set_log_level(LogLevel::info);
}
BENCHMARK(BM_WriteDetectionResult)->Arg(50'000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
