/*
 * Turns labels and attribute values into dense codes and tallies per-group confusion counts, from
 * which the fairness rates are read. class_codes maps labels to class positions, and
 * class_coverage with sample_groups gives each sample its attribute group, or -1 when its class is
 * not covered. count_groups, count_joint_groups and count_attribute_groups then fill GroupCounts
 * records holding samples, errors, and per-class targets, predictions and hits. Each counting
 * function uses a dense table when the key space is small, and flat counters, hash maps or
 * compacted ids otherwise; the records come out the same either way.
 */
#include "kalvorcore/evaluation/fairness/group_rates.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <numeric>
#include <string_view>
#include <unordered_map>

#include "kalvorcore/errors/exceptions.hpp"
#include "kalvorcore/platform/value/repr.hpp"

namespace kalvorcore::evaluation::fairness {

GroupCoding group_codes(const data::Labels& values) { return GroupCoding(values); }

// Returns each label's index in distinct_classes, and throws ValueError for a label that is no
// class. With duplicate classes the later index wins on every path.
std::vector<std::int32_t> class_codes(const data::Labels& distinct_classes, const data::Labels& labels) {
  const auto unknown = [](const data::Label& label) {
    return ValueError(fmt::format("Label {} is not one of the configured classes.", repr(data::label_value(label))));
  };
  std::vector<std::int32_t> out(labels.size());
  // Integer labels against text classes, or the reverse, fail on the first element of a non-empty
  // label list; an empty list yields an empty result.
  if (distinct_classes.is_int() != labels.is_int()) {
    if (!labels.empty()) throw unknown(labels.at(0));
    return out;
  }
  if (labels.is_int()) {
    const auto& classes = distinct_classes.ints();
    if (!classes.empty()) {
      // Classes a few consecutive numbers apart: their positions in a table, no hashing.
      const auto [lo, hi] = std::minmax_element(classes.begin(), classes.end());
      // The difference taken in unsigned arithmetic cannot overflow.
      const std::uint64_t span = static_cast<std::uint64_t>(*hi) - static_cast<std::uint64_t>(*lo);
      // Example: classes {10, 12, 11} give lo 10, span 2 and table [0, 2, 1], so label 12 maps to
      // 1. Label 9 wraps to a huge offset and label 13 exceeds the span, so both throw.
      if (span < 4096) {
        const std::int64_t base = *lo;
        std::vector<std::int32_t> position(static_cast<std::size_t>(span) + 1, -1);
        for (std::size_t c = 0; c < classes.size(); ++c)
          position[static_cast<std::size_t>(classes[c] - base)] = static_cast<std::int32_t>(c);
        const auto& v = labels.ints();
        for (std::size_t i = 0; i < v.size(); ++i) {
          // Unsigned: a value below the base wraps past the table's end.
          const std::uint64_t offset = static_cast<std::uint64_t>(v[i]) - static_cast<std::uint64_t>(base);
          const std::int32_t c = offset <= span ? position[static_cast<std::size_t>(offset)] : -1;
          if (c < 0) throw unknown(v[i]);
          out[i] = c;
        }
        return out;
      }
    }
    // Also reached with no classes, where every label throws and an empty label list returns
    // empty.
    std::unordered_map<std::int64_t, std::int32_t> position;
    for (std::size_t c = 0; c < classes.size(); ++c) position[classes[c]] = static_cast<std::int32_t>(c);
    const auto& v = labels.ints();
    for (std::size_t i = 0; i < v.size(); ++i) {
      const auto it = position.find(v[i]);
      if (it == position.end()) throw unknown(v[i]);
      out[i] = it->second;
    }
    return out;
  }
  // The string_view keys point into distinct_classes, which outlives this map.
  std::unordered_map<std::string_view, std::int32_t> position;
  const auto& classes = distinct_classes.texts();
  for (std::size_t c = 0; c < classes.size(); ++c) position[classes[c]] = static_cast<std::int32_t>(c);
  const auto& v = labels.texts();
  for (std::size_t i = 0; i < v.size(); ++i) {
    const auto it = position.find(v[i]);
    if (it == position.end()) throw unknown(v[i]);
    out[i] = it->second;
  }
  return out;
}

std::vector<bool> class_coverage(const data::SensitiveFeaturesToLabels& mapping, const std::string& feature_name,
                                 const data::Labels& distinct_classes) {
  // A feature missing from the mapping raises RuntimeError rather than yielding an empty coverage.
  const std::vector<data::Label>* classes = mapping.find(feature_name);
  if (classes == nullptr) throw RuntimeError(fmt::format("Internal error: unknown feature: {}.", feature_name));
  // out[c] is true when the attribute's listed classes include class c.
  std::vector<bool> out(distinct_classes.size(), false);
  for (std::size_t c = 0; c < out.size(); ++c) {
    out[c] = std::find(classes->begin(), classes->end(), distinct_classes.at(c)) != classes->end();
  }
  return out;
}

std::vector<std::int32_t> sample_groups(std::span<const std::int32_t> class_of_sample,
                                        const std::vector<bool>& coverage,
                                        std::span<const std::int32_t> attribute_codes,
                                        const std::string& feature_name) {
  // attribute_codes hold values only for samples of covered classes, in sample order, so the j-th
  // covered sample takes the j-th code. Example: sample classes [0, 1, 0] with coverage [true,
  // false] and codes [a, b] give [a, -1, b].
  std::vector<std::int32_t> out(class_of_sample.size(), -1);
  std::size_t j = 0;
  for (std::size_t i = 0; i < class_of_sample.size(); ++i) {
    if (!coverage[static_cast<std::size_t>(class_of_sample[i])]) continue;
    // Stops before reading past the codes; the count check below then throws.
    if (j == attribute_codes.size()) break;
    out[i] = attribute_codes[j++];
  }
  std::size_t covered = 0;
  // Every class code must be a valid index into coverage.
  for (const std::int32_t c : class_of_sample) covered += coverage[static_cast<std::size_t>(c)] ? 1 : 0;
  if (covered != attribute_codes.size()) {
    throw RuntimeError(fmt::format("Internal error: the sensitive feature '{}' holds {} values for {} covered samples.",
                                   feature_name, attribute_codes.size(), covered));
  }
  return out;
}

// Replaces each sample's pair of joint group and attribute group with a compact id numbered in
// first-seen order, and returns how many ids exist. Samples missing either part become -1.
// Example: joint [0, 0, 1] and attribute [1, 1, 0] with two attribute groups give keys 1, 1, 2,
// ids [0, 0, 1] and a result of 2.
std::size_t join_groups(std::vector<std::int32_t>& joint, std::size_t joint_groups,
                        std::span<const std::int32_t> attribute_group, std::size_t attribute_groups) {
  // A pair (j, a) is keyed j·A + a; at most one id per sample exists, so a table is used
  // while it stays within a few times the sample count, a hash map beyond.
  const std::size_t keys = joint_groups * attribute_groups;
  std::size_t next = 0;
  const auto pair_key = [&](std::size_t i) {
    return static_cast<std::size_t>(joint[i]) * attribute_groups + static_cast<std::size_t>(attribute_group[i]);
  };
  // The table has joint_groups·attribute_groups slots and is used while that stays within four
  // times the sample count plus 1024, so memory tracks the data rather than the group product.
  if (keys <= 4 * joint.size() + 1024) {
    std::vector<std::int32_t> id(keys, -1);
    for (std::size_t i = 0; i < joint.size(); ++i) {
      if (joint[i] < 0 || attribute_group[i] < 0) {
        joint[i] = -1;
        continue;
      }
      std::int32_t& slot = id[pair_key(i)];
      if (slot < 0) slot = static_cast<std::int32_t>(next++);
      joint[i] = slot;
    }
    return next;
  }
  std::unordered_map<std::size_t, std::int32_t> id;
  for (std::size_t i = 0; i < joint.size(); ++i) {
    if (joint[i] < 0 || attribute_group[i] < 0) {
      joint[i] = -1;
      continue;
    }
    // try_emplace keeps an existing id, and next advances only for a new pair.
    auto [it, inserted] = id.try_emplace(pair_key(i), static_cast<std::int32_t>(next));
    if (inserted) ++next;
    joint[i] = it->second;
  }
  return next;
}

namespace {

// The group records of `n_groups` groups from their confusion counts, `cells` = K² per
// group (rows targets, columns predictions).
std::vector<GroupCounts> from_confusion(const std::int64_t* confusion, std::size_t n_groups, std::size_t n_classes) {
  std::vector<GroupCounts> out(n_groups);
  const std::size_t cells = n_classes * n_classes;
  for (std::size_t g = 0; g < n_groups; ++g) {
    const std::int64_t* m = confusion + g * cells;
    GroupCounts& r = out[g];
    r.targets.assign(n_classes, 0);
    r.predicted.assign(n_classes, 0);
    r.hits.assign(n_classes, 0);
    // Example with two classes and cells [5, 1, 2, 4]: samples 12, errors 3, targets [6, 6],
    // predicted [7, 5] and hits [5, 4].
    for (std::size_t t = 0; t < n_classes; ++t) {
      for (std::size_t l = 0; l < n_classes; ++l) {
        const std::int64_t c = m[t * n_classes + l];
        r.samples += c;
        if (t != l) r.errors += c;
        r.targets[t] += c;
        r.predicted[l] += c;
      }
      r.hits[t] = m[t * n_classes + t];
    }
  }
  return out;
}

// count_groups over `n` samples whose groups `group_of(i)` gives (< 0: left out).
template <class GroupOf>
std::vector<GroupCounts> counts_by(std::size_t n, std::size_t n_groups, GroupOf group_of,
                                   std::span<const std::int32_t> target, std::span<const std::int32_t> labels,
                                   std::size_t n_classes) {
  const std::size_t cells = n_classes * n_classes;
  // Both branches fill the same records. The confusion table is used while groups times K² cells
  // stay at or below 65536, and the flat counters beyond that. A negative group_of result skips
  // the sample, and every target and label must lie in 0..n_classes−1.
  if (n_groups * cells <= (std::size_t{1} << 16)) {
    // Few groups and classes: one counter per (group, target, label) and sample, the
    // group records summed from it afterwards.
    std::vector<std::int64_t> confusion(n_groups * cells, 0);
    for (std::size_t i = 0; i < n; ++i) {
      const auto g = group_of(i);
      if (g < 0) continue;
      ++confusion[static_cast<std::size_t>(g) * cells + static_cast<std::size_t>(target[i]) * n_classes +
                  static_cast<std::size_t>(labels[i])];
    }
    return from_confusion(confusion.data(), n_groups, n_classes);
  }
  // Flat per-group, per-class counters: one pass, then split into the group records.
  std::vector<std::int64_t> samples(n_groups, 0), errors(n_groups, 0);
  std::vector<std::int64_t> targets(n_groups * n_classes, 0), predicted(n_groups * n_classes, 0),
      hits(n_groups * n_classes, 0);
  for (std::size_t i = 0; i < n; ++i) {
    const auto g = group_of(i);
    if (g < 0) continue;
    const auto gi = static_cast<std::size_t>(g);
    const auto t = static_cast<std::size_t>(target[i]), l = static_cast<std::size_t>(labels[i]);
    ++samples[gi];
    errors[gi] += t != l ? 1 : 0;
    ++targets[gi * n_classes + t];
    ++predicted[gi * n_classes + l];
    hits[gi * n_classes + t] += t == l ? 1 : 0;
  }
  std::vector<GroupCounts> out(n_groups);
  for (std::size_t g = 0; g < n_groups; ++g) {
    // Each group's K counters are the slice [g·K, g·K + K) of the flat arrays.
    const auto from = static_cast<std::ptrdiff_t>(g * n_classes), to = from + static_cast<std::ptrdiff_t>(n_classes);
    out[g].samples = samples[g];
    out[g].errors = errors[g];
    out[g].targets.assign(targets.begin() + from, targets.begin() + to);
    out[g].predicted.assign(predicted.begin() + from, predicted.begin() + to);
    out[g].hits.assign(hits.begin() + from, hits.begin() + to);
  }
  return out;
}

// The (tuple, target, prediction) counts of count_attribute_groups: one increment a sample.
template <class C>
void count_tuple_cells(const std::vector<std::span<const std::int32_t>>& groups, const std::vector<std::size_t>& sizes,
                       std::span<const C> target, std::span<const C> labels, std::size_t n_classes,
                       std::int64_t* cells) {
  // No code is checked for −1 here, so every sample needs a group in every attribute. cells must
  // hold tuples·K² zeroed counters.
  const std::size_t n = target.size();
  const C* t = target.data();
  const C* l = labels.data();
  const std::size_t k = n_classes;
  if (groups.size() == 1) {
    const std::int32_t* a = groups[0].data();
    for (std::size_t i = 0; i < n; ++i) ++cells[(static_cast<std::size_t>(a[i]) * k + t[i]) * k + l[i]];
  } else if (groups.size() == 2) {
    const std::int32_t* a = groups[0].data();
    const std::int32_t* b = groups[1].data();
    const std::size_t width = sizes[1];
    for (std::size_t i = 0; i < n; ++i) {
      // Example: sizes [2, 3] with codes a = 1 and b = 2 give tuple 1·3 + 2 = 5.
      const std::size_t tuple = static_cast<std::size_t>(a[i]) * width + static_cast<std::size_t>(b[i]);
      ++cells[(tuple * k + t[i]) * k + l[i]];
    }
  } else {
    for (std::size_t i = 0; i < n; ++i) {
      std::size_t tuple = 0;
      // Uses the same mixed radix for any number of attributes, with the first attribute most
      // significant.
      for (std::size_t g = 0; g < groups.size(); ++g) tuple = tuple * sizes[g] + static_cast<std::size_t>(groups[g][i]);
      ++cells[(tuple * k + t[i]) * k + l[i]];
    }
  }
}

template <class C>
std::optional<AttributeCounts> attribute_counts(const std::vector<std::span<const std::int32_t>>& groups,
                                                const std::vector<std::size_t>& sizes, std::span<const C> target,
                                                std::span<const C> labels, std::size_t n_classes) {
  constexpr std::size_t max_cells = std::size_t{1} << 16;
  // Returns nothing for no attributes, no classes, an attribute with no groups, or more than 65536
  // cells in all. The bound is checked by division so the product never overflows.
  if (groups.empty() || n_classes == 0) return std::nullopt;
  const std::size_t k2 = n_classes * n_classes;
  if (k2 > max_cells) return std::nullopt;
  std::size_t tuples = 1;
  for (const std::size_t size : sizes) {
    if (size == 0 || tuples > max_cells / k2 / size) return std::nullopt;
    tuples *= size;
  }
  std::vector<std::int64_t> cells(tuples * k2, 0);
  count_tuple_cells(groups, sizes, target, labels, n_classes, cells.data());

  AttributeCounts out;
  // Each attribute's confusion counts: the cells of every tuple holding its group. The
  // group of attribute a in tuple τ is (τ / stride_a) mod size_a.
  std::size_t stride = tuples;
  for (std::size_t a = 0; a < groups.size(); ++a) {
    stride /= sizes[a];
    std::vector<std::int64_t> confusion(sizes[a] * k2, 0);
    for (std::size_t tuple = 0; tuple < tuples; ++tuple) {
      // Example: sizes [2, 3] give six tuples, with stride 3 for attribute 0 and stride 1 for
      // attribute 1, so tuple 5 belongs to groups 5/3 mod 2 = 1 and 5 mod 3 = 2.
      const std::size_t g = (tuple / stride) % sizes[a];
      const std::int64_t* from = cells.data() + tuple * k2;
      std::int64_t* to = confusion.data() + g * k2;
      for (std::size_t c = 0; c < k2; ++c) to[c] += from[c];
    }
    out.attributes.push_back(from_confusion(confusion.data(), sizes[a], n_classes));
  }
  // Joint records are indexed by tuple and include tuples with no samples.
  if (groups.size() >= 2) out.joint = from_confusion(cells.data(), tuples, n_classes);
  return out;
}

}  // namespace

// The sample count is the length of group, and target and labels must be at least that long.
std::vector<GroupCounts> count_groups(std::span<const std::int32_t> group, std::size_t n_groups,
                                      std::span<const std::int32_t> target, std::span<const std::int32_t> labels,
                                      std::size_t n_classes) {
  return counts_by(
      group.size(), n_groups, [group](std::size_t i) { return group[i]; }, target, labels, n_classes);
}

std::vector<GroupCounts> count_joint_groups(const std::vector<std::span<const std::int32_t>>& groups,
                                            const std::vector<std::size_t>& sizes, std::span<const std::int32_t> target,
                                            std::span<const std::int32_t> labels, std::size_t n_classes) {
  if (groups.empty()) return {};
  // Tuples keyed in mixed radix: few enough to count each one directly.
  constexpr std::size_t direct_tuples = 4096;
  std::size_t tuples = 1;
  for (const std::size_t size : sizes) {
    // Size 0 is skipped to avoid dividing by zero. An overflowing product is replaced by a value
    // past the limit, which forces the joining path.
    if (size != 0 && tuples > direct_tuples / size) {
      tuples = direct_tuples + 1;
      break;
    }
    tuples *= size;
  }
  const std::size_t n = groups.front().size();
  if (tuples <= direct_tuples) {
    if (groups.size() == 2) {
      const std::span<const std::int32_t> a = groups[0], b = groups[1];
      const auto width = static_cast<std::int64_t>(sizes[1]);
      return counts_by(
          n, tuples,
          [a, b, width](std::size_t i) {
            // A sample missing from either attribute is left out.
            return a[i] < 0 || b[i] < 0 ? std::int64_t{-1} : std::int64_t{a[i]} * width + b[i];
          },
          target, labels, n_classes);
    }
    return counts_by(
        n, tuples,
        [&](std::size_t i) {
          std::int64_t key = 0;
          for (std::size_t g = 0; g < groups.size(); ++g) {
            if (groups[g][i] < 0) return std::int64_t{-1};
            key = key * static_cast<std::int64_t>(sizes[g]) + groups[g][i];
          }
          return key;
        },
        target, labels, n_classes);
  }
  // Beyond 4096 tuples, join_groups builds ids attribute by attribute and keeps only pairs that
  // occur, so the group count never exceeds the sample count. Ids follow first appearance, not
  // tuple order.
  std::vector<std::int32_t> joint(groups.front().begin(), groups.front().end());
  std::size_t joint_groups = sizes.front();
  for (std::size_t g = 1; g < groups.size(); ++g) joint_groups = join_groups(joint, joint_groups, groups[g], sizes[g]);
  return count_groups(joint, joint_groups, target, labels, n_classes);
}

// The uint8 and int32 overloads share attribute_counts and differ only in code width.
std::optional<AttributeCounts> count_attribute_groups(const std::vector<std::span<const std::int32_t>>& groups,
                                                      const std::vector<std::size_t>& sizes,
                                                      std::span<const std::uint8_t> target,
                                                      std::span<const std::uint8_t> labels, std::size_t n_classes) {
  return attribute_counts(groups, sizes, target, labels, n_classes);
}

std::optional<AttributeCounts> count_attribute_groups(const std::vector<std::span<const std::int32_t>>& groups,
                                                      const std::vector<std::size_t>& sizes,
                                                      std::span<const std::int32_t> target,
                                                      std::span<const std::int32_t> labels, std::size_t n_classes) {
  return attribute_counts(groups, sizes, target, labels, n_classes);
}

// Example: 3 of 12 predictions in class cls give 0.25 when that is above the floor, and a group
// with no samples gets the floor.
double selection_rate(const GroupCounts& counts, std::size_t cls) {
  const double rate =
      counts.samples == 0 ? 0.0 : static_cast<double>(counts.predicted.at(cls)) / static_cast<double>(counts.samples);
  return std::max(rate, selection_rate_floor);
}

// Divides the hits of class cls by the group's samples of that class, and gives 0 when there are
// none.
double true_positive_rate(const GroupCounts& counts, std::size_t cls) {
  const std::int64_t positives = counts.targets.at(cls);
  return positives == 0 ? 0.0 : static_cast<double>(counts.hits.at(cls)) / static_cast<double>(positives);
}

// Example with targets [6, 6], predicted [7, 5], hits [5, 4] and samples 12: for class 0 the rate
// is (7 − 5) / (12 − 6) = 1/3.
double false_positive_rate(const GroupCounts& counts, std::size_t cls) {
  const std::int64_t negatives = counts.samples - counts.targets.at(cls);
  const std::int64_t false_positives = counts.predicted.at(cls) - counts.hits.at(cls);
  return negatives == 0 ? 0.0 : static_cast<double>(false_positives) / static_cast<double>(negatives);
}

// Pooling over classes makes tp + fn the total sample count, so the result is total hits over
// samples; the record above gives 9/12 = 0.75.
double true_positive_rate_macro_average(const GroupCounts& counts) {
  std::int64_t tp = 0, fn = 0;
  for (std::size_t i = 0; i < counts.targets.size(); ++i) {
    tp += counts.hits[i];
    fn += counts.targets[i] - counts.hits[i];
  }
  return tp + fn > 0 ? static_cast<double>(tp) / static_cast<double>(tp + fn) : 0.0;
}

// Summed over K classes, fp equals errors and fp + tn equals (K−1)·samples, so the result is
// errors / ((K−1)·samples). The record above with two classes gives 3/12 = 0.25.
double false_positive_rate_macro_average(const GroupCounts& counts) {
  std::int64_t fp = 0, tn = 0;
  for (std::size_t i = 0; i < counts.targets.size(); ++i) {
    const std::int64_t tp_i = counts.hits[i];
    const std::int64_t fp_i = counts.predicted[i] - tp_i;
    const std::int64_t fn_i = counts.targets[i] - tp_i;
    fp += fp_i;
    tn += counts.samples - (fp_i + fn_i + tp_i);
  }
  return fp + tn > 0 ? static_cast<double>(fp) / static_cast<double>(fp + tn) : 0.0;
}

// Max minus min; fewer than two values give 0.
double between_group_difference(std::span<const double> values) {
  if (values.size() < 2) return 0.0;
  const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
  return *hi - *lo;
}

}  // namespace kalvorcore::evaluation::fairness
