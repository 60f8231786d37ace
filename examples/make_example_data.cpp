// Writes the example data sets of examples/data: for each task a configuration and the
// predictions and annotations as JSON table files. The same output on every run and
// machine: the random numbers come from std::mt19937 (fully specified by the standard)
// turned into uniforms and normals here, not by the library's distributions.
//
//   make_example_data [DIR]     (default: examples/data; make_example_data --help)

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "kalvorcore/errors/os_error.hpp"
#include "kalvorcore/io/pandas_json_write.hpp"
#include "kalvorcore/platform/files/FileWriter.hpp"
#include "kalvorcore/platform/table/Table.hpp"
#include "kalvorcore/platform/table/TableObject.hpp"

namespace {

using kalvorcore::Column;
using kalvorcore::Index;
using kalvorcore::Table;
using kalvorcore::Value;

class Random {
 public:
  explicit Random(std::uint32_t seed) : engine_(seed) {}
  // Uniform on (0, 1).
  double uniform() { return (static_cast<double>(engine_()) + 0.5) / 4294967296.0; }
  double uniform(double lo, double hi) { return lo + (hi - lo) * uniform(); }
  // Box-Muller: sqrt(-2 ln u1) cos(2 pi u2).
  double normal(double mean, double sd) {
    const double u1 = uniform(), u2 = uniform();
    return mean + sd * std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * M_PI * u2);
  }
  int integer(int n) { return static_cast<int>(engine_() % static_cast<std::uint32_t>(n)); }

 private:
  std::mt19937 engine_;
};

double round4(double x) { return std::round(x * 1e4) / 1e4; }

// Every file goes through the library's writer: on a full disk an old file stays whole and
// no truncated one appears.
void write_text(const std::filesystem::path& path, const std::string& text) {
  kalvorcore::files::write_file(path.string(), text);
}

void write_tables(const std::filesystem::path& path, kalvorcore::Dict tables) {
  kalvorcore::write_json_with_pandas(Value(std::move(tables)), path.string());
}

const char* const meta_yaml =
    "meta:\n"
    "  model: {name: example-model, revision: '1.0'}\n"
    "  dataset: {name: example-data, revision: '1.0'}\n";

// The aspects examined, after the task's own `fairness` section.
const char* const aspects_yaml =
    "data_evaluation: {examine: true}\n"
    "performance: {examine: true}\n"
    "uncertainty: {examine: true}\n";

// Thirty boxes fill too few of the default 20 confidence bins up to the default sample
// threshold of 10 for the calibration spread to be rated: fewer, smaller bins.
std::string detection_aspects() {
  std::string aspects = aspects_yaml;
  const std::string plain = "uncertainty: {examine: true}";
  aspects.replace(aspects.find(plain), plain.size(),
                  "uncertainty: {examine: true, ece_bins: 10, ece_sample_threshold: 3}");
  return aspects;
}

// Three classes; the model is right about 80 % of the time (70 % for group "b"), its
// probabilities favour its label. Two sensitive attributes: "group" (a, b) for every
// class and "age" (young, middle, old) for the classes 0 and 1 only.
void classification(const std::filesystem::path& dir) {
  Random rng(11);
  const int n = 300, k = 3;
  std::vector<std::int64_t> target, labels;
  std::vector<std::vector<double>> confidence(k);
  std::vector<std::string> group, age;
  const char* const ages[] = {"young", "middle", "old"};
  for (int i = 0; i < n; ++i) {
    const int t = rng.integer(k);
    const bool b = rng.uniform() < 0.5;
    const int l = rng.uniform() < (b ? 0.7 : 0.85) ? t : (t + 1 + rng.integer(k - 1)) % k;
    std::vector<double> p(k);
    double sum = 0.0;
    for (int c = 0; c < k; ++c) sum += p[c] = rng.uniform(0.05, 1.0) + (c == l ? 2.0 : 0.0);
    // Rounded to 4 decimals; the rounding remainder goes to the predicted class so each
    // row still sums to 1.
    double rest = 1.0;
    for (int c = 0; c < k; ++c) {
      if (c == l) continue;
      p[c] = round4(p[c] / sum);
      rest -= p[c];
    }
    p[l] = round4(rest);
    for (int c = 0; c < k; ++c) confidence[c].push_back(p[c]);
    target.push_back(t);
    labels.push_back(l);
    group.push_back(b ? "b" : "a");
    age.push_back(ages[rng.integer(3)]);
  }
  std::vector<Table::NamedColumn> prediction_columns{{"labels", Column(labels)}};
  for (int c = 0; c < k; ++c) prediction_columns.emplace_back("confidence_" + std::to_string(c), Column(confidence[c]));
  write_tables(dir / "predictions.json",
               kalvorcore::Dict{{"predictions", kalvorcore::table_value(Table::from_columns(prediction_columns))}});
  write_tables(dir / "annotations.json",
               kalvorcore::Dict{{"annotations",
                                 kalvorcore::table_value(Table::from_columns(
                                     {{"target", Column(target)}, {"group", Column(group)}, {"age", Column(age)}}))}});
  write_text(dir / "config.yaml", std::string(meta_yaml) +
                                      "task: classification\nlanguage: en\n"
                                      "task_settings:\n  distinct_classes: [0, 1, 2]\n"
                                      "fairness:\n  examine: true\n"
                                      "  sensitive_attributes: {group: all, age: [0, 1]}\n" +
                                      aspects_yaml);
}

// y uniform on [0, 10]; prediction y + N(0, 0.5) with a slight bias (and a wider spread
// for region "east"), and its spread. Sensitive attributes "sex" (f, m) and "region"
// (east, north, south).
void regression(const std::filesystem::path& dir) {
  Random rng(23);
  const int n = 300;
  std::vector<double> target, predictions, stddev;
  std::vector<std::string> sex, region;
  const char* const regions[] = {"east", "north", "south"};
  for (int i = 0; i < n; ++i) {
    const double y = rng.uniform(0.0, 10.0);
    const int r = rng.integer(3);
    target.push_back(round4(y));
    predictions.push_back(round4(0.95 * y + 0.2 + rng.normal(0.0, r == 0 ? 0.8 : 0.5)));
    stddev.push_back(round4(rng.uniform(0.3, 0.8)));
    sex.push_back(rng.uniform() < 0.5 ? "f" : "m");
    region.push_back(regions[r]);
  }
  write_tables(
      dir / "predictions.json",
      kalvorcore::Dict{{"predictions", kalvorcore::table_value(Table::from_columns(
                                           {{"predictions", Column(predictions)}, {"stddev", Column(stddev)}}))}});
  write_tables(
      dir / "annotations.json",
      kalvorcore::Dict{
          {"annotations", kalvorcore::table_value(Table::from_columns(
                              {{"target", Column(target)}, {"sex", Column(sex)}, {"region", Column(region)}}))}});
  write_text(dir / "config.yaml", std::string(meta_yaml) +
                                      "task: regression\nlanguage: en\n"
                                      "fairness:\n  examine: true\n"
                                      "  sensitive_attributes: {sex: ~, region: ~}\n" +
                                      aspects_yaml);
}

// Twelve images of 640 x 480 with one to four objects of two classes (xyxy boxes). Each
// object is found with probability 0.85 as a jittered box, sometimes with the wrong class;
// some images get a spurious detection. Sensitive attributes: "size" of the object (small
// below 120 x 120 pixels, large otherwise; small ones are found less often) for both
// classes, and "light" of the image (day, night) for class 1 only.
void detection(const std::filesystem::path& dir) {
  Random rng(37);
  const int images = 12;
  const double width = 640.0, height = 480.0;
  kalvorcore::Dict annotations, predictions;
  std::vector<std::string> ids;
  for (int img = 0; img < images; ++img) {
    char id[16];
    std::snprintf(id, sizeof id, "img_%02d", img);
    ids.emplace_back(id);
    std::vector<std::int64_t> target, labels;
    std::vector<std::string> size, light;
    const bool night = rng.uniform() < 0.4;
    std::vector<double> gx0, gy0, gx1, gy1, px0, py0, px1, py1, conf;
    const int objects = 1 + rng.integer(4);
    auto add_prediction = [&](std::int64_t label, double x0, double y0, double x1, double y1, double c) {
      labels.push_back(label);
      px0.push_back(round4(std::max(0.0, x0)));
      py0.push_back(round4(std::max(0.0, y0)));
      px1.push_back(round4(std::min(width, x1)));
      py1.push_back(round4(std::min(height, y1)));
      conf.push_back(round4(c));
    };
    for (int o = 0; o < objects; ++o) {
      const double w = rng.uniform(40.0, 200.0), h = rng.uniform(40.0, 200.0);
      const double x0 = rng.uniform(0.0, width - w), y0 = rng.uniform(0.0, height - h);
      const std::int64_t label = rng.integer(2);
      target.push_back(label);
      gx0.push_back(round4(x0));
      gy0.push_back(round4(y0));
      gx1.push_back(round4(x0 + w));
      gy1.push_back(round4(y0 + h));
      const bool small = w * h < 120.0 * 120.0;
      size.push_back(small ? "small" : "large");
      light.push_back(night ? "night" : "day");
      if (rng.uniform() < (small ? 0.75 : 0.9)) {
        const double jitter = 0.08;
        const std::int64_t predicted = rng.uniform() < 0.9 ? label : 1 - label;
        add_prediction(predicted, x0 + rng.normal(0.0, jitter * w), y0 + rng.normal(0.0, jitter * h),
                       x0 + w + rng.normal(0.0, jitter * w), y0 + h + rng.normal(0.0, jitter * h),
                       rng.uniform(0.5, 0.99));
      }
    }
    if (rng.uniform() < 0.4) {
      const double x0 = rng.uniform(0.0, width - 60.0), y0 = rng.uniform(0.0, height - 60.0);
      add_prediction(rng.integer(2), x0, y0, x0 + 60.0, y0 + 60.0, rng.uniform(0.05, 0.6));
    }
    annotations.set(id, kalvorcore::table_value(Table::from_columns({{"target", Column(target)},
                                                                     {"size", Column(size)},
                                                                     {"light", Column(light)},
                                                                     {"xmin", Column(gx0)},
                                                                     {"ymin", Column(gy0)},
                                                                     {"xmax", Column(gx1)},
                                                                     {"ymax", Column(gy1)}})));
    predictions.set(id, kalvorcore::table_value(Table::from_columns({{"labels", Column(labels)},
                                                                     {"confidence", Column(conf)},
                                                                     {"xmin", Column(px0)},
                                                                     {"ymin", Column(py0)},
                                                                     {"xmax", Column(px1)},
                                                                     {"ymax", Column(py1)}})));
  }
  annotations.set("__meta__",
                  kalvorcore::table_value(Table::from_columns({{"width", Column(std::vector<double>(images, width))},
                                                               {"height", Column(std::vector<double>(images, height))}},
                                                              Index(ids))));
  write_tables(dir / "predictions.json", std::move(predictions));
  write_tables(dir / "annotations.json", std::move(annotations));
  write_text(dir / "config.yaml", std::string(meta_yaml) +
                                      "task: detection\nlanguage: en\n"
                                      "task_settings:\n"
                                      "  distinct_classes: [0, 1]\n"
                                      "  detection_bbox_format: xyxy\n"
                                      "  detection_bbox_ious: [0.25, 0.75]\n"
                                      "  detection_bbox_matching: exclusive\n"
                                      "fairness:\n  examine: true\n"
                                      "  sensitive_attributes: {size: all, light: [1]}\n" +
                                      detection_aspects());
}

}  // namespace

const char* const usage = "usage: make_example_data [DIR]\n";

int main(int argc, char** argv) {
  std::filesystem::path root = "examples/data";
  bool have_dir = false;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--help" || argument == "-h") {
      std::cout << usage
                << "\nWrites the example data sets (a configuration, predictions.json and annotations.json for\n"
                   "classification, regression and detection) into DIR/<task>/, the same files on every run.\n"
                   "DIR defaults to examples/data. Exits with 2 on a bad command line, 1 when a file cannot\n"
                   "be written.\n";
      return 0;
    }
    // An option that is not known must not become the name of the output directory.
    const char* problem = !argument.empty() && argument[0] == '-' ? "unknown option "
                          : have_dir                              ? "more than one directory: "
                                                                  : nullptr;
    if (problem != nullptr) {
      std::cerr << "make_example_data: " << problem << argument << "\n" << usage;
      return 2;
    }
    root = argument;
    have_dir = true;
  }
  try {
    for (const char* task : {"classification", "regression", "detection"}) {
      // The library's form of the system's reason, as its writers give it for the files.
      std::error_code error;
      std::filesystem::create_directories(root / task, error);
      if (error) kalvorcore::errors::raise_os_error(error.value(), (root / task).string());
    }
    classification(root / "classification");
    regression(root / "regression");
    detection(root / "detection");
  } catch (const std::exception& e) {
    std::cerr << "make_example_data: " << e.what() << "\n";
    return 1;
  }
  std::cout << "example data written to " << root.string() << "\n";
  return 0;
}
