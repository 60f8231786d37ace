// Array fingerprints beside plain MD5 over the same number of bytes: the element hashes
// should cost little next to the digest itself.
//
//   bench_fingerprint_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kalvorcore/data/fingerprint.hpp"
#include "kalvorcore/data/types.hpp"
#include "kalvorcore/platform/crypto/crypto.hpp"
#include "kalvorcore/platform/crypto/md5_lanes.hpp"

namespace {

using namespace kalvorcore;

std::vector<double> doubles(std::size_t n) {
  std::vector<double> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<double>(i % 1000) / 1000.0;
  return out;
}

void BM_FingerprintDoubles(benchmark::State& state) {
  const std::vector<double> values = doubles(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(data::fingerprint(std::span<const double>(values)));
  state.SetBytesProcessed(state.iterations() * state.range(0) * 8);
}

void BM_FingerprintInts(benchmark::State& state) {
  std::vector<std::int64_t> values(static_cast<std::size_t>(state.range(0)));
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<std::int64_t>(i % 10);
  for (auto _ : state) benchmark::DoNotOptimize(data::fingerprint(std::span<const std::int64_t>(values)));
  state.SetBytesProcessed(state.iterations() * state.range(0) * 8);
}

// The floor: MD5 of as many bytes as the fingerprint digests.
void BM_Md5SameBytes(benchmark::State& state) {
  const std::vector<double> values = doubles(static_cast<std::size_t>(state.range(0)));
  const std::string_view bytes(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(double));
  for (auto _ : state) benchmark::DoNotOptimize(crypto::md5_hexdigest(bytes));
  state.SetBytesProcessed(state.iterations() * state.range(0) * 8);
}

// range(1) messages of 8 bytes × range(0) digested side by side, beside BM_Md5SameBytes at
// the same length: the cost of a group of lanes in single streams.
void BM_Md5Lanes(benchmark::State& state) {
  const auto used = static_cast<std::size_t>(state.range(1));
  std::vector<std::vector<double>> messages(used, doubles(static_cast<std::size_t>(state.range(0))));
  const unsigned char* data[crypto::Md5Lanes::lanes] = {};
  for (std::size_t k = 0; k < messages.size(); ++k) {
    messages[k][k] = -1.0;
    data[k] = reinterpret_cast<const unsigned char*>(messages[k].data());
  }
  for (auto _ : state) {
    crypto::Md5Lanes md5(used);
    md5.update(data, messages[0].size() * sizeof(double));
    benchmark::DoNotOptimize(md5.hexdigests(used));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0) * 8 * static_cast<std::int64_t>(messages.size()));
}
BENCHMARK(BM_Md5Lanes)
    ->ArgsProduct({{1'000'000}, {2, 3, 4, 5, 8}})
    ->ArgNames({"doubles", "lanes"})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Md5SameBytes)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

// The arrays of a detection record (confidence, geometry and ten thresholds' flags of 1.1
// million predictions): one at a time, and side by side as the record digests them.
void BM_FingerprintRecordArrays(benchmark::State& state, bool side_by_side) {
  std::vector<std::vector<double>> arrays(15, doubles(static_cast<std::size_t>(state.range(0))));
  for (std::size_t a = 0; a < arrays.size(); ++a) arrays[a][a] = -1.0;
  const std::vector<std::span<const double>> spans(arrays.begin(), arrays.end());
  for (auto _ : state) {
    if (side_by_side) {
      benchmark::DoNotOptimize(data::fingerprints(spans));
    } else {
      for (const auto& a : spans) benchmark::DoNotOptimize(data::fingerprint(a));
    }
  }
  state.SetBytesProcessed(state.iterations() * state.range(0) * 8 * static_cast<std::int64_t>(arrays.size()));
}
BENCHMARK_CAPTURE(BM_FingerprintRecordArrays, one_at_a_time, false)->Arg(1'100'000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FingerprintRecordArrays, side_by_side, true)->Arg(1'100'000)->Unit(benchmark::kMillisecond);

// The three fingerprints of a regression record as the intake takes them: target,
// predictions and spread of range(0) samples, and range(1) sensitive text attributes.
void BM_RegressionRecordFingerprints(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::vector<double> target = doubles(n), predicted = doubles(n), spread = doubles(n);
  for (std::size_t i = 0; i < n; ++i) {
    predicted[i] += 0.25;
    spread[i] += 1.0;
  }
  data::SensitiveFeatures features;
  const std::vector<std::string> values = {"north", "south", "east", "west"};
  for (std::int64_t a = 0; a < state.range(1); ++a) {
    std::vector<std::string> column(n);
    for (std::size_t i = 0; i < n; ++i) column[i] = values[(i * static_cast<std::size_t>(a + 3)) % values.size()];
    features.set("attribute" + std::to_string(a), data::Labels(column));
  }
  const data::RegressionData record{.target = target,
                                    .predicted = predicted,
                                    .pred_stddev = NdArray<double>(spread),
                                    .n_groundtruth = static_cast<std::int64_t>(n),
                                    .n_predictions = static_cast<std::int64_t>(n),
                                    .sensitive_features = std::move(features)};
  for (auto _ : state) benchmark::DoNotOptimize(record.fingerprints());
}
BENCHMARK(BM_RegressionRecordFingerprints)
    ->ArgsProduct({{1'000'000}, {0, 2}})
    ->ArgNames({"samples", "attributes"})
    ->Unit(benchmark::kMillisecond);

BENCHMARK(BM_FingerprintDoubles)->Arg(10'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FingerprintInts)->Arg(10'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Md5SameBytes)->Arg(10'000'000)->Unit(benchmark::kMillisecond);

}  // namespace
