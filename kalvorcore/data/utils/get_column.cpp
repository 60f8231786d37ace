#include "kalvorcore/data/utils/get_column.hpp"

#include <fmt/format.h>

#include "kalvorcore/errors/exceptions.hpp"

namespace kalvorcore::data::utils {

std::string dtypes_text(std::span<const Dtype> dtypes) {
  std::string out = "[";
  for (std::size_t i = 0; i < dtypes.size(); ++i) {
    if (i > 0) out += ", ";
    switch (dtypes[i]) {
      case Dtype::int64:
        out += "int";
        break;
      case Dtype::text:
        out += "str";
        break;
      case Dtype::float64:
        out += "float";
        break;
    }
  }
  return out + "]";
}

ColumnArray get_column(const Table& dataframe, std::string_view column, std::string_view dataset_str,
                       std::span<const Dtype> requested_dtypes, bool tolerate_missing_vals) {
  return _basic_exception_wrapper([&]() -> ColumnArray {
    if (!dataframe.has_column(column)) {
      throw _expected_error(
          AttributeError(fmt::format("Could not find column '{}' in {} data set.", column, dataset_str)));
    }
    const Column& values = dataframe.column(column);
    if (!tolerate_missing_vals && values.has_missing()) {
      throw _expected_error(
          ValueError(fmt::format("Found missing or NaN values in columm '{}' in {} data set.", column, dataset_str)));
    }
    for (Dtype dtype : requested_dtypes) {
      try {
        switch (dtype) {
          case Dtype::int64:
            return values.to_int64();
          case Dtype::text:
            return values.to_text();
          case Dtype::float64:
            return values.to_float64();
        }
      } catch (const ValueError&) {
        // A float column that is not integral is refused rather than read as texts of
        // its numbers: labels 1.5 and "1.5" would silently become different classes.
        if (dtype == Dtype::int64 && values.kind() == ColumnKind::float64) {
          throw _expected_error(ValueError(
              fmt::format("Found non-integer values in column '{}' in {} data set, which cannot be read as integers.",
                          column, dataset_str)));
        }
      }
    }
    throw _expected_error(
        ValueError(fmt::format("Failed to convert column '{}' in {} data set to one of the "
                               "following types: {}.",
                               column, dataset_str, dtypes_text(requested_dtypes))));
  });
}

Labels get_label_column(const Table& dataframe, std::string_view column, std::string_view dataset_str,
                        bool tolerate_missing_vals) {
  static constexpr Dtype request[] = {Dtype::int64, Dtype::text};
  ColumnArray values = get_column(dataframe, column, dataset_str, request, tolerate_missing_vals);
  if (auto* ints = std::get_if<std::vector<std::int64_t>>(&values)) return Labels(std::move(*ints));
  return Labels(std::move(std::get<std::vector<std::string>>(values)));
}

std::vector<double> get_float_column(const Table& dataframe, std::string_view column, std::string_view dataset_str) {
  static constexpr Dtype request[] = {Dtype::float64};
  return std::get<std::vector<double>>(get_column(dataframe, column, dataset_str, request));
}

}  // namespace kalvorcore::data::utils
