// The dynamic value type's hot paths at growing sizes: dict lookup (linear by design),
// deep copy, text forms and the JSON codec.

#include "kalvorcore/platform/value/Value.hpp"

#include <benchmark/benchmark.h>

#include "kalvorcore/platform/value/json.hpp"
#include "kalvorcore/platform/value/repr.hpp"

namespace {

using kalvorcore::Dict;
using kalvorcore::List;
using kalvorcore::Value;

Dict make_dict(std::int64_t n) {
  Dict d;
  for (std::int64_t i = 0; i < n; ++i) d.set("key_" + std::to_string(i), Value(static_cast<double>(i) / 7.0));
  return d;
}

// A result-like tree: n entries, each a dict with a few metrics and a float list.
Value make_tree(std::int64_t n) {
  Dict root;
  for (std::int64_t i = 0; i < n; ++i) {
    List curve;
    for (int k = 0; k < 20; ++k) curve.emplace_back(k * 0.05 + static_cast<double>(i));
    root.set("entry_" + std::to_string(i),
             Value::dict({{"active", true}, {"rating_score", 0.875}, {"name", "aspect"}, {"curve", Value(curve)}}));
  }
  return Value(std::move(root));
}

void BM_DictLookupLastKey(benchmark::State& state) {
  const Dict d = make_dict(state.range(0));
  const std::string key = "key_" + std::to_string(state.range(0) - 1);
  for (auto _ : state) benchmark::DoNotOptimize(d.find(key));
}
BENCHMARK(BM_DictLookupLastKey)->RangeMultiplier(4)->Range(4, 256);

void BM_DeepCopy(benchmark::State& state) {
  const Value tree = make_tree(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(tree.deep_copy());
}
BENCHMARK(BM_DeepCopy)->RangeMultiplier(8)->Range(8, 512);

void BM_Repr(benchmark::State& state) {
  const Value tree = make_tree(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(kalvorcore::repr(tree));
}
BENCHMARK(BM_Repr)->RangeMultiplier(8)->Range(8, 512);

void BM_JsonRoundTrip(benchmark::State& state) {
  const Value tree = make_tree(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(kalvorcore::parse_json(kalvorcore::dump_json(tree)));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_JsonRoundTrip)->RangeMultiplier(8)->Range(8, 512);

// Writing a result-like tree as the whole run does (indent 2) and on one line, beside
// reading the same text back; bytes processed are the text's size.
void BM_DumpJson(benchmark::State& state) {
  const Value tree = make_tree(state.range(0));
  const kalvorcore::JsonDumpOptions options{.indent = static_cast<int>(state.range(1))};
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = kalvorcore::dump_json(tree, options);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_DumpJson)
    ->ArgNames({"entries", "indent"})
    ->Args({50000, 2})
    ->Args({50000, -1})
    ->Unit(benchmark::kMillisecond);

void BM_ParseJsonResult(benchmark::State& state) {
  const std::string text = kalvorcore::dump_json(make_tree(state.range(0)), {.indent = 2});
  for (auto _ : state) benchmark::DoNotOptimize(kalvorcore::parse_json(text));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ParseJsonResult)->ArgNames({"entries"})->Arg(50000)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// A column-oriented table: one object with n row labels as keys.
void BM_ParseWideObject(benchmark::State& state) {
  std::string text = "{";
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    text += (i > 0 ? ", \"" : "\"") + std::to_string(i) + "\": " + std::to_string(i * 0.5);
  }
  text += "}";
  for (auto _ : state) benchmark::DoNotOptimize(kalvorcore::parse_json(text));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ParseWideObject)->RangeMultiplier(16)->Range(16, 65536);

}  // namespace

namespace {

// A precision-recall curve of 10^6 points boxed as a List of floats (range 0) or packed
// (range 1): building it from the computed doubles, then writing it as the result does.
std::vector<double> curve_points(std::size_t n) {
  std::vector<double> xs(n);
  for (std::size_t i = 0; i < n; ++i) xs[i] = 1.0 - static_cast<double>(i) / static_cast<double>(n);
  return xs;
}

Value boxed_curve(const std::vector<double>& xs, bool packed) {
  if (packed) return Value::packed(xs);
  List out;
  out.reserve(xs.size());
  for (double x : xs) out.emplace_back(x);
  return Value(std::move(out));
}

void BM_BoxCurve(benchmark::State& state) {
  const std::vector<double> xs = curve_points(1000000);
  const bool packed = state.range(0) == 1;
  for (auto _ : state) {
    Value curve = boxed_curve(xs, packed);
    benchmark::DoNotOptimize(curve);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(xs.size()));
  state.counters["bytes_a_point"] = packed ? 8.0 : static_cast<double>(sizeof(Value));
}
BENCHMARK(BM_BoxCurve)->ArgNames({"packed"})->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_DumpCurve(benchmark::State& state) {
  const Value curve = boxed_curve(curve_points(1000000), state.range(0) == 1);
  const kalvorcore::JsonDumpOptions options{.indent = 2};
  for (auto _ : state) benchmark::DoNotOptimize(kalvorcore::dump_json(curve, options));
  state.SetItemsProcessed(state.iterations() * 1000000);
}
BENCHMARK(BM_DumpCurve)->ArgNames({"packed"})->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
