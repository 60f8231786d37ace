// The PDF report of each example data set (examples/data/), every aspect that runs on it
// examined, split into its two costly parts:
//   Charts  every chart of the result saved as PNG at the report's 600 dpi
//   Layout  template filled, resources written, text laid out as PDF (charts ready), in
//           English and in German (justified text hyphenated in the report's language);
//           the German report should cost about what the English one does
//   Whole   _generate_report as `kalvor` calls it (both, plus copies and files), at the
//           report's 600 dpi and, for comparison, at 150 dpi
// The evaluation itself runs once, outside the timing.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "kalvorcore/data/get_config.hpp"
#include "kalvorcore/data/get_input.hpp"
#include "kalvorcore/io/pandas_json_read.hpp"
#include "kalvorcore/language/Language.hpp"
#include "kalvorcore/log.hpp"
#include "kalvorcore/platform/table/TableObject.hpp"
#include "kalvorcore/reporting/generate.hpp"
#include "kalvorcore/service.hpp"

namespace {

using namespace kalvorcore;
namespace fs = std::filesystem;

const fs::path examples = fs::path(KALVOR_SOURCE_DIR) / "examples" / "data";

data::TableInput read_tables(const std::string& task, const std::string& file) {
  const Dict members = read_json_with_pandas((examples / task / (file + ".json")).string());
  if (task == "detection") {
    data::ImageTables tables;
    for (const auto& [key, value] : members) tables.emplace(key, as_table(value));
    return tables;
  }
  return as_table(members.begin()->second);
}

// The aspects that run on the example data as the library stands.
// The uncertainty aspect is left out: it stores no reliability charts yet.
const std::vector<std::string> examined{"data_evaluation", "fairness", "performance"};

struct Evaluated {
  Value config;  // as `kalvor` hands it to the report
  Dict metadata;
  EvaluationResult result;
};

const Evaluated& evaluated(const std::string& task, const std::string& language = "en") {
  static std::map<std::string, Evaluated> cache;
  const std::string key = task + "/" + language;
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  set_log_level(LogLevel::warning);
  Value mapping = data::get_config((examples / task / "config.yaml").string());
  mapping["language"] = Value(language);
  for (const char* key : {"data_evaluation", "fairness", "performance", "uncertainty"}) {
    mapping[key]["examine"] = Value(std::find(examined.begin(), examined.end(), key) != examined.end());
  }
  const auto predictions = read_tables(task, "predictions");
  const auto annotations = read_tables(task, "annotations");
  Evaluated e;
  e.result = kalvor({.config = mapping, .predictions = predictions, .annotations = annotations, .return_svg = true});
  e.config = data::get_config(mapping);
  e.config["language"] = Value(std::make_shared<language::Language>(e.config["language"]));
  e.metadata = e.config["meta"].as_dict();
  std::visit(
      [&](const auto& record) {
        e.metadata.set("hash_annotations", record.hash_annotations());
        e.metadata.set("hash_predictions", record.hash_predictions());
      },
      data::get_input(e.config, annotations, predictions));
  return cache.emplace(key, std::move(e)).first->second;
}

fs::path scratch(const std::string& name) {
  const fs::path dir = fs::temp_directory_path() / ("kalvor_bench_report_" + name);
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

void BM_Charts(benchmark::State& state, const std::string& task) {
  const Evaluated& e = evaluated(task);
  const fs::path dir = scratch("charts");
  std::size_t charts = 0;
  for (auto _ : state) charts = reporting::_render_content_images(e.result, dir.string(), 600.0).size();
  state.counters["charts"] = static_cast<double>(charts);
  fs::remove_all(dir);
}

void BM_Layout(benchmark::State& state, const std::string& task, const std::string& language) {
  const Evaluated& e = evaluated(task, language);
  const fs::path img = scratch("layout_img"), res = scratch("layout_res");
  reporting::_render_content_images(e.result, img.string(), 600.0);
  double pages_bytes = 0;
  for (auto _ : state) {
    const std::string rst =
        reporting::fill_template(e.config, e.metadata, e.result, img.string(), res.string(), "2026-12-15 09:30:00");
    reporting::write_resources(res);
    std::ostringstream pdf;
    reporting::write_pdf(rst, img, res, "Model Evaluation Report", "example-model 1.0", pdf, language);
    pages_bytes = static_cast<double>(pdf.view().size());
  }
  state.counters["pdf_bytes"] = pages_bytes;
  fs::remove_all(img);
  fs::remove_all(res);
}

// The chart resolution as the argument: 600 is the report's own, 150 shows its share.
void BM_Whole(benchmark::State& state, const std::string& task) {
  const Evaluated& e = evaluated(task);
  const fs::path out = scratch("whole");
  const reporting::ReportOptions options{.chart_dpi = static_cast<double>(state.range(0))};
  for (auto _ : state) reporting::_generate_report(e.config, e.metadata, e.result, out, options);
  fs::remove_all(out);
}

}  // namespace

BENCHMARK_CAPTURE(BM_Charts, classification, std::string("classification"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Layout, classification / en, std::string("classification"), std::string("en"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Layout, classification / de, std::string("classification"), std::string("de"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Whole, classification, std::string("classification"))
    ->Arg(600)
    ->Arg(150)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Charts, regression, std::string("regression"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Layout, regression / en, std::string("regression"), std::string("en"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Layout, regression / de, std::string("regression"), std::string("de"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Whole, regression, std::string("regression"))->Arg(600)->Arg(150)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Charts, detection, std::string("detection"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Layout, detection / en, std::string("detection"), std::string("en"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Layout, detection / de, std::string("detection"), std::string("de"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Whole, detection, std::string("detection"))->Arg(600)->Arg(150)->Unit(benchmark::kMillisecond);
