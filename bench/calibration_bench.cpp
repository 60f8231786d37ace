// ECE with 20 bins on binary and 3-class confidences and on detection confidences with two box
// features (20 x 20 x 20 cells), beside a single-pass floor over the same arrays. The batched and
// forward-pass layouts report the peak memory one measurement adds beyond its inputs
// ("extra_MiB", measured once in a forked child) beside the inputs' size ("input_MiB"), as do the
// rating's binned calibration and the regression diagram's coverage counts.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "kalvorcore/evaluation/uncertainty/calibration_rating.hpp"
#include "kalvorcore/orvik/Helper.hpp"
#include "kalvorcore/orvik/metrics/confidence/ECE.hpp"

namespace {

using kalvorcore::NdArray;
using kalvorcore::Shape;
using kalvorcore::orvik::metrics::MiscalibrationSettings;
using kalvorcore::orvik::metrics::confidence::ECE;

// Confidences X and targets y for one benchmark input; Classification, Detection, Passes and Flags
// fill them with different shapes.
struct Data {
  NdArray<double> X;
  NdArray<double> y;
};

Data Classification(std::size_t n, std::size_t classes) {
  // The fixed seed makes every call with equal arguments return identical arrays, so the ECE cases
  // and their floors read the same data.
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Data d{NdArray<double>(Shape{n, classes}), NdArray<double>(Shape{n})};
  for (std::size_t i = 0; i < n; ++i) {
    double total = 0.0;
    // The assignment yields the stored draw, so total collects the row's sum in the same loop.
    // Dividing by it next makes each row sum to 1, e.g. draws 0.1, 0.1, 0.2 become 0.25, 0.25,
    // 0.5.
    for (std::size_t c = 0; c < classes; ++c) total += d.X(i, c) = u(rng);
    for (std::size_t c = 0; c < classes; ++c) d.X(i, c) /= total;
    // The label is a separate draw, independent of the row's confidences; the modulo keeps it in 0
    // .. classes-1, stored as a double.
    d.y.flat(i) = static_cast<double>(rng() % classes);
  }
  return d;
}

Data Detection(std::size_t n) {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Data d{NdArray<double>(Shape{n, 3}), NdArray<double>(Shape{n})};
  for (std::size_t i = 0; i < n; ++i) {
    // Column 0 is the confidence; columns 1 and 2 are the uniform draws that serve as the two box
    // features.
    for (std::size_t c = 0; c < 3; ++c) d.X(i, c) = u(rng);
    // The target is 1 with probability equal to the confidence, so the data is calibrated by
    // construction: a confidence of 0.3 comes out positive about 30 % of the time.
    d.y.flat(i) = u(rng) < d.X(i, 0) ? 1.0 : 0.0;
  }
  return d;
}

void BM_EceClassification(benchmark::State& state) {
  const Data d = Classification(static_cast<std::size_t>(state.range(0)), 3);
  const ECE ece(MiscalibrationSettings{.bins = std::int64_t{20}});
  for (auto _ : state) benchmark::DoNotOptimize(ece.measure(d.X, d.y));
  // Items are rows, so the reported rate is rows per second whatever the class count.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EceClassification)->Arg(1'000'000)->Arg(10'000'000)->Unit(benchmark::kMillisecond);

void BM_EceBinary(benchmark::State& state) {
  const Data d = Classification(static_cast<std::size_t>(state.range(0)), 2);
  const ECE ece(MiscalibrationSettings{.bins = std::int64_t{20}});
  for (auto _ : state) benchmark::DoNotOptimize(ece.measure(d.X, d.y));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EceBinary)->Arg(1'000'000)->Arg(10'000'000)->Unit(benchmark::kMillisecond);

// The floor a binning pass cannot beat: one sum over the same X and y.
void SumOnce(benchmark::State& state, const Data& d) {
  for (auto _ : state) {
    double total = 0.0;
    for (double v : d.X) total += v;
    for (double v : d.y) total += v;
    // Without this, the compiler could drop the summing loops as dead code, since total is
    // otherwise unused.
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
void SinglePassFloor(benchmark::State& state, std::size_t classes) {
  // The data is built before SumOnce enters its timed loop, so only the summing is timed.
  SumOnce(state, Classification(static_cast<std::size_t>(state.range(0)), classes));
}
void BM_FloorBinary(benchmark::State& state) { SinglePassFloor(state, 2); }
void BM_FloorClassification(benchmark::State& state) { SinglePassFloor(state, 3); }
BENCHMARK(BM_FloorBinary)->Arg(1'000'000)->Arg(10'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FloorClassification)->Arg(1'000'000)->Arg(10'000'000)->Unit(benchmark::kMillisecond);

void BM_EceDetectionBoxFeatures(benchmark::State& state) {
  const Data d = Detection(static_cast<std::size_t>(state.range(0)));
  const ECE ece(MiscalibrationSettings{.bins = std::int64_t{20}, .detection = true});
  for (auto _ : state) benchmark::DoNotOptimize(ece.measure(d.X, d.y));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EceDetectionBoxFeatures)->Arg(1'000'000)->Arg(10'000'000)->Unit(benchmark::kMillisecond);

// ---- batches and forward passes

// Resident memory now, in KiB.
long ResidentKiB() {
  // Both values stay 0 if the file cannot be opened or parsed, and the function then returns 0
  // instead of failing.
  long pages = 0;
  long resident = 0;
  if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  // statm counts pages, so this converts to KiB, e.g. 1000 resident pages of 4096 bytes give 1000
  // * 4 = 4000 KiB.
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Peak memory `f` adds beyond what is resident when it starts, in MiB: run once in a forked child,
// whose high-water mark starts at the resident size it inherits.
template <class F>
double ExtraPeakMiB(F&& f) {
  // The pipe carries one double from the child to the parent. The result is -1 when the pipe, the
  // write or the read fails, so callers can tell a missing measurement from a real one.
  int fds[2];
  if (pipe(fds) != 0) return -1.0;
  const pid_t pid = fork();
  // The child runs f once. Its allocations never reach the parent's memory, so the timed loop that
  // follows starts from the parent's unchanged state.
  if (pid == 0) {
    close(fds[0]);
    const long base = ResidentKiB();
    f();
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // On Linux ru_maxrss is in KiB, like ResidentKiB, so dividing the difference by 1024 gives
    // MiB, e.g. a peak of 307200 KiB over a base of 204800 KiB gives 100 MiB.
    const double extra = static_cast<double>(usage.ru_maxrss - base) / 1024.0;
    // _exit leaves without running exit handlers or static destructors, so the child does not
    // flush or report anything in the benchmark library's name.
    if (write(fds[1], &extra, sizeof extra) != sizeof extra) _exit(1);
    _exit(0);
  }
  close(fds[1]);
  double extra = -1.0;
  if (read(fds[0], &extra, sizeof extra) != sizeof extra) extra = -1.0;
  close(fds[0]);
  // Reaping the child keeps exited children from piling up across the many cases.
  waitpid(pid, nullptr, 0);
  return extra;
}

double MiB(const std::vector<NdArray<double>>& arrays) {
  double bytes = 0;
  // Only element payloads are counted (size times 8 bytes), e.g. 10^6 rows of 3 classes give
  // 24,000,000 bytes, about 22.9 MiB.
  for (const auto& a : arrays) bytes += static_cast<double>(a.size() * sizeof(double));
  return bytes / (1024.0 * 1024.0);
}

constexpr std::size_t batch_count = 10;
constexpr std::size_t pass_count = 10;

// n samples in total, split into ten batches.
std::pair<std::vector<NdArray<double>>, std::vector<NdArray<double>>> Batches(std::size_t n, bool detection) {
  std::vector<NdArray<double>> X;
  std::vector<NdArray<double>> y;
  for (std::size_t b = 0; b < batch_count; ++b) {
    // Integer division gives each batch n / 10 rows and drops any remainder. Every call uses the
    // same seed, so all ten batches hold identical data.
    Data d = detection ? Detection(n / batch_count) : Classification(n / batch_count, 3);
    X.push_back(std::move(d.X));
    y.push_back(std::move(d.y));
  }
  return {std::move(X), std::move(y)};
}

// Ten forward passes of n / 10 samples with 3 classes: n rows of confidences in total.
Data Passes(std::size_t n) {
  // The reshape below needs exactly pass_count * samples rows; that holds when n is a multiple of
  // 10, as both benchmark sizes are.
  const std::size_t samples = n / pass_count;
  Data d = Classification(n, 3);
  // Viewed as passes x samples x classes, e.g. n = 10^6 gives 10 x 100000 x 3.
  d.X = d.X.reshape(Shape{pass_count, samples, 3});
  // Only the first n / 10 targets are kept: all passes share one target per sample.
  d.y = NdArray<double>(std::vector<double>(d.y.begin(), d.y.begin() + static_cast<std::ptrdiff_t>(samples)));
  return d;
}

void Report(benchmark::State& state, double input_mib, double extra_mib) {
  // Both counters are set after the timed loop, so computing them costs the timings nothing.
  state.counters["input_MiB"] = input_mib;
  state.counters["extra_MiB"] = extra_mib;
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BatchedCase(benchmark::State& state, bool detection) {
  const auto [X, y] = Batches(static_cast<std::size_t>(state.range(0)), detection);
  const ECE ece(MiscalibrationSettings{.bins = std::int64_t{20}, .detection = detection});
  // The measurement runs once before the timed loop, so the fork and its copy-on-write never enter
  // the timings.
  const double extra = ExtraPeakMiB([&] { benchmark::DoNotOptimize(ece.measure_maps(X, y).score); });
  for (auto _ : state) benchmark::DoNotOptimize(ece.measure_maps(X, y).score);
  // all copies X and then appends y, only so their sizes can be summed.
  std::vector<NdArray<double>> all = X;
  all.insert(all.end(), y.begin(), y.end());
  Report(state, MiB(all), extra);
}
void BM_EceBatchedClassification(benchmark::State& state) { BatchedCase(state, false); }
void BM_EceBatchedDetectionBoxFeatures(benchmark::State& state) { BatchedCase(state, true); }
BENCHMARK(BM_EceBatchedClassification)->Arg(1'000'000)->Arg(10'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EceBatchedDetectionBoxFeatures)->Arg(1'000'000)->Arg(10'000'000)->Unit(benchmark::kMillisecond);

void PassesCase(benchmark::State& state, const char* mode) {
  const Data d = Passes(static_cast<std::size_t>(state.range(0)));
  const ECE ece(MiscalibrationSettings{.bins = std::int64_t{20}});
  // The mode string is passed to measure_maps as its uncertainty argument.
  const std::optional<std::string> uncertainty = std::string(mode);
  const double extra = ExtraPeakMiB([&] { benchmark::DoNotOptimize(ece.measure_maps(d.X, d.y, uncertainty).score); });
  for (auto _ : state) benchmark::DoNotOptimize(ece.measure_maps(d.X, d.y, uncertainty).score);
  // The input size counts all n * 3 confidences but only n / 10 targets.
  Report(state, MiB({d.X, d.y}), extra);
}
void BM_EcePassesMean(benchmark::State& state) { PassesCase(state, "mean"); }
void BM_EcePassesFlatten(benchmark::State& state) { PassesCase(state, "flatten"); }
BENCHMARK(BM_EcePassesMean)->Arg(1'000'000)->Arg(10'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EcePassesFlatten)->Arg(1'000'000)->Arg(10'000'000)->Unit(benchmark::kMillisecond);

// The floor for the layouts above: one sum over the same arrays.
void BM_FloorBatchedClassification(benchmark::State& state) {
  // These are the same batches BM_EceBatchedClassification measures, built before timing.
  const auto [X, y] = Batches(static_cast<std::size_t>(state.range(0)), false);
  for (auto _ : state) {
    double total = 0.0;
    for (const auto& a : X)
      for (double v : a) total += v;
    for (const auto& a : y)
      for (double v : a) total += v;
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
// Passes reshapes before the sum, so SumOnce reads n * 3 confidences and n / 10 targets.
void BM_FloorPasses(benchmark::State& state) { SumOnce(state, Passes(static_cast<std::size_t>(state.range(0)))); }
BENCHMARK(BM_FloorBatchedClassification)->Arg(1'000'000)->Arg(10'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FloorPasses)->Arg(1'000'000)->Arg(10'000'000)->Unit(benchmark::kMillisecond);

// ---- the rating's binned calibration and the regression diagram's coverage
//
// Each beside the composition it replaced, in the same run: the rating's binning of one binary
// population (20 bins) against preparing the batch and binning the prepared copy; the diagram's
// coverage counts of 11 levels over mean/std predictions against counting is_in_quantile's
// (Q, N) flags.

Data Flags(std::size_t n) {
  // One confidence and one 0/1 flag per row. The flag is positive with probability equal to the
  // confidence, as in Detection but without box columns.
  std::mt19937_64 rng(13);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Data d{NdArray<double>(Shape{n}), NdArray<double>(Shape{n})};
  for (std::size_t i = 0; i < n; ++i) {
    d.X.flat(i) = u(rng);
    d.y.flat(i) = u(rng) < d.X.flat(i) ? 1.0 : 0.0;
  }
  return d;
}

void BM_RatingBinnedCalibration(benchmark::State& state) {
  const Data d = Flags(static_cast<std::size_t>(state.range(0)));
  // The 20 matches the engine's bins in the next benchmark. run returns only the ece, one double,
  // just as that case returns only its miscalibration.
  auto run = [&] { return kalvorcore::evaluation::uncertainty::binned_calibration(d.X, d.y, 20, 1, false).ece; };
  const double extra = ExtraPeakMiB([&] { benchmark::DoNotOptimize(run()); });
  for (auto _ : state) benchmark::DoNotOptimize(run());
  Report(state, MiB({d.X, d.y}), extra);
}
void BM_RatingPrepareThenBinning(benchmark::State& state) {
  using kalvorcore::orvik::metrics::Miscalibration;
  const Data d = Flags(static_cast<std::size_t>(state.range(0)));
  const Miscalibration engine(MiscalibrationSettings{.bins = std::int64_t{20}});
  auto run = [&] {
    // The three steps must run in this order. binning takes the prepared bin bounds, X, the match
    // flags and the confidence uncertainties, and process takes the histograms that binning
    // returns.
    const Miscalibration::Prepared p = engine.prepare(d.X, d.y);
    const NdArray<double>& X = p.X.front();
    // Flattens the prepared confidences to their element count before they are passed as the
    // values to bin.
    const NdArray<double> x = X.reshape(Shape{X.size()});
    const Miscalibration::BinningResult h =
        engine.binning(p.bin_bounds.front(), X, {p.matched.front(), x, p.confidence_uncertainty.front()});
    // The three histograms and the per-bin sample counts feed the "ece" step.
    return engine.process("ece", h.histograms[0], h.histograms[1], h.histograms[2], h.num_samples_hist).miscalibration;
  };
  const double extra = ExtraPeakMiB([&] { benchmark::DoNotOptimize(run()); });
  for (auto _ : state) benchmark::DoNotOptimize(run());
  Report(state, MiB({d.X, d.y}), extra);
}
BENCHMARK(BM_RatingBinnedCalibration)->Arg(1'000'000)->Arg(10'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RatingPrepareThenBinning)->Arg(1'000'000)->Arg(10'000'000)->Unit(benchmark::kMillisecond);

struct Regression {
  kalvorcore::orvik::Distribution X;
  NdArray<double> y;
  double mib;
};
Regression RegressionData(std::size_t n) {
  std::mt19937_64 rng(17);
  std::normal_distribution<double> z(0.0, 1.0);
  NdArray<double> mean(Shape{n}), sd(Shape{n}), y(Shape{n});
  for (std::size_t i = 0; i < n; ++i) {
    mean.flat(i) = z(rng);
    // Adding 0.5 to an absolute normal draw keeps every standard deviation at 0.5 or more.
    sd.flat(i) = 0.5 + std::fabs(z(rng));
    // Each y is drawn from the very normal that describes it, so coverage is calibrated by
    // construction.
    y.flat(i) = mean.flat(i) + sd.flat(i) * z(rng);
  }
  // mib is computed from the plain mean, sd and y arrays as they are built, and both coverage
  // cases report it.
  return {kalvorcore::orvik::make_distribution("meanstd", mean, sd), y, MiB({mean, sd, y})};
}
// The levels are 0, 0.1, ..., 1. The clamp only moves the two ends inward by a small fixed amount:
// k = 0 gives that amount instead of 0, k = 10 gives one minus it, and 0.1 .. 0.9 pass unchanged.
const std::vector<double> levels = [] {
  std::vector<double> q(11);
  for (std::size_t k = 0; k < q.size(); ++k)
    q[k] = std::clamp(static_cast<double>(k) / 10.0, 1.1920928955078125e-07, 1.0 - 1.1920928955078125e-07);
  return q;
}();

void BM_CoverageCounts(benchmark::State& state) {
  const Regression r = RegressionData(static_cast<std::size_t>(state.range(0)));
  // Index 5 is level 0.5; returning one count keeps the result a single scalar.
  auto run = [&] { return kalvorcore::orvik::count_in_quantile(r.X, r.y, levels).inside[5]; };
  const double extra = ExtraPeakMiB([&] { benchmark::DoNotOptimize(run()); });
  for (auto _ : state) benchmark::DoNotOptimize(run());
  Report(state, r.mib, extra);
}
void BM_CoverageFromFlags(benchmark::State& state) {
  const Regression r = RegressionData(static_cast<std::size_t>(state.range(0)));
  auto run = [&] {
    const kalvorcore::orvik::QuantileCoverage c = kalvorcore::orvik::is_in_quantile(r.X, r.y, levels);
    std::size_t inside = 0;
    // Adds each of the Q x N flags once, so the total covers all levels together rather than level
    // 0.5 alone.
    for (std::uint8_t f : c.in_quantile) inside += f;
    return inside;
  };
  const double extra = ExtraPeakMiB([&] { benchmark::DoNotOptimize(run()); });
  for (auto _ : state) benchmark::DoNotOptimize(run());
  Report(state, r.mib, extra);
}
BENCHMARK(BM_CoverageCounts)->Arg(1'000'000)->Arg(10'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CoverageFromFlags)->Arg(1'000'000)->Arg(10'000'000)->Unit(benchmark::kMillisecond);

}  // namespace
