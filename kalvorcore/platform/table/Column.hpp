#pragma once

// One named column of a `Table`: a kind, one value per row and a missing-value mask.
//
// Kinds: float64, int64, bool, text and mixed (cells of different kinds). Every kind can
// hold missing cells; for float64 a NaN value counts as missing as well. A column owns its
// values (value semantics: copying a column copies them).

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kalvorcore/export.hpp"

namespace kalvorcore {

enum class ColumnKind { float64, int64, boolean, text, mixed };

// "float64", "int64", "bool", "text", "mixed".
KALVOR_API const char* to_string(ColumnKind kind) noexcept;

// One cell read back from any column, and the cells of a mixed column. `std::monostate`
// stands for an absent (missing) cell; a NaN double is missing too.
using Cell = std::variant<std::monostate, bool, std::int64_t, double, std::string>;

// The marker a missing cell becomes in an integer conversion: the smallest int64, -2^63.
inline constexpr std::int64_t missing_int64_marker = INT64_MIN;

namespace detail {
// The codes and dictionary of a coded text column: shared, never changed once made, so that
// copies of a column share it.
struct CodedTexts;
}  // namespace detail

class KALVOR_API Column {
 public:
  // An empty float64 column.
  Column();
  // Columns without missing cells (NaN doubles are missing all the same).
  Column(std::vector<double> values);
  Column(std::vector<std::int64_t> values);
  Column(std::vector<bool> values);
  Column(std::vector<std::string> values);
  // A mixed column; std::monostate and NaN cells are missing. The kind stays mixed even
  // when every cell has the same kind.
  Column(std::vector<Cell> cells);
  // Columns whose std::nullopt entries are missing.
  Column(std::vector<std::optional<double>> values);
  Column(std::vector<std::optional<std::int64_t>> values);
  Column(std::vector<std::optional<bool>> values);
  Column(std::vector<std::optional<std::string>> values);

  // `size` missing cells of `kind`.
  static Column missing(ColumnKind kind, std::size_t size);
  // A text column held as codes: row i holds dictionary[codes[i]], unless `valid` (empty, or
  // one flag per row) marks it missing (its code is then any valid one). The dictionary may
  // hold texts no row uses. ValueError for a code past the dictionary or a mask of another
  // length.
  static Column text_from_codes(std::vector<std::uint32_t> codes, std::vector<std::string> dictionary,
                                std::vector<std::uint8_t> valid = {});

  ColumnKind kind() const noexcept;
  std::size_t size() const noexcept;

  // Missing-value test of one cell (absent, or NaN in a float64 or mixed column).
  bool is_missing(std::size_t row) const;
  bool has_missing() const noexcept;
  std::vector<bool> missing_mask() const;

  // The stored values of one kind, in row order; TypeError when the column has another
  // kind. Missing cells hold NaN (float64), 0, false, "" or std::monostate.
  std::span<const double> float64_values() const;
  std::span<const std::int64_t> int64_values() const;
  std::span<const std::uint8_t> bool_values() const;
  // For a coded text column the texts are made once, on the first call (safe from several
  // threads at once), and kept with the column's codes: callers that only compare or code
  // texts read the codes and the dictionary instead.
  const std::vector<std::string>& text_values() const;
  const std::vector<Cell>& mixed_values() const;

  // Whether the column is a text column held as codes.
  bool text_coded() const noexcept;
  // Of a coded text column (TypeError otherwise): one code per row into text_dictionary(),
  // masked rows included (their code means nothing), and the dictionary. The dictionary's
  // texts need not be distinct nor all used, nor in any order.
  std::span<const std::uint32_t> text_codes() const;
  const std::vector<std::string>& text_dictionary() const;

  // The cell of `row` (std::monostate when missing); IndexError past the end.
  Cell cell(std::size_t row) const;

  // Whole-column conversions, in row order. A failed conversion raises ValueError and
  // converts nothing.
  //  to_int64: int64 unchanged; bool 0/1; float64 only integral values within int64's
  //    range (anything else fails, never truncates); texts that spell a decimal integer
  //    (optional sign, digits only). A missing cell gives missing_int64_marker in float64,
  //    int64 and bool columns and fails in text and mixed columns.
  //  to_float64: numbers converted, bool 0/1, texts that spell a number ("0.5", "2",
  //    "1e-3", "nan", "inf"); missing cells give NaN.
  //  to_text: decimal digits for integers, the shortest round-trip form for doubles
  //    ("1.0", "0.1", "1e-05"), "True"/"False", texts unchanged; missing cells give "nan".
  std::vector<std::int64_t> to_int64() const;
  std::vector<double> to_float64() const;
  std::vector<std::string> to_text() const;
  // What to_float64 gives, taking the column's own storage where it holds exactly those
  // values (float64 without masked cells) instead of copying it. Leaves an empty float64
  // column behind; a failed conversion raises as to_float64 and leaves the column as it was.
  std::vector<double> release_float64();

  // The rows where `keep` is true, in order; ValueError when the mask's length differs.
  Column filter(const std::vector<bool>& keep) const;
  // The rows at `positions`, in that order; IndexError for a position past the end.
  Column take(std::span<const std::size_t> positions) const;

  // Same kind, same size, the same cells missing and equal values elsewhere.
  friend KALVOR_API bool operator==(const Column& a, const Column& b);

 private:
  using CodedTexts = detail::CodedTexts;
  using Storage = std::variant<std::vector<double>, std::vector<std::int64_t>, std::vector<std::uint8_t>,
                               std::vector<std::string>, std::vector<Cell>, std::shared_ptr<const CodedTexts>>;
  Column(Storage data, std::vector<std::uint8_t> valid);
  bool masked(std::size_t row) const { return !valid_.empty() && valid_[row] == 0; }
  // The text of an unmasked row of a text column, plain or coded.
  const std::string& text_at(std::size_t row) const;

  Storage data_;
  std::vector<std::uint8_t> valid_;  // empty: no cell masked
  friend class Table;
};

}  // namespace kalvorcore
