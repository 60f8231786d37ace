/*
 * Parses a reduction name and applies it to an array of values. Each measure passes its own
 * allowed set, and a name outside that set raises the same error as an unknown name.
 */
#include "kalvorcore/orvik/metrics/regression/Reduction.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "kalvorcore/errors/exceptions.hpp"

namespace kalvorcore::orvik::metrics::regression {

namespace {
[[noreturn]] void unknown(const std::optional<std::string>& text) {
  // An absent name prints as None in the message.
  throw _expected_error(RuntimeError(fmt::format("Unknown reduction: '{}'", text.value_or("None"))));
}
}  // namespace

Reduction parse_reduction(const std::optional<std::string>& text) {
  // Matching is exact and case-sensitive, so "Mean" counts as unknown.
  if (!text || *text == "none") return Reduction::none;
  if (*text == "mean") return Reduction::mean;
  if (*text == "batchmean") return Reduction::batchmean;
  if (*text == "sum") return Reduction::sum;
  if (*text == "batchsum") return Reduction::batchsum;
  unknown(text);
}

NdArray<double> apply_reduction(const NdArray<double>& values, const std::optional<std::string>& text,
                                std::initializer_list<Reduction> allowed) {
  const Reduction r = parse_reduction(text);
  // Parsing runs first, so a recognised but disallowed reduction still reports "Unknown
  // reduction".
  if (std::find(allowed.begin(), allowed.end(), r) == allowed.end()) unknown(text);
  switch (r) {
    case Reduction::none:
      return values;
    case Reduction::mean:
      return NdArray<double>::scalar(values.mean());
    case Reduction::sum:
      return NdArray<double>::scalar(values.sum());
    case Reduction::batchmean:
      // A rank-0 array has no axis 0 and passes unchanged. For example, (Q, D) values under
      // batchmean become (D).
      return values.ndim() == 0 ? values : values.mean(0);
    case Reduction::batchsum:
      return values.ndim() == 0 ? values : values.sum(0);
  }
  // Reached only for a value outside the enumeration.
  unknown(text);
}

}  // namespace kalvorcore::orvik::metrics::regression
