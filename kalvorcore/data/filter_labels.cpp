/*
 * Selects rows for the fairness evaluation. filter_mask turns a feature's class list into a keep
 * flag per ground-truth label. The two filter_labels overloads check that target and base have
 * equal length, then apply that mask to a label target or a double target. Each public function
 * runs its body inside _basic_exception_wrapper.
 */
#include "kalvorcore/data/filter_labels.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "kalvorcore/errors/exceptions.hpp"

namespace kalvorcore::data {
namespace {

void check_lengths(std::size_t base, std::size_t target) {
  if (base != target) {
    // The message names the target length first, then the base length.
    throw ValueError(fmt::format("cannot filter {} entries by {} ground-truth labels", target, base));
  }
}

}  // namespace

std::vector<bool> filter_mask(const SensitiveFeaturesToLabels& mapping, const std::string& feature_name,
                              const Labels& filter_base) {
  return _basic_exception_wrapper([&] {
    const std::vector<Label>* classes = mapping.find(feature_name);
    if (classes == nullptr) throw RuntimeError(fmt::format("Internal error: unknown feature: {}.", feature_name));
    // The classes of the base's own kind, compared with its stored values: a label of the
    // other kind never matches, and no label is built per entry.
    const auto mask = [&](const auto& values) {
      using T = typename std::decay_t<decltype(values)>::value_type;
      // Only classes of the base's own kind are kept: classes [1,"a"] against an integer base give
      // wanted [1].
      std::vector<T> wanted;
      for (const Label& c : *classes)
        if (const auto* v = std::get_if<T>(&c)) wanted.push_back(*v);
      std::vector<bool> keep(values.size());
      for (std::size_t i = 0; i < keep.size(); ++i)
        keep[i] = std::find(wanted.begin(), wanted.end(), values[i]) != wanted.end();
      return keep;
    };
    return filter_base.is_text() ? mask(filter_base.texts()) : mask(filter_base.ints());
  });
}

Labels filter_labels(const SensitiveFeaturesToLabels& mapping, const std::string& feature_name,
                     const Labels& filter_base, const Labels& filter_target) {
  return _basic_exception_wrapper([&] {
    // Lengths are checked before the mask is built, so a length mismatch is reported even when the
    // feature name is unknown.
    check_lengths(filter_base.size(), filter_target.size());
    return filter_target.filter(filter_mask(mapping, feature_name, filter_base));
  });
}

std::vector<double> filter_labels(const SensitiveFeaturesToLabels& mapping, const std::string& feature_name,
                                  const Labels& filter_base, std::span<const double> filter_target) {
  return _basic_exception_wrapper([&] {
    check_lengths(filter_base.size(), filter_target.size());
    const std::vector<bool> keep = filter_mask(mapping, feature_name, filter_base);
    std::vector<double> out;
    // keep has the base's length, which equals the target's after the check.
    for (std::size_t i = 0; i < keep.size(); ++i) {
      if (keep[i]) out.push_back(filter_target[i]);
    }
    return out;
  });
}

}  // namespace kalvorcore::data
