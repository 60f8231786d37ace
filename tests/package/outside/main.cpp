// An outside program: one call into every installed header that declares something to
// link against, so that a declaration the library does not export fails this build. Each
// check also looks at the answer; the program prints the failed checks and returns 1.

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <limits>
#include <string>
#include <vector>

#include "kalvorcore/data/Labels.hpp"
#include "kalvorcore/data/OrderedMap.hpp"
#include "kalvorcore/data/filter_labels.hpp"
#include "kalvorcore/data/get_config.hpp"
#include "kalvorcore/data/get_input.hpp"
#include "kalvorcore/data/types.hpp"
#include "kalvorcore/data/utils/get_class_labels.hpp"
#include "kalvorcore/data/utils/get_column.hpp"
#include "kalvorcore/data/utils/get_confidence.hpp"
#include "kalvorcore/data/utils/get_sensitive_features.hpp"
#include "kalvorcore/data/utils/isnan.hpp"
#include "kalvorcore/data/utils/match_bounding_boxes.hpp"
#include "kalvorcore/kalvorcore.hpp"
#include "kalvorcore/orvik/Helper.hpp"
#include "kalvorcore/orvik/Stats.hpp"
#include "kalvorcore/orvik/metrics/Miscalibration.hpp"
#include "kalvorcore/orvik/metrics/confidence/ACE.hpp"
#include "kalvorcore/orvik/metrics/confidence/ECE.hpp"
#include "kalvorcore/orvik/metrics/confidence/MCE.hpp"
#include "kalvorcore/orvik/metrics/regression/NLL.hpp"
#include "kalvorcore/orvik/metrics/regression/PICP.hpp"
#include "kalvorcore/orvik/metrics/regression/QCE.hpp"
#include "kalvorcore/orvik/metrics/regression/QuantileLoss.hpp"
#include "kalvorcore/orvik/presentation/ReliabilityDiagram.hpp"
#include "kalvorcore/orvik/presentation/ReliabilityRegression.hpp"
#include "kalvorcore/platform/jinja/Environment.hpp"
#include "kalvorcore/platform/ndarray/NdArray.hpp"
#include "kalvorcore/platform/plot/Axes.hpp"
#include "kalvorcore/platform/plot/Figure.hpp"
#include "kalvorcore/platform/plot/artists.hpp"
#include "kalvorcore/platform/plot/colors.hpp"
#include "kalvorcore/platform/plot/rc.hpp"
#include "kalvorcore/platform/table/Column.hpp"
#include "kalvorcore/platform/table/Index.hpp"
#include "kalvorcore/platform/table/Table.hpp"
#include "kalvorcore/platform/table/hash.hpp"
#include "kalvorcore/platform/table/table_json.hpp"
#include "kalvorcore/platform/tracking/Backend.hpp"
#include "kalvorcore/platform/tracking/FileStore.hpp"
#include "kalvorcore/platform/tracking/RecordingBackend.hpp"
#include "kalvorcore/platform/tracking/RestStore.hpp"
#include "kalvorcore/platform/tracking/tracking.hpp"
#include "kalvorcore/platform/value/json.hpp"
#include "kalvorcore/platform/value/repr.hpp"
#include "kalvorcore/utils/FigureObject.hpp"

namespace kc = kalvorcore;
namespace fs = std::filesystem;
using kc::Dict;
using kc::NdArray;
using kc::Value;
using Ints = std::vector<std::int64_t>;

namespace {

// True when `call` raises E (kalvorcore's kinds only reach here through the library).
template <class E>
bool raises(const std::function<void()>& call) {
  // Returns true only for E. No throw, or a std::exception of another type, gives false; the
  // latter is printed so the log shows what was raised instead. Anything not derived from
  // std::exception propagates to the caller.
  try {
    call();
  } catch (const E&) {
    return true;
  } catch (const std::exception& e) {
    std::cerr << "unexpected error: " << e.what() << '\n';
  }
  return false;
}

// For calls whose inputs would take a whole configuration: what matters here is that they
// link; an answer or one of the library's errors is fine.
bool answers_or_raises(const std::function<void()>& call) {
  // Only kc::Error is swallowed. Any other exception leaves this function, and main's loop records
  // the check as failed.
  try {
    call();
  } catch (const kc::Error&) {
  }
  // Always true once the call returns or raises kc::Error, since linking is what these checks
  // test.
  return true;
}

// Absolute tolerance 1e-9 for results of floating arithmetic, such as the ECE gaps and the NLL
// constant.
bool near(double a, double b) { return std::fabs(a - b) < 1e-9; }

// The first element of a result of any rank; NaN for an empty one.
template <class T>
double first(const NdArray<T>& a) {
  // NaN makes any == comparison against the first element fail, so an empty result fails its check
  // instead of reading past the end.
  return a.size() == 0 ? std::numeric_limits<double>::quiet_NaN() : static_cast<double>(*a.data());
}

// Two rows with labels 1 and 0, rebuilt on each call so that checks share no state.
kc::Table labels_table() { return kc::Table::from_columns({{"labels", std::vector<std::int64_t>{1, 0}}}); }

}  // namespace

int main() {
  // Named with the process id so that concurrent runs don't share files; removed after all checks.
  const fs::path dir = fs::temp_directory_path() / ("kalvorcore-outside-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // Two samples of N(0, 1), paired with at_mean by the calibration checks.
  const kc::orvik::Distribution normal = kc::orvik::make_distribution(
      "meanstd", NdArray<double>(std::vector<double>{0.0, 0.0}), NdArray<double>(std::vector<double>{1.0, 1.0}));
  const NdArray<double> at_mean(std::vector<double>{0.0, 0.0});

  // Each check returns true on the expected answer; its name is printed when it fails.
  const std::vector<std::pair<const char*, std::function<bool()>>> checks{
      // kalvorcore.hpp, errors, log
      {"import_exception_wrapper",
       [] {
         // An ImportError raised inside the wrapper must come out as ModuleNotFoundError.
         return raises<kc::ModuleNotFoundError>(
             [] { kc::import_exception_wrapper([] { throw kc::ImportError("no such collaborator"); }); });
       }},
      {"exceptions", [] { return kc::_is_error_expected(kc::_expected_error(kc::ValueError("x"))); }},
      {"KalvorInternalError", [] { return !kc::KalvorInternalError().message().empty(); }},
      {"log",
       [] {
         std::string seen;
         // The callback captures seen by reference, so it is removed before this lambda returns
         // and seen goes out of scope.
         const int id = kc::add_log_callback([&](kc::LogLevel, std::string_view m) { seen = m; });
         kc::log::info("outside");
         kc::remove_log_callback(id);
         return seen == "outside";
       }},
      // values and tables
      {"Value, repr", [] { return kc::repr(Value(1.0)) == "1.0"; }},
      {"json", [] { return kc::dump_json(kc::parse_json("[1, 2.5]")) == "[1, 2.5]"; }},
      {"Column", [] { return std::string(kc::to_string(kc::ColumnKind::float64)) == "float64"; }},
      {"Index", [] { return kc::label_text(kc::RowLabel{std::int64_t{3}}) == "3"; }},
      {"hash", [] { return kc::hash_element(std::int64_t{1}) != kc::hash_element(std::int64_t{2}); }},
      {"Table, table_json",
       [] {
         // A table sent to JSON and back must keep its labels column equal.
         return kc::table_from_json(kc::table_to_json(labels_table())).column("labels") ==
                labels_table().column("labels");
       }},
      {"TableObject, pandas_json_read, pandas_json_write",
       [&] {
         const fs::path file = dir / "tables.json";
         // Writes a table inside a Dict to a file and reads it back by its key.
         kc::write_json_with_pandas(Value(Dict{{"t", kc::table_value(labels_table())}}), file);
         return kc::as_table(kc::read_json_with_pandas(file).at("t")).column("labels") ==
                labels_table().column("labels");
       }},
      {"NdArray",
       [] {
         // 2 × 3 = 6 elements.
         return kc::shape_size(kc::Shape{2, 3}) == 6;
       }},
      // input intake
      {"get_config", [] { return raises<kc::FileNotFoundError>([] { kc::data::get_config("no-such-config.yaml"); }); }},
      {"Labels",
       [] {
         return kc::data::label_list(kc::data::Labels(Ints{3, 7})).size() == 2;
       }},
      {"types",
       [] {
         const auto map = kc::data::get_class_mapping_to_int(kc::data::Labels(Ints{3, 7}));
         // Label 7, the second of the two classes given, must map to 1.
         return first(map(kc::data::Labels(Ints{7}))) == 1;
       }},
      {"OrderedMap, filter_labels",
       [] {
         kc::data::SensitiveFeaturesToLabels mapping;
         mapping.set("g", {kc::data::Label(std::int64_t{1})});
         // Group g holds label 1, so of the labels {1, 2} only the first passes the mask.
         return kc::data::filter_mask(mapping, "g", kc::data::Labels(Ints{1, 2})) == std::vector<bool>{true, false};
       }},
      {"get_column",
       [] {
         const auto t = kc::Table::from_columns({{"x", std::vector<double>{0.5, 1.5}}});
         return kc::data::utils::get_float_column(t, "x", "predictions") == std::vector<double>{0.5, 1.5};
       }},
      {"isnan",
       [] {
         const std::vector<double> v{1.0, std::numeric_limits<double>::quiet_NaN()};
         // A vector holding one NaN must report true.
         return kc::data::utils::isnan(std::span<const double>(v));
       }},
      {"get_class_labels",
       [] {
         return answers_or_raises(
             [] { kc::data::utils::get_class_labels(Value(Dict{}), labels_table(), labels_table()); });
       }},
      {"get_confidence",
       [] {
         const std::vector<double> v{1.5};
         // 1.5 is refused as a confidence with ValueError.
         return raises<kc::ValueError>([&] { kc::data::utils::check_confidence_range(v); });
       }},
      {"get_sensitive_features",
       [] {
         return answers_or_raises([] {
           kc::data::utils::get_sensitive_features(Value(Dict{}), labels_table(), std::nullopt, std::nullopt);
         });
       }},
      {"match_bounding_boxes",
       [] {
         const NdArray<double> box{{0.0, 0.0, 2.0, 2.0}};
         // A box compared with itself has an IoU of exactly 1.
         const bool iou = kc::data::utils::_bbox_iou_xyxy(box, box)(0, 0) == 1.0;
         const bool driver = answers_or_raises([] {
           // Empty inputs; only linking and the kind of outcome are checked.
           kc::data::utils::match_bboxes_and_flatten(
               kc::data::utils::BoxMatchingSettings{.bbox_format = "xyxy", .bbox_ious = {0.5}}, {}, {});
         });
         return iou && driver;
       }},
      {"get_input",
       [] {
         Value config(Dict{});
         return answers_or_raises([&] { kc::data::get_input(config, labels_table(), labels_table()); });
       }},
      // charts and templates
      {"colors", [] { return kc::plot::to_hex(kc::plot::to_rgba(kc::plot::Color("#0A2A46"))) == "#0A2A46"; }},
      {"rc", [] { return &kc::plot::rc() != nullptr; }},
      {"Figure, Axes, artists, FigureObject",
       [&] {
         // Draws one line, saves the figure into the run directory and wraps the figure as a
         // Value.
         const auto [fig, axes] = kc::plot::subplots();
         const auto line = axes.front()->plot({0.0, 1.0}, {1.0, 2.0});
         fig->savefig(dir / "figure.svg");
         return line->get_ydata().back() == 2.0 && fs::file_size(dir / "figure.svg") > 0 &&
                kc::utils::is_figure(kc::utils::figure_value(fig));
       }},
      {"jinja",
       [] {
         // An in-memory loader holding template t; rendering substitutes x = 2.
         kc::jinja::Environment env(kc::jinja::Loader{{"t", "{{ x }} + 1"}});
         return env.render("t", Dict{{"x", Value(2)}}) == "2 + 1";
       }},
      // tracking
      {"Backend", [] { return std::string(kc::tracking::to_string(kc::tracking::RunStatus::finished)) == "FINISHED"; }},
      {"FileStore", [&] { return !kc::tracking::FileStore(dir / "mlruns").describe().empty(); }},
      {"RecordingBackend", [] { return kc::tracking::RecordingBackend().calls().empty(); }},
      {"RestStore",
       [] {
         // Options for a loopback address; the store's description must mention the host.
         const kc::tracking::RestStore store(kc::tracking::RestOptions::from_environment("http://127.0.0.1:9"));
         return store.describe().find("127.0.0.1") != std::string::npos;
       }},
      {"tracking",
       [] {
         // Passes as long as loading the client does not throw.
         kc::tracking::load_tracking_client();
         return true;
       }},
      // calibration: N(0, 1) predictions with their targets at the mean
      {"Helper", [&] { return first(kc::orvik::meanvar(normal).var) == 1.0; }},
      {"Stats",
       [] {
         // A 0.9 interval over 1..5 must come back as two ordered bounds.
         const NdArray<double> bounds = kc::orvik::hpdi(NdArray<double>(std::vector<double>{1, 2, 3, 4, 5}), 0.9);
         return bounds.size() == 2 && bounds.data()[0] <= bounds.data()[1];
       }},
      {"Miscalibration, ECE, ACE, MCE",
       [] {
         // Both samples at confidence 0.8 and right: one bin, gap |1 - 0.8|.
         const NdArray<double> X(std::vector<double>{0.8, 0.8});
         const NdArray<double> y(std::vector<double>{1.0, 1.0});
         const kc::orvik::metrics::MiscalibrationSettings ten_bins{};
         // With one occupied bin, the expected, adaptive and maximum errors all equal that single
         // gap of 0.2.
         return near(kc::orvik::metrics::confidence::ECE(ten_bins).measure(X, y), 0.2) &&
                near(kc::orvik::metrics::confidence::ACE(ten_bins).measure(X, y), 0.2) &&
                near(kc::orvik::metrics::confidence::MCE(ten_bins).measure(X, y), 0.2);
       }},
      // 0.5 ln(2 pi) at the mean of N(0, 1).
      {"NLL",
       [&] { return near(first(kc::orvik::metrics::regression::NLL().measure(normal, at_mean)), 0.9189385332046727); }},
      {"PICP",
       [&] { return first(kc::orvik::metrics::regression::PICP().measure(normal, at_mean, {0.5}).picp) == 1.0; }},
      {"QCE", [&] { return kc::orvik::metrics::regression::QCE().measure(normal, at_mean, {0.5}).metric.size() >= 1; }},
      // The central interval of coverage 0.5 is ±0.6744897501960817; weight 0.5.
      {"QuantileLoss",
       [&] {
         return near(first(kc::orvik::metrics::regression::QuantileLoss().measure(normal, at_mean, {0.5})),
                     0.5 * 0.6744897501960817);
       }},
      {"ReliabilityDiagram",
       [] {
         // Confidences 0.8 and 0.3 with labels 1 and 0; only a non-null figure is checked.
         return kc::orvik::presentation::ReliabilityDiagram()
                    .plot(NdArray<double>(std::vector<double>{0.8, 0.3}),
                          NdArray<double>(std::vector<double>{1.0, 0.0}))
                    .get() != nullptr;
       }},
      {"ReliabilityRegression",
       [&] { return kc::orvik::presentation::ReliabilityRegression().plot(normal, at_mean).get() != nullptr; }},
      // the entries; the facilities load before the configuration is read
      {"service", [] { return raises<kc::FileNotFoundError>([] { kc::kalvor({.config = "no-such-config.yaml"}); }); }},
      {"mlflow",
       [] { return raises<kc::FileNotFoundError>([] { kc::kalvor_mlflow({.config = "no-such-config.yaml"}); }); }},
  };

  int failed = 0;
  for (const auto& [name, check] : checks) {
    bool ok = false;
    try {
      // A std::exception from a check prints its message and leaves ok false, so the check counts
      // as failed and the loop moves on.
      ok = check();
    } catch (const std::exception& e) {
      std::cerr << name << ": " << e.what() << '\n';
    }
    if (!ok) {
      std::cerr << "failed: " << name << '\n';
      ++failed;
    }
  }
  // The directory is removed before the exit code is chosen, on success and on failure alike.
  fs::remove_all(dir);
  if (failed != 0) return 1;
  // Name and version are printed only when every check passed.
  std::cout << kc::name << ' ' << kc::version << '\n';
  return 0;
}
