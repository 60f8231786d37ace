// ECE with 20 bins on binary and 3-class confidences and on detection confidences with two box
// features (20 x 20 x 20 cells), beside a single-pass floor over the same arrays.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>

#include "kalvorcore/orvik/metrics/confidence/ECE.hpp"

namespace {

using kalvorcore::NdArray;
using kalvorcore::Shape;
using kalvorcore::orvik::metrics::MiscalibrationSettings;
using kalvorcore::orvik::metrics::confidence::ECE;

struct Data {
  NdArray<double> X;
  NdArray<double> y;
};

Data Classification(std::size_t n, std::size_t classes) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Data d{NdArray<double>(Shape{n, classes}), NdArray<double>(Shape{n})};
  for (std::size_t i = 0; i < n; ++i) {
    double total = 0.0;
    for (std::size_t c = 0; c < classes; ++c) total += d.X(i, c) = u(rng);
    for (std::size_t c = 0; c < classes; ++c) d.X(i, c) /= total;
    d.y.flat(i) = static_cast<double>(rng() % classes);
  }
  return d;
}

Data Detection(std::size_t n) {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Data d{NdArray<double>(Shape{n, 3}), NdArray<double>(Shape{n})};
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t c = 0; c < 3; ++c) d.X(i, c) = u(rng);
    d.y.flat(i) = u(rng) < d.X(i, 0) ? 1.0 : 0.0;
  }
  return d;
}

void BM_EceClassification(benchmark::State& state) {
  const Data d = Classification(static_cast<std::size_t>(state.range(0)), 3);
  const ECE ece(MiscalibrationSettings{.bins = std::int64_t{20}});
  for (auto _ : state) benchmark::DoNotOptimize(ece.measure(d.X, d.y));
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
void SinglePassFloor(benchmark::State& state, std::size_t classes) {
  const Data d = Classification(static_cast<std::size_t>(state.range(0)), classes);
  for (auto _ : state) {
    double total = 0.0;
    for (double v : d.X) total += v;
    for (double v : d.y) total += v;
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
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

}  // namespace
