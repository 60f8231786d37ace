// A whole evaluation from files, as the example host runs it: read the two JSON table
// files, `kalvor` (performance aspect), write the result mapping as JSON. Binary and
// 10-class classification at 10^4 .. 10^7 rows, detection at 5,000 and 50,000 images
// (about 7 objects and 18.6 detections per image, ten IoU thresholds 0.50 .. 0.95).
//
// Each repetition runs in a child process, so the reported peak RSS ("peak_rss_MB", from
// wait4) belongs to that one run ("read_peak_rss_MB": the peak once the files are read);
// the phases are the counters "read_s", "kalvor_s" and "write_s", the wall time of the
// whole run is the benchmark's time. The input files are
// generated deterministically once per process into a temporary folder that is removed
// at exit; with KALVOR_BENCH_DATA=DIR they are written to (or reused from) DIR and kept,
// for the peer scripts bench/peer_read_json.py and bench/peer_sklearn_metrics.py (which
// reads the label arrays of a classification case from its target.i64 and labels.i64).
//
//   bench_whole_run_bench --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
//
// The aspect cases (BM_WholeRunAspects) run the same files twice, once with the performance
// aspect alone ("aspects:0") and once with every aspect examined ("aspects:1"): 3-class
// classification whose annotations carry two sensitive attributes ("region", 4 groups;
// "age", 3 groups), and detection whose objects carry one ("size", 3 groups).
// "kalvor_cpu_s" is the CPU time (user and system, every thread) of `kalvor` alone.
//
// Each run sets the allocator thresholds as the example host does
// (memory::keep_temporaries_in_heap); with KALVOR_BENCH_DEFAULT_ALLOCATOR set it keeps glibc's defaults.
//
// At most one 10^7 case at a time on a shared machine: the 10-class one peaks near 2 GB.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "kalvorcore/evaluation/rating_band.hpp"
#include "kalvorcore/platform/memory/heap_thresholds.hpp"
#include "kalvorcore/io/pandas_json_read.hpp"
#include "kalvorcore/io/pandas_json_write.hpp"
#include "kalvorcore/log.hpp"
#include "kalvorcore/platform/table/Table.hpp"
#include "kalvorcore/platform/table/TableObject.hpp"
#include "kalvorcore/platform/value/json.hpp"
#include "kalvorcore/service.hpp"

namespace {

using namespace kalvorcore;
namespace fs = std::filesystem;

// The same numbers on every machine: std::mt19937_64 is fully specified, the uniforms
// are made here rather than by the library's distributions.
class Random {
 public:
  explicit Random(std::uint64_t seed) : engine_(seed) {}
  double uniform() { return static_cast<double>(engine_() >> 11) * 0x1.0p-53; }
  double uniform(double lo, double hi) { return lo + (hi - lo) * uniform(); }
  std::int64_t integer(std::int64_t n) { return static_cast<std::int64_t>(engine_() % static_cast<std::uint64_t>(n)); }

 private:
  std::mt19937_64 engine_;
};

struct DataDir {
  fs::path path;
  bool keep = false;
  DataDir() {
    if (const char* dir = std::getenv("KALVOR_BENCH_DATA")) {
      path = dir, keep = true;
    } else {
      std::string name = (fs::temp_directory_path() / "kalvor_whole_run_XXXXXX").string();
      if (::mkdtemp(name.data()) == nullptr) std::abort();
      path = name;
    }
    fs::create_directories(path);
  }
  ~DataDir() {
    if (!keep) fs::remove_all(path);
  }
};

const fs::path& data_dir() {
  static DataDir dir;
  return dir.path;
}

// Runs `work` in a child process so that the generator's memory never counts towards a
// measured run and is given back at once.
template <class F>
void in_child(F work) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    set_log_level(LogLevel::warning);
    work();
    std::fflush(nullptr);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
}

const char* const meta_yaml =
    "meta:\n"
    "  model: {name: bench-model, revision: '1'}\n"
    "  dataset: {name: bench-data, revision: '1'}\n"
    "language: en\n"
    "performance: {examine: true}\n";

// Every aspect; the task's fairness section comes first.
std::string all_aspects_yaml(const std::string& attributes) {
  return "fairness:\n  examine: true\n  sensitive_attributes: " + attributes +
         "\ndata_evaluation: {examine: true}\nuncertainty: {examine: true}\n";
}

void write_text(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Right about 80 % of the time; the confidences favour the predicted label. 10-class rows
// sum to 1; binary gives the positive class's confidence.
// With `attributes`, the annotations also hold "region" (4 groups) and "age" (3 groups),
// drawn after the rest of each row, and config_all.yaml examines every aspect.
fs::path classification_case(std::size_t n, int classes, bool attributes = false) {
  const fs::path dir = data_dir() / ("classification_" + std::to_string(classes) + "_" + std::to_string(n) +
                                     (attributes ? "_attributes" : ""));
  if (fs::exists(dir / "config.yaml")) return dir;
  in_child([&] {
    fs::create_directories(dir);
    Random rng(1000 * classes + n);
    const int k = std::max(classes, 2);
    std::vector<std::int64_t> target(n), labels(n);
    std::vector<std::vector<double>> confidence(classes, std::vector<double>(n));
    std::vector<double> p(k);
    std::vector<std::string> region, age;
    const char* const regions[] = {"north", "east", "south", "west"};
    const char* const ages[] = {"young", "middle", "old"};
    for (std::size_t i = 0; i < n; ++i) {
      target[i] = rng.integer(k);
      labels[i] = rng.uniform() < 0.8 ? target[i] : (target[i] + 1 + rng.integer(k - 1)) % k;
      if (classes == 1) {
        confidence[0][i] = labels[i] == 1 ? rng.uniform(0.5, 1.0) : rng.uniform(0.0, 0.5);
      } else {
        double sum = 0.0;
        for (int c = 0; c < k; ++c) sum += p[c] = rng.uniform(0.01, 1.0) + (c == labels[i] ? 3.0 : 0.0);
        for (int c = 0; c < k; ++c) confidence[c][i] = p[c] / sum;
      }
      if (attributes) {
        region.emplace_back(regions[rng.integer(4)]);
        age.emplace_back(ages[rng.integer(3)]);
      }
    }
    // The label arrays as raw little-endian int64 too, for the scikit-learn peer.
    const auto write_raw = [&](const char* name, const std::vector<std::int64_t>& values) {
      std::ofstream(dir / name, std::ios::binary)
          .write(reinterpret_cast<const char*>(values.data()),
                 static_cast<std::streamsize>(values.size() * sizeof(std::int64_t)));
    };
    write_raw("target.i64", target);
    write_raw("labels.i64", labels);
    std::vector<Table::NamedColumn> columns;
    columns.emplace_back("labels", std::move(labels));
    for (int c = 0; c < classes; ++c) {
      columns.emplace_back(classes == 1 ? "confidence" : "confidence_" + std::to_string(c), std::move(confidence[c]));
    }
    write_json_with_pandas(Value::dict({{"predictions", table_value(Table::from_columns(std::move(columns)))}}),
                           (dir / "predictions.json").string());
    std::vector<Table::NamedColumn> annotations;
    annotations.emplace_back("target", std::move(target));
    if (attributes)
      annotations.emplace_back("region", std::move(region)), annotations.emplace_back("age", std::move(age));
    write_json_with_pandas(Value::dict({{"annotations", table_value(Table::from_columns(std::move(annotations)))}}),
                           (dir / "annotations.json").string());
    std::string distinct = "[0";
    for (int c = 1; c < k; ++c) distinct += ", " + std::to_string(c);
    const std::string config = std::string(meta_yaml) + "task: classification\ntask_settings:\n" +
                               "  distinct_classes: " + distinct + "]\n" +
                               (classes == 1 ? "  binary_positive_label: 1\n" : "");
    if (attributes) write_text(dir / "config_all.yaml", config + all_aspects_yaml("{region: all, age: all}"));
    write_text(dir / "config.yaml", config);
  });
  return dir;
}

// Images of 640 x 480 with 4 .. 10 objects of ten classes. Each object is found 1 .. 3
// times (jittered, now and then with the wrong class); 8 spurious detections on average
// per image. With `attributes`, each object also has a "size" (small, medium, large by
// its area, so the random numbers are the same) and config_all.yaml examines every aspect.
fs::path detection_case(std::size_t images, bool attributes = false) {
  const fs::path dir = data_dir() / ("detection_" + std::to_string(images) + (attributes ? "_attributes" : ""));
  if (fs::exists(dir / "config.yaml")) return dir;
  in_child([&] {
    fs::create_directories(dir);
    Random rng(7 + images);
    constexpr double width = 640.0, height = 480.0;
    constexpr int classes = 10;
    Dict annotations, predictions;
    std::vector<std::string> ids;
    for (std::size_t img = 0; img < images; ++img) {
      char id[32];  // room for any size_t: no truncation warning
      std::snprintf(id, sizeof id, "img_%06zu", img);
      ids.emplace_back(id);
      std::vector<std::int64_t> target, labels;
      std::vector<double> g[4], d[4], conf;
      std::vector<std::string> size;
      auto detect = [&](std::int64_t label, double x0, double y0, double x1, double y1, double c) {
        labels.push_back(label);
        d[0].push_back(std::max(0.0, x0)), d[1].push_back(std::max(0.0, y0));
        d[2].push_back(std::min(width, x1)), d[3].push_back(std::min(height, y1));
        conf.push_back(c);
      };
      const std::int64_t objects = 4 + rng.integer(7);
      for (std::int64_t o = 0; o < objects; ++o) {
        const double w = rng.uniform(20.0, 200.0), h = rng.uniform(20.0, 200.0);
        const double x0 = rng.uniform(0.0, width - w), y0 = rng.uniform(0.0, height - h);
        const std::int64_t label = rng.integer(classes);
        target.push_back(label);
        g[0].push_back(x0), g[1].push_back(y0), g[2].push_back(x0 + w), g[3].push_back(y0 + h);
        size.emplace_back(w * h < 4'000.0 ? "small" : w * h < 16'000.0 ? "medium" : "large");
        for (std::int64_t found = rng.integer(3); found >= 0; --found) {
          const double j = 0.1;
          detect(rng.uniform() < 0.9 ? label : rng.integer(classes), x0 + rng.uniform(-j, j) * w,
                 y0 + rng.uniform(-j, j) * h, x0 + w + rng.uniform(-j, j) * w, y0 + h + rng.uniform(-j, j) * h,
                 rng.uniform(0.3, 1.0));
        }
      }
      for (std::int64_t s = rng.integer(17); s > 0; --s) {
        const double x0 = rng.uniform(0.0, width - 60.0), y0 = rng.uniform(0.0, height - 60.0);
        detect(rng.integer(classes), x0, y0, x0 + rng.uniform(10.0, 60.0), y0 + rng.uniform(10.0, 60.0),
               rng.uniform(0.0, 0.6));
      }
      std::vector<Table::NamedColumn> objects_columns;
      objects_columns.emplace_back("target", target);
      const char* const sides[] = {"xmin", "ymin", "xmax", "ymax"};
      for (int side = 0; side < 4; ++side) objects_columns.emplace_back(sides[side], g[side]);
      if (attributes) objects_columns.emplace_back("size", size);
      annotations.set(id, table_value(Table::from_columns(std::move(objects_columns))));
      predictions.set(id, table_value(Table::from_columns({{"labels", labels},
                                                           {"confidence", conf},
                                                           {"xmin", d[0]},
                                                           {"ymin", d[1]},
                                                           {"xmax", d[2]},
                                                           {"ymax", d[3]}})));
    }
    annotations.set("__meta__", table_value(Table::from_columns({{"width", std::vector<double>(images, width)},
                                                                 {"height", std::vector<double>(images, height)}},
                                                                Index(ids))));
    write_json_with_pandas(Value(std::move(predictions)), (dir / "predictions.json").string());
    write_json_with_pandas(Value(std::move(annotations)), (dir / "annotations.json").string());
    const std::string config = std::string(meta_yaml) +
                               "task: detection\ntask_settings:\n"
                               "  distinct_classes: [0, 1, 2, 3, 4, 5, 6, 7, 8, 9]\n"
                               "  detection_bbox_format: xyxy\n"
                               "  detection_bbox_ious: [0.5, 0.55, 0.6, 0.65, 0.7, 0.75, 0.8, 0.85, 0.9, 0.95]\n";
    if (attributes) write_text(dir / "config_all.yaml", config + all_aspects_yaml("{size: all}"));
    write_text(dir / "config.yaml", config);
  });
  return dir;
}

data::TableInput read_tables(const fs::path& file, bool per_image) {
  Dict members = read_json_with_pandas(file.string());
  if (per_image) {
    data::ImageTables tables;
    for (auto& [key, value] : members) tables.emplace(key, take_table(value));
    return tables;
  }
  // Moved out, as the example host does: a copy would be counted as reading.
  return take_table(members.begin()->second);
}

struct Phases {
  double read = 0, kalvor = 0, write = 0;
  double kalvor_cpu = 0;    // user and system time of every thread
  double read_peak_mb = 0;  // the peak RSS when the files are read
};

// This process's peak RSS so far (VmHWM), in MB.
double peak_rss_mb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0.0;
}

// One whole run in a child process: its phases come back through a pipe, its peak RSS
// from wait4.
// CPU time of this process so far (every thread), in seconds.
double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + 1e-6 * t.tv_usec; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void whole_run(benchmark::State& state, const fs::path& dir, bool per_image, bool read_only = false,
               const char* config = "config.yaml") {
  const double file_mb =
      static_cast<double>(fs::file_size(dir / "predictions.json") + fs::file_size(dir / "annotations.json")) / 1e6;
  Phases sum;
  double peak_mb = 0, read_peak_mb = 0;
  for (auto _ : state) {
    int channel[2];
    if (::pipe(channel) != 0) std::abort();
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(channel[0]);
      set_log_level(LogLevel::warning);
      using clock = std::chrono::steady_clock;
      const auto t0 = clock::now();
      if (read_only) {
        // The predictions file alone, the same file the peer script reads.
        benchmark::DoNotOptimize(read_json_with_pandas((dir / "predictions.json").string()));
        const Phases phases{std::chrono::duration<double>(clock::now() - t0).count(), 0, 0, 0, peak_rss_mb()};
        if (::write(channel[1], &phases, sizeof phases) != sizeof phases) ::_exit(1);
        ::_exit(0);
      }
      KalvorArgs args{.config = (dir / config).string(),
                      .predictions = read_tables(dir / "predictions.json", per_image),
                      .annotations = read_tables(dir / "annotations.json", per_image)};
      const auto t1 = clock::now();
      const double read_peak_mb = peak_rss_mb();
      // The allocator settings the example host chooses for its one evaluation, once the
      // files are read.
      if (std::getenv("KALVOR_BENCH_DEFAULT_ALLOCATOR") == nullptr) memory::keep_temporaries_in_heap();
      const double cpu0 = cpu_seconds();
      EvaluationResult result = kalvor(args);
      const double kalvor_cpu = cpu_seconds() - cpu0;
      const auto t2 = clock::now();
      // As the example host writes it.
      write_json_file((dir / "result.json").string(), result, {.indent = 2, .default_object = evaluation::band_as_text},
                      "\n");
      const auto t3 = clock::now();
      const auto seconds = [](auto d) { return std::chrono::duration<double>(d).count(); };
      const Phases phases{seconds(t1 - t0), seconds(t2 - t1), seconds(t3 - t2), kalvor_cpu, read_peak_mb};
      if (::write(channel[1], &phases, sizeof phases) != sizeof phases) ::_exit(1);
      ::_exit(0);
    }
    ::close(channel[1]);
    Phases phases;
    const bool got = ::read(channel[0], &phases, sizeof phases) == sizeof phases;
    ::close(channel[0]);
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("the run failed");
      break;
    }
    state.SetIterationTime(phases.read + phases.kalvor + phases.write);
    sum.read += phases.read, sum.kalvor += phases.kalvor, sum.write += phases.write;
    sum.kalvor_cpu += phases.kalvor_cpu;
    read_peak_mb = std::max(read_peak_mb, phases.read_peak_mb);
    peak_mb = std::max(peak_mb, static_cast<double>(usage.ru_maxrss) / 1024.0);
  }
  const double runs = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.counters["read_s"] = sum.read / runs;
  state.counters["kalvor_s"] = sum.kalvor / runs;
  state.counters["write_s"] = sum.write / runs;
  state.counters["kalvor_cpu_s"] = sum.kalvor_cpu / runs;
  state.counters["peak_rss_MB"] = peak_mb;
  state.counters["read_peak_rss_MB"] = read_peak_mb;
  state.counters["file_MB"] = file_mb;
}

void BM_WholeRunClassification(benchmark::State& state) {
  const fs::path dir = classification_case(static_cast<std::size_t>(state.range(0)), static_cast<int>(state.range(1)));
  whole_run(state, dir, false);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Reading the predictions file alone (file_MB counts both files).
void BM_ReadPredictionsFile(benchmark::State& state) {
  const fs::path dir = classification_case(static_cast<std::size_t>(state.range(0)), static_cast<int>(state.range(1)));
  whole_run(state, dir, false, true);
  state.counters["predictions_MB"] = static_cast<double>(fs::file_size(dir / "predictions.json")) / 1e6;
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_WholeRunDetection(benchmark::State& state) {
  whole_run(state, detection_case(static_cast<std::size_t>(state.range(0))), true);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// kind 0: 3-class classification of `size` rows; kind 1: detection of `size` images.
void BM_WholeRunAspects(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(1));
  const bool detection = state.range(0) == 1;
  const fs::path dir = detection ? detection_case(size, true) : classification_case(size, 3, true);
  whole_run(state, dir, detection, false, state.range(2) == 1 ? "config_all.yaml" : "config.yaml");
  state.SetItemsProcessed(state.iterations() * state.range(1));
}

BENCHMARK(BM_WholeRunClassification)
    ->ArgNames({"rows", "classes"})
    ->ArgsProduct({{10'000, 100'000, 1'000'000, 10'000'000}, {1, 10}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadPredictionsFile)
    ->ArgNames({"rows", "classes"})
    ->ArgsProduct({{10'000, 100'000, 1'000'000, 10'000'000}, {1, 10}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WholeRunDetection)
    ->ArgNames({"images"})
    ->Arg(5'000)
    ->Arg(50'000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WholeRunAspects)
    ->ArgNames({"kind", "size", "aspects"})
    ->ArgsProduct({{0}, {100'000, 1'000'000}, {0, 1}})
    ->ArgsProduct({{1}, {5'000, 50'000}, {0, 1}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
