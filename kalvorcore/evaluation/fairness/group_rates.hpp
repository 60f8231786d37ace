#pragma once

// Group operations of the fairness aspect: groups of samples coded as small integers, the
// per-group confusion counts taken in one pass over the samples, and the rates read from
// them (selection rate, true and false positive rate, their macro averages) with the
// between-group difference. Nothing here copies the samples of a group: every count is a
// per-group accumulator filled while the samples stream past.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kalvorcore/data/CodedLabels.hpp"
#include "kalvorcore/data/Labels.hpp"
#include "kalvorcore/data/filter_labels.hpp"

namespace kalvorcore::evaluation::fairness {

// The groups of one attribute: its distinct values in ascending order (numeric order, or
// code-point order of texts) as `dictionary`, the group of every entry as `codes` and the
// size of every group as `counts`. The intake holds every attribute coded so.
using GroupCoding = data::CodedLabels;
GroupCoding group_codes(const data::Labels& values);

// The position of every label in `distinct_classes`. ValueError "Label <repr> is not one of
// the configured classes." for a label that is no class (the intake rules that out).
std::vector<std::int32_t> class_codes(const data::Labels& distinct_classes, const data::Labels& labels);

// Which classes (by position in `distinct_classes`) the attribute `feature_name` applies to.
// RuntimeError "Internal error: unknown feature: <feature_name>." when the mapping does not
// hold the attribute.
std::vector<bool> class_coverage(const data::SensitiveFeaturesToLabels& mapping, const std::string& feature_name,
                                 const data::Labels& distinct_classes);

// The group of every sample, or −1 for a sample the attribute does not cover: the samples
// whose class (`class_of_sample`) the attribute applies to take the attribute's codes in
// order. RuntimeError "Internal error: ..." when the covered samples and the attribute's
// values differ in number.
std::vector<std::int32_t> sample_groups(std::span<const std::int32_t> class_of_sample,
                                        const std::vector<bool>& coverage,
                                        std::span<const std::int32_t> attribute_codes, const std::string& feature_name);

// Joins a per-sample grouping with a further attribute: samples left out of either stay
// out (−1); every other sample gets the id of its pair (joint group, attribute group).
// Ids run from 0 in order of first occurrence; returns their number. Raises nothing.
std::size_t join_groups(std::vector<std::int32_t>& joint, std::size_t joint_groups,
                        std::span<const std::int32_t> attribute_group, std::size_t attribute_groups);

// The confusion counts of one group over the K configured classes: the diagonal and the
// row and column sums of its confusion matrix (rows targets, columns predictions).
struct GroupCounts {
  std::int64_t samples = 0;
  std::int64_t errors = 0;              // prediction differs from the target
  std::vector<std::int64_t> targets;    // per class: samples whose target is the class
  std::vector<std::int64_t> predicted;  // per class: samples predicted as the class
  std::vector<std::int64_t> hits;       // per class: target and prediction both the class
};

// The counts of `n_groups` groups in one pass; sample i belongs to group[i] (< 0: left out).
// `target` and `labels` are class codes in 0 .. n_classes − 1.
std::vector<GroupCounts> count_groups(std::span<const std::int32_t> group, std::size_t n_groups,
                                      std::span<const std::int32_t> target, std::span<const std::int32_t> labels,
                                      std::size_t n_classes);

// The counts of the joint groups of several attributes: a sample's joint group is the tuple of
// its groups (`groups[a][i]` of `sizes[a]` groups; left out where any attribute leaves it
// out). The groups come in no particular order, and groups without samples may be among
// them: what is read from them must not depend on either (the between-group difference of
// the populated groups does not). Counted from the attributes' codes without a joint coding
// while the tuples are few, else through join_groups.
std::vector<GroupCounts> count_joint_groups(const std::vector<std::span<const std::int32_t>>& groups,
                                            const std::vector<std::size_t>& sizes, std::span<const std::int32_t> target,
                                            std::span<const std::int32_t> labels, std::size_t n_classes);

// The counts of every attribute's groups (`attributes[a]`, one record per group) and of the
// joint groups of all of them (`joint`: every tuple of groups in mixed radix, the last
// attribute's group varying fastest, as count_joint_groups counts them; empty for fewer than
// two attributes).
struct AttributeCounts {
  std::vector<std::vector<GroupCounts>> attributes;
  std::vector<GroupCounts> joint;
};

// AttributeCounts from one pass over the samples: each sample's (tuple, target, prediction)
// cell is counted once, and each attribute's counts are sums of those cells. Every attribute
// holds a group for every sample (`groups[a][i]` in 0 .. sizes[a] − 1, as many as `target`);
// `target` and `labels` are class codes in 0 .. n_classes − 1. Nothing when the cells would
// be too many for one table (more than 2^16) or no attribute is given: count_groups and
// count_joint_groups then serve. Raises nothing.
std::optional<AttributeCounts> count_attribute_groups(const std::vector<std::span<const std::int32_t>>& groups,
                                                      const std::vector<std::size_t>& sizes,
                                                      std::span<const std::uint8_t> target,
                                                      std::span<const std::uint8_t> labels, std::size_t n_classes);
std::optional<AttributeCounts> count_attribute_groups(const std::vector<std::span<const std::int32_t>>& groups,
                                                      const std::vector<std::size_t>& sizes,
                                                      std::span<const std::int32_t> target,
                                                      std::span<const std::int32_t> labels, std::size_t n_classes);

// The smallest selection rate: 2^−23, the machine epsilon of 32-bit floats, so that a
// group never selected keeps a positive rate.
inline constexpr double selection_rate_floor = 1.1920928955078125e-07;

// The share of the group's predictions equal to class `cls`, raised to at least the floor.
double selection_rate(const GroupCounts& counts, std::size_t cls);
// Rates of the positive class `cls` (two classes): TP / (TP + FN) and FP / (FP + TN), 0 when
// the group has no sample with, or none without, the positive target.
double true_positive_rate(const GroupCounts& counts, std::size_t cls);
double false_positive_rate(const GroupCounts& counts, std::size_t cls);
// Macro averages over all K configured classes (more than two classes): with TP(i), FN(i),
// FP(i), TN(i) the one-vs-rest counts of class i, ΣTP / (ΣTP + ΣFN) and ΣFP / (ΣFP + ΣTN)
// (the means of the counts over the classes give the same ratios), 0 for a zero
// denominator. With N samples of which E are wrong these are (N − E)/N and E/((K − 1) N).
double true_positive_rate_macro_average(const GroupCounts& counts);
double false_positive_rate_macro_average(const GroupCounts& counts);

// Largest minus smallest value; 0 for fewer than two values.
double between_group_difference(std::span<const double> values);

}  // namespace kalvorcore::evaluation::fairness
