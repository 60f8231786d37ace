#pragma once

// A predictions table of n rows for the table benchmarks: a label column and `classes`
// confidence columns (1: a single binary "confidence"), the same numbers on every run.

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "kalvorcore/platform/table/Table.hpp"

namespace kalvorcore::bench {

inline Table confidence_table(std::size_t n, int classes) {
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<Table::NamedColumn> columns;
  std::vector<std::int64_t> labels(n);
  for (std::size_t i = 0; i < n; ++i) labels[i] = static_cast<std::int64_t>(rng() % std::max(2, classes));
  columns.emplace_back("labels", labels);
  for (int c = 0; c < classes; ++c) {
    std::vector<double> confidence(n);
    for (double& v : confidence) v = u(rng);
    columns.emplace_back(classes == 1 ? "confidence" : "confidence_" + std::to_string(c), confidence);
  }
  return Table::from_columns(std::move(columns));
}

}  // namespace kalvorcore::bench
