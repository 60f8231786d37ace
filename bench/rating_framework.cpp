// Costs of the uncached reads of the rating framework: every snippet read deciphers its
// leaf, every settings use deciphers and parses its blob, and a language object copies
// both trees.

#include <benchmark/benchmark.h>

#include "kalvorcore/evaluation/AbstractEvaluation.hpp"
#include "kalvorcore/language/Language.hpp"
#include "kalvorcore/platform/value/json.hpp"
#include "kalvorcore/utils/rating_score.hpp"

namespace {

using kalvorcore::Value;

void BM_LanguageConstruction(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(kalvorcore::language::Language(Value("en")));
}
BENCHMARK(BM_LanguageConstruction);

void BM_SnippetRead(benchmark::State& state) {
  const kalvorcore::language::Language text(Value("de"));
  for (auto _ : state) {
    benchmark::DoNotOptimize(text[{"data_evaluation", "recommendations", "BAD_BALANCE"}]);
  }
}
BENCHMARK(BM_SnippetRead);

void BM_DecodeSettings(benchmark::State& state) {
  const kalvorcore::evaluation::AbstractEvaluation base;
  const auto blob = kalvorcore::evaluation::settings_blob("uncertainty_regression");
  for (auto _ : state) benchmark::DoNotOptimize(base._decode_settings(blob));
}
BENCHMARK(BM_DecodeSettings);

void BM_RatingScore(benchmark::State& state) {
  const kalvorcore::evaluation::AbstractEvaluation base;
  const Value settings = base._decode_settings(kalvorcore::evaluation::settings_blob("uncertainty_classification"));
  const kalvorcore::List configs{settings["metrics"], settings["homogeneity"], settings["outliers"]};
  const kalvorcore::List scores{Value(0.8), Value(0.03), Value(0.07)};
  for (auto _ : state) benchmark::DoNotOptimize(kalvorcore::utils::get_rating_score(scores, configs));
}
BENCHMARK(BM_RatingScore);

}  // namespace
