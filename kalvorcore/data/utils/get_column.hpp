#pragma once

// Typed extraction of one table column, with the library's standard input errors.

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kalvorcore/data/CodedLabels.hpp"
#include "kalvorcore/data/Labels.hpp"
#include "kalvorcore/export.hpp"
#include "kalvorcore/platform/table/Table.hpp"

namespace kalvorcore::data::utils {

// The rows a reader takes, in the order it takes them: by default every row in table order,
// else the given positions (a sort order, the rows a filter keeps), each within the table.
// Reading through positions gives what reading the table's `take(positions)` gives, values
// and errors alike, without copying the table.
class RowSelection {
 public:
  RowSelection() = default;
  explicit RowSelection(std::span<const std::size_t> positions) : positions_(positions), all_(false) {}
  bool all() const noexcept { return all_; }
  std::span<const std::size_t> positions() const noexcept { return positions_; }
  // The number of rows read from a table of `rows` rows.
  std::size_t size(std::size_t rows) const noexcept { return all_ ? rows : positions_.size(); }
  // The table row read i-th.
  std::size_t operator[](std::size_t i) const noexcept { return all_ ? i : positions_[i]; }

 private:
  std::span<const std::size_t> positions_;
  bool all_ = true;
};

// Element types a caller may request, tried in the order given.
enum class Dtype { int64, text, float64 };

// One element per table row, in row order, all of one element type.
using ColumnArray = std::variant<std::vector<std::int64_t>, std::vector<std::string>, std::vector<double>>;

// The column `column` of `dataframe` as the first of `requested_dtypes` to which the whole
// column converts (conversion rules of `Column::to_int64`, `to_text`, `to_float64`).
// `dataset_str` names the table in messages ("network", "ground-truth", ...).
// Raises, as expected errors, under the error policy:
//   AttributeError "Could not find column '<column>' in <dataset_str> data set."  (first)
//   ValueError "Found missing or NaN values in columm '<column>' in <dataset_str> data set."
//     unless `tolerate_missing_vals`; the test looks at the column as stored
//   ValueError "Found non-integer values in column '<column>' in <dataset_str> data set,
//     which cannot be read as integers." when integers are requested of a column of numbers
//     (float64, or mixed without texts) holding a fraction, an infinity or a value beyond
//     int64 (it is never truncated, nor read as texts)
//   ValueError "Found missing or NaN values ..." also when floats are requested of a column
//     not stored as float64 whose values convert to NaN or ±inf ("nan", "inf"), unless
//     `tolerate_missing_vals`
//   ValueError "Failed to convert column '<column>' in <dataset_str> data set to one of the
//     following types: [int, str]." when no type converts (also for an empty request),
//     the request written with int, str and float
// With `tolerate_missing_vals`, missing entries become the markers that `isnan` finds:
// -2^63 in an integer result, "nan" in a text result, NaN in a floating-point result. The
// integer marker is also a value a column can hold: has_missing_rows tells them apart.
// The rows of `rows` alone are read and tested.
KALVOR_API ColumnArray get_column(const Table& dataframe, std::string_view column, std::string_view dataset_str,
                                  std::span<const Dtype> requested_dtypes, bool tolerate_missing_vals = false,
                                  RowSelection rows = {});

// The same with the request written in place: get_column(t, "cx", "boundingbox", {Dtype::float64}).
inline ColumnArray get_column(const Table& dataframe, std::string_view column, std::string_view dataset_str,
                              std::initializer_list<Dtype> requested_dtypes, bool tolerate_missing_vals = false) {
  return get_column(dataframe, column, dataset_str,
                    std::span<const Dtype>(requested_dtypes.begin(), requested_dtypes.size()), tolerate_missing_vals);
}

// The request integer-then-text, as class labels (same errors as get_column).
KALVOR_API Labels get_label_column(const Table& dataframe, std::string_view column, std::string_view dataset_str,
                                   bool tolerate_missing_vals = false, RowSelection rows = {});
// The labels of get_label_column as codes into its distinct values (values, missing markers
// and errors the same). A column of integers or of texts is coded as it stands: no text of a
// row is copied, each distinct one once.
KALVOR_API CodedLabels get_coded_label_column(const Table& dataframe, std::string_view column,
                                              std::string_view dataset_str, bool tolerate_missing_vals = false,
                                              RowSelection rows = {});
// Whether a selected row of `column` is missing (absent, or NaN), as the table's own validity
// mask says. Unlike the markers of a tolerated reading it tells a missing cell from every
// value: -2^63 is one an integer column can hold. Errors as get_column (an absent column
// first, then a position past the end).
KALVOR_API bool has_missing_rows(const Table& dataframe, std::string_view column, std::string_view dataset_str,
                                 RowSelection rows = {});
// The labels of a column when the configured classes are texts: text cells as they are,
// numbers in decimal digits as an integer column gives them (1 and 1.0 give "1"; the
// integral rule of get_column applies), missing cells "nan" (with `tolerate_missing_vals`).
// Same errors as get_column.
KALVOR_API Labels get_text_label_column(const Table& dataframe, std::string_view column, std::string_view dataset_str,
                                        bool tolerate_missing_vals = false, RowSelection rows = {});
// The request floating point alone (same errors as get_column).
KALVOR_API std::vector<double> get_float_column(const Table& dataframe, std::string_view column,
                                                std::string_view dataset_str, RowSelection rows = {});

// The floats of get_float_column read in place: a column stored as float64 is not copied,
// its values are read through the selection; any other column is converted once.
class KALVOR_API FloatValues {
 public:
  FloatValues(const Table& dataframe, std::string_view column, std::string_view dataset_str, RowSelection rows = {});
  FloatValues(const FloatValues&) = delete;  // would point into the other's conversion
  FloatValues& operator=(const FloatValues&) = delete;
  FloatValues(FloatValues&&) = default;  // the conversion's buffer moves along
  std::size_t size() const noexcept { return size_; }
  double operator[](std::size_t i) const noexcept { return values_[rows_[i]]; }

 private:
  std::vector<double> converted_;
  const double* values_ = nullptr;
  RowSelection rows_;
  std::size_t size_ = 0;
};

// "[int, str]", "[float]", "[]".
KALVOR_API std::string dtypes_text(std::span<const Dtype> dtypes);

}  // namespace kalvorcore::data::utils
