/*
 * Implements Column over a variant storage: one vector per plain kind, or a shared CodedTexts
 * holding per-row codes into a dictionary, plus an optional byte mask in valid_ where an empty
 * mask means no row is masked. Readers go through is_missing and cell(), which check the range and
 * the mask before touching stored values, so placeholder values in masked rows never surface.
 * Conversions either visit each Cell through the cell_to_* helpers or, for coded texts, convert
 * each dictionary entry once through EntryConversions. take builds every derived column, filter
 * included, and coded columns it makes share the source dictionary.
 */
#include "kalvorcore/platform/table/Column.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <system_error>
#include <type_traits>
#include <utility>

#include "kalvorcore/errors/exceptions.hpp"
#include "kalvorcore/platform/value/repr.hpp"

namespace kalvorcore {

// codes holds one index into *entries per row. texts is a lazy cache filled under the once_flag,
// so concurrent const callers build it once and all see the finished vector.
struct detail::CodedTexts {
  std::vector<std::uint32_t> codes;
  // Shared with the columns taken from this one.
  std::shared_ptr<const std::vector<std::string>> entries;
  const std::vector<std::string>& dictionary() const { return *entries; }
  // The texts row by row, made on the first text_values() call.
  mutable std::once_flag made;
  mutable std::vector<std::string> texts;
};

namespace {

using CodedTextsPtr = std::shared_ptr<const detail::CodedTexts>;

// The codes of a coded column; a column moved from holds none and reads as empty.
const detail::CodedTexts& of(const CodedTextsPtr& coded) {
  static const detail::CodedTexts empty{{}, std::make_shared<const std::vector<std::string>>(), {}, {}};
  return coded ? *coded : empty;
}

// Returns one validity byte per input, and out receives fill in each gap; e.g. {1.0, nullopt, 3.0}
// gives out {1, NaN, 3} and mask {1, 0, 1}. With no gaps the mask is returned empty, keeping
// valid_'s rule that empty means nothing is masked.
template <class T>
std::vector<std::uint8_t> mask_of(const std::vector<std::optional<T>>& values, std::vector<T>& out, T fill) {
  std::vector<std::uint8_t> valid(values.size(), 1);
  bool any_missing = false;
  out.reserve(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (values[i]) {
      out.push_back(*values[i]);
    } else {
      out.push_back(fill);
      valid[i] = 0;
      any_missing = true;
    }
  }
  if (!any_missing) valid.clear();
  return valid;
}

// Only std::monostate and NaN doubles count as missing; bools, integers and texts, the empty text
// included, never do.
bool cell_missing(const Cell& cell) {
  if (std::holds_alternative<std::monostate>(cell)) return true;
  if (const double* d = std::get_if<double>(&cell)) return std::isnan(*d);
  return false;
}

// Exactly representable bounds of int64 as doubles: [-2^63, 2^63).
constexpr double two_63 = 9223372036854775808.0;

// Accepts only finite, integral values in [-2^63, 2^63): -2^63 converts exactly, while 2^63, which
// is one past INT64_MAX, throws, as do 3.5, NaN and 1e19.
std::int64_t double_to_int64(double value) {
  if (!std::isfinite(value) || std::trunc(value) != value || value < -two_63 || value >= two_63) {
    throw ValueError(fmt::format("cannot convert float {} to integer", repr_float(value)));
  }
  return static_cast<std::int64_t>(value);
}

// from_chars takes a leading '-' but not '+', so one '+' is stripped by hand. The whole text must
// parse: "12a", " 12" and an out-of-range "99999999999999999999" all throw.
std::int64_t text_to_int64(const std::string& text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::int64_t out = 0;
  const char* first = digits.data();
  const char* last = digits.data() + digits.size();
  // Fails when the text is empty, or was "+" alone, or a second '+' follows the stripped one (as
  // in "++5").
  bool ok = !digits.empty() && digits.front() != '+';
  if (ok) {
    auto [ptr, ec] = std::from_chars(first, last, out);
    ok = ec == std::errc() && ptr == last;
  }
  if (!ok) throw ValueError(fmt::format("invalid literal for int() with base 10: '{}'", text));
  return out;
}

// The sign is stripped and applied after parsing, so "+2" works and "--1" or "+-1" are rejected.
// from_chars here also takes "nan" and "inf", with or without case.
double text_to_float64(const std::string& text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  double out = 0.0;
  bool ok = !digits.empty() && digits.front() != '+' && digits.front() != '-';
  if (ok) {
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
    // Overflow to infinity is what a float parser gives for "1e999"; from_chars reports it.
    if (ec == std::errc::result_out_of_range && ptr == digits.data() + digits.size()) {
      // The digits were already fully consumed by from_chars, so strtod reads the same text: an
      // overflow such as "1e999" gives infinity, and an underflow gives a value at or near zero.
      out = std::strtod(std::string(digits).c_str(), nullptr);
      ec = std::errc();
    }
    ok = ec == std::errc() && ptr == digits.data() + digits.size();
  }
  if (!ok) throw ValueError(fmt::format("could not convert string to float: '{}'", text));
  return negative ? -out : out;
}

// Missing throws, bool gives 0 or 1, doubles go through double_to_int64 (so NaN throws there) and
// texts through text_to_int64.
std::int64_t cell_to_int64(const Cell& cell) {
  return std::visit(
      [](const auto& v) -> std::int64_t {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::monostate>) {
          throw ValueError("cannot convert a missing value to integer");
        } else if constexpr (std::is_same_v<V, bool>) {
          return v ? 1 : 0;
        } else if constexpr (std::is_same_v<V, std::int64_t>) {
          return v;
        } else if constexpr (std::is_same_v<V, double>) {
          return double_to_int64(v);
        } else {
          return text_to_int64(v);
        }
      },
      cell);
}

// Unlike the integer path, missing gives NaN rather than throwing; int64 values above 2^53 round
// to the nearest double, so 2^53 + 1 becomes 2^53.
double cell_to_float64(const Cell& cell) {
  return std::visit(
      [](const auto& v) -> double {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::monostate>) {
          return std::numeric_limits<double>::quiet_NaN();
        } else if constexpr (std::is_same_v<V, bool>) {
          return v ? 1.0 : 0.0;
        } else if constexpr (std::is_same_v<V, std::int64_t>) {
          return static_cast<double>(v);
        } else if constexpr (std::is_same_v<V, double>) {
          return v;
        } else {
          return text_to_float64(v);
        }
      },
      cell);
}

// Missing gives "nan", bools give "True" or "False", and doubles use repr_float.
std::string cell_to_text(const Cell& cell) {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::monostate>) {
          return "nan";
        } else if constexpr (std::is_same_v<V, bool>) {
          return v ? "True" : "False";
        } else if constexpr (std::is_same_v<V, std::int64_t>) {
          return std::to_string(v);
        } else if constexpr (std::is_same_v<V, double>) {
          return repr_float(v);
        } else {
          return v;
        }
      },
      cell);
}

// The number of rows of any storage.
template <class V>
std::size_t rows_of(const V& values) {
  // Goes through of() so that a moved-from coded column reports 0 rows.
  if constexpr (std::is_same_v<V, CodedTextsPtr>) {
    return of(values).codes.size();
  } else {
    return values.size();
  }
}

// Each dictionary entry converted at most once, on the first row that holds it, so that a
// failure is the one of the first failing row, as converting row by row gives.
template <class T, class Convert>
class EntryConversions {
 public:
  // values_ and done_ get one slot per dictionary entry. Entries no row uses are never converted,
  // so an unparsable unused text raises nothing. The dictionary is held by reference and must
  // outlive this object.
  EntryConversions(const std::vector<std::string>& dictionary, Convert convert)
      : dictionary_(dictionary), convert_(convert), values_(dictionary.size()), done_(dictionary.size(), 0) {}
  T operator()(std::uint32_t code) {
    // Example: dictionary {"x", "5"} and codes {1, 1, 0}: row 0 converts "5", row 1 reuses it, and
    // row 2 throws for "x", the same row a row-by-row loop would fail on.
    if (done_[code] == 0) {
      values_[code] = convert_(dictionary_[code]);
      done_[code] = 1;
    }
    return values_[code];
  }

 private:
  const std::vector<std::string>& dictionary_;
  Convert convert_;
  std::vector<T> values_;
  std::vector<std::uint8_t> done_;
};

// The TypeError names the column's kind; a coded text column has no std::vector<std::string>, so
// text_values handles it before calling this.
template <class T>
const std::vector<T>& stored(const auto& data, const char* wanted, ColumnKind actual) {
  if (const auto* values = std::get_if<std::vector<T>>(&data)) return *values;
  throw TypeError(fmt::format("column of kind {} holds no {} values", to_string(actual), wanted));
}

}  // namespace

// Reached for all five enumerators; "?" only for a value outside the enum.
const char* to_string(ColumnKind kind) noexcept {
  switch (kind) {
    case ColumnKind::float64:
      return "float64";
    case ColumnKind::int64:
      return "int64";
    case ColumnKind::boolean:
      return "bool";
    case ColumnKind::text:
      return "text";
    case ColumnKind::mixed:
      return "mixed";
  }
  return "?";
}

// Every column has storage, so size() and kind() are defined even here.
Column::Column() : data_(std::vector<double>{}) {}
Column::Column(std::vector<double> values) : data_(std::move(values)) {}
Column::Column(std::vector<std::int64_t> values) : data_(std::move(values)) {}
// Bools are stored as bytes 0 or 1, which is the span that bool_values returns.
Column::Column(std::vector<bool> values) : data_(std::vector<std::uint8_t>(values.begin(), values.end())) {}
Column::Column(std::vector<std::string> values) : data_(std::move(values)) {}
Column::Column(std::vector<Cell> cells) : data_(std::move(cells)) {}
// Neither the mask's length nor its content is checked here; callers pass either an empty mask or
// one byte per row.
Column::Column(Storage data, std::vector<std::uint8_t> valid) : data_(std::move(data)), valid_(std::move(valid)) {}

Column Column::text_from_codes(std::vector<std::uint32_t> codes, std::vector<std::string> dictionary,
                               std::vector<std::uint8_t> valid) {
  // An empty mask needs no length match and means every row is present.
  if (!valid.empty() && valid.size() != codes.size()) {
    throw ValueError(fmt::format("mask of length {} does not match {} codes", valid.size(), codes.size()));
  }
  const std::size_t entries = dictionary.size();
  for (std::size_t i = 0; i < codes.size(); ++i) {
    // Out-of-range codes are errors only for unmasked rows. Example: codes {0, 7}, dictionary
    // {"a"} and valid {1, 0} is accepted, and code 7 becomes 0.
    if (codes[i] >= entries && (valid.empty() || valid[i] != 0)) {
      throw ValueError(fmt::format("code {} of row {} past a dictionary of {} texts", codes[i], i, entries));
    }
    // A masked row's code is never read, but it stays a valid position all the same.
    if (codes[i] >= entries) codes[i] = 0;
  }
  // Every code must index an entry, even masked ones. An empty dictionary with rows is only
  // possible when all rows are masked, and one empty text makes code 0 valid.
  if (entries == 0 && !codes.empty()) dictionary.emplace_back();
  bool any_missing = false;
  for (std::uint8_t v : valid) any_missing = any_missing || v == 0;
  // An all-ones mask is dropped so that an empty valid_ keeps meaning that no row is masked.
  if (!any_missing) valid.clear();
  auto coded = std::make_shared<CodedTexts>();
  coded->codes = std::move(codes);
  coded->entries = std::make_shared<const std::vector<std::string>>(std::move(dictionary));
  return Column(Storage(CodedTextsPtr(std::move(coded))), std::move(valid));
}

Column::Column(std::vector<std::optional<double>> values) {
  std::vector<double> out;
  valid_ = mask_of(values, out, std::numeric_limits<double>::quiet_NaN());
  data_ = std::move(out);
}
Column::Column(std::vector<std::optional<std::int64_t>> values) {
  std::vector<std::int64_t> out;
  valid_ = mask_of(values, out, std::int64_t{0});
  data_ = std::move(out);
}
Column::Column(std::vector<std::optional<bool>> values) {
  // The bools are gathered into a std::vector<bool> first and then widened to the byte storage.
  std::vector<bool> out;
  valid_ = mask_of(values, out, false);
  data_ = std::vector<std::uint8_t>(out.begin(), out.end());
}
Column::Column(std::vector<std::optional<std::string>> values) {
  std::vector<std::string> out;
  valid_ = mask_of(values, out, std::string());
  data_ = std::move(out);
}

Column Column::missing(ColumnKind kind, std::size_t size) {
  std::vector<std::uint8_t> valid(size, 0);
  switch (kind) {
    case ColumnKind::float64:
      // Each cell is masked through valid, and the placeholders (NaN, 0, false, the empty text)
      // only fill the storage. A text kind gets plain, uncoded strings.
      return Column(Storage(std::vector<double>(size, std::numeric_limits<double>::quiet_NaN())), std::move(valid));
    case ColumnKind::int64:
      return Column(Storage(std::vector<std::int64_t>(size, 0)), std::move(valid));
    case ColumnKind::boolean:
      return Column(Storage(std::vector<std::uint8_t>(size, 0)), std::move(valid));
    case ColumnKind::text:
      return Column(Storage(std::vector<std::string>(size)), std::move(valid));
    case ColumnKind::mixed:
      break;
  }
  // Default Cells are std::monostate, so the mixed column is missing twice over, in its mask and
  // in its cells.
  return Column(Storage(std::vector<Cell>(size)), std::move(valid));
}

ColumnKind Column::kind() const noexcept {
  // The coded alternative, index 5, is the one storage whose index is not its kind. The first five
  // alternatives follow ColumnKind's order, which the cast below needs.
  if (std::holds_alternative<CodedTextsPtr>(data_)) return ColumnKind::text;
  return static_cast<ColumnKind>(data_.index());
}

std::size_t Column::size() const noexcept {
  return std::visit([](const auto& values) { return rows_of(values); }, data_);
}

bool Column::is_missing(std::size_t row) const {
  // The bounds check comes first, because masked() indexes valid_ without a check of its own.
  if (row >= size()) throw IndexError(fmt::format("row {} out of range for a column of {} rows", row, size()));
  if (masked(row)) return true;
  if (const auto* floats = std::get_if<std::vector<double>>(&data_)) return std::isnan((*floats)[row]);
  if (const auto* cells = std::get_if<std::vector<Cell>>(&data_)) return cell_missing((*cells)[row]);
  return false;
}

// An early true from the mask skips the value scans; float64 and mixed columns are also scanned
// for NaN or absent cells.
bool Column::has_missing() const noexcept {
  for (std::uint8_t v : valid_) {
    if (v == 0) return true;
  }
  if (const auto* floats = std::get_if<std::vector<double>>(&data_)) {
    for (double v : *floats) {
      if (std::isnan(v)) return true;
    }
  }
  if (const auto* cells = std::get_if<std::vector<Cell>>(&data_)) {
    for (const Cell& c : *cells) {
      if (cell_missing(c)) return true;
    }
  }
  return false;
}

// Each row goes through is_missing, so NaNs count as well as masked rows.
std::vector<bool> Column::missing_mask() const {
  std::vector<bool> out(size());
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = is_missing(i);
  return out;
}

std::span<const double> Column::float64_values() const { return stored<double>(data_, "float64", kind()); }
std::span<const std::int64_t> Column::int64_values() const { return stored<std::int64_t>(data_, "int64", kind()); }
std::span<const std::uint8_t> Column::bool_values() const { return stored<std::uint8_t>(data_, "bool", kind()); }
// Masked rows get an empty text, the same placeholder a plain text column stores. The cache lives
// in the shared CodedTexts, so copies that share it build it only once.
const std::vector<std::string>& Column::text_values() const {
  if (const auto* coded = std::get_if<CodedTextsPtr>(&data_)) {
    const CodedTexts& c = of(*coded);
    std::call_once(c.made, [&] {
      std::vector<std::string> texts;
      texts.reserve(c.codes.size());
      for (std::size_t i = 0; i < c.codes.size(); ++i) {
        if (masked(i)) {
          texts.emplace_back();
        } else {
          texts.push_back(c.dictionary()[c.codes[i]]);
        }
      }
      c.texts = std::move(texts);
    });
    return c.texts;
  }
  return stored<std::string>(data_, "text", kind());
}

bool Column::text_coded() const noexcept { return std::holds_alternative<CodedTextsPtr>(data_); }

std::span<const std::uint32_t> Column::text_codes() const {
  if (const auto* coded = std::get_if<CodedTextsPtr>(&data_)) return of(*coded).codes;
  throw TypeError(fmt::format("column of kind {} holds no text codes", to_string(kind())));
}

const std::vector<std::string>& Column::text_dictionary() const {
  if (const auto* coded = std::get_if<CodedTextsPtr>(&data_)) return of(*coded).dictionary();
  throw TypeError(fmt::format("column of kind {} holds no text dictionary", to_string(kind())));
}

// No range or mask check, and only the plain or coded text alternatives are handled: callers pass
// an in-range, unmasked row of a text column.
const std::string& Column::text_at(std::size_t row) const {
  if (const auto* coded = std::get_if<CodedTextsPtr>(&data_)) return of(*coded).dictionary()[of(*coded).codes[row]];
  return std::get<std::vector<std::string>>(data_)[row];
}
const std::vector<Cell>& Column::mixed_values() const { return stored<Cell>(data_, "mixed", kind()); }

Cell Column::cell(std::size_t row) const {
  // Missing rows return before any storage is read, so masked placeholders never surface; an
  // out-of-range row throws IndexError there.
  if (is_missing(row)) return std::monostate{};
  return std::visit(
      [row](const auto& values) -> Cell {
        using S = std::decay_t<decltype(values)>;
        if constexpr (std::is_same_v<S, CodedTextsPtr>) {
          return of(values).dictionary()[of(values).codes[row]];
        } else if constexpr (std::is_same_v<typename S::value_type, std::uint8_t>) {
          return values[row] != 0;
        } else {
          return values[row];
        }
      },
      data_);
}

std::vector<std::int64_t> Column::to_int64() const {
  std::vector<std::int64_t> out(size());
  switch (kind()) {
    case ColumnKind::int64: {
      auto values = int64_values();
      // masked() alone is enough here, since int64 and bool values have no NaN.
      for (std::size_t i = 0; i < out.size(); ++i) out[i] = masked(i) ? missing_int64_marker : values[i];
      break;
    }
    case ColumnKind::boolean: {
      auto values = bool_values();
      for (std::size_t i = 0; i < out.size(); ++i) out[i] = masked(i) ? missing_int64_marker : values[i];
      break;
    }
    case ColumnKind::float64: {
      auto values = float64_values();
      for (std::size_t i = 0; i < out.size(); ++i) {
        // is_missing also catches NaN, which double_to_int64 would otherwise reject; any other
        // non-integral value throws.
        out[i] = is_missing(i) ? missing_int64_marker : double_to_int64(values[i]);
      }
      break;
    }
    case ColumnKind::text:
      // Coded texts convert each dictionary entry at most once, and masked rows throw as a missing
      // mixed cell does. Plain text falls through to the cell-by-cell loop.
      if (text_coded()) {
        const auto codes = text_codes();
        EntryConversions<std::int64_t, std::int64_t (*)(const std::string&)> convert(text_dictionary(), &text_to_int64);
        for (std::size_t i = 0; i < out.size(); ++i) {
          if (masked(i)) throw ValueError("cannot convert a missing value to integer");
          out[i] = convert(codes[i]);
        }
        break;
      }
      [[fallthrough]];
    case ColumnKind::mixed:
      for (std::size_t i = 0; i < out.size(); ++i) {
        // For a plain text column, cell() gives a string or, when missing, std::monostate.
        Cell c = cell(i);
        if (std::holds_alternative<std::monostate>(c)) {
          throw ValueError("cannot convert a missing value to integer");
        }
        out[i] = cell_to_int64(c);
      }
      break;
  }
  return out;
}

std::vector<double> Column::to_float64() const {
  std::vector<double> out(size());
  if (kind() == ColumnKind::float64) {
    auto values = float64_values();
    for (std::size_t i = 0; i < out.size(); ++i) {
      // Only masked rows are rewritten; stored NaNs pass through as they are.
      out[i] = masked(i) ? std::numeric_limits<double>::quiet_NaN() : values[i];
    }
    return out;
  }
  if (text_coded()) {
    const auto codes = text_codes();
    EntryConversions<double, double (*)(const std::string&)> convert(text_dictionary(), &text_to_float64);
    for (std::size_t i = 0; i < out.size(); ++i) {
      out[i] = masked(i) ? std::numeric_limits<double>::quiet_NaN() : convert(codes[i]);
    }
    return out;
  }
  // Missing cells arrive as std::monostate and become NaN in cell_to_float64.
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = cell_to_float64(cell(i));
  return out;
}

std::vector<double> Column::release_float64() {
  std::vector<double> out;
  // Moving is only right when there is no mask to apply; stored NaNs are the same either way.
  if (kind() == ColumnKind::float64 && valid_.empty()) {
    out = std::move(std::get<std::vector<double>>(data_));
  } else {
    out = to_float64();
  }
  *this = Column();
  return out;
}

std::vector<std::string> Column::to_text() const {
  if (text_coded()) {
    const auto codes = text_codes();
    const std::vector<std::string>& dictionary = text_dictionary();
    std::vector<std::string> out;
    out.reserve(codes.size());
    for (std::size_t i = 0; i < codes.size(); ++i) {
      if (masked(i)) {
        // Matches what cell_to_text gives for std::monostate without building a Cell per row.
        out.emplace_back("nan");
      } else {
        out.push_back(dictionary[codes[i]]);
      }
    }
    return out;
  }
  std::vector<std::string> out(size());
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = cell_to_text(cell(i));
  return out;
}

Column Column::filter(const std::vector<bool>& keep) const {
  if (keep.size() != size()) {
    throw ValueError(fmt::format("mask of length {} does not match a column of {} rows", keep.size(), size()));
  }
  std::vector<std::size_t> positions;
  for (std::size_t i = 0; i < keep.size(); ++i) {
    if (keep[i]) positions.push_back(i);
  }
  return take(positions);
}

// All positions are checked before any copy, so an IndexError builds nothing. Repeated positions
// are allowed, and their rows are repeated.
Column Column::take(std::span<const std::size_t> positions) const {
  const std::size_t n = size();
  for (std::size_t p : positions) {
    if (p >= n) throw IndexError(fmt::format("row {} out of range for a column of {} rows", p, n));
  }
  const std::size_t m = positions.size();
  Storage data = std::visit(
      [&](const auto& values) -> Storage {
        using S = std::decay_t<decltype(values)>;
        // A new CodedTexts gets its own empty text cache, while the dictionary is shared, not
        // copied.
        if constexpr (std::is_same_v<S, CodedTextsPtr>) {
          // The rows' codes into the same dictionary.
          auto coded = std::make_shared<CodedTexts>();
          coded->codes.reserve(m);
          const CodedTexts& from = of(values);
          for (std::size_t i = 0; i < m; ++i) coded->codes.push_back(from.codes[positions[i]]);
          coded->entries = from.entries;
          return Storage(CodedTextsPtr(std::move(coded)));
        } else if constexpr (std::is_trivially_copyable_v<typename S::value_type>) {
          using V = typename S::value_type;
          // Reserved, not sized: a zero fill first would touch every fresh page twice.
          std::vector<V> out;
          out.reserve(m);
          const V* from = values.data();
          for (std::size_t i = 0; i < m; ++i) out.push_back(from[positions[i]]);
          return Storage(std::move(out));
        } else {
          std::vector<typename S::value_type> out;
          out.reserve(m);
          for (std::size_t p : positions) out.push_back(values[p]);
          return Storage(std::move(out));
        }
      },
      data_);
  std::vector<std::uint8_t> valid;
  // The gathered mask is kept even when every taken row is valid; masked() gives the same answers
  // either way.
  if (!valid_.empty()) {
    valid.resize(m);
    for (std::size_t i = 0; i < m; ++i) valid[i] = valid_[positions[i]];
  }
  return Column(std::move(data), std::move(valid));
}

// Coded and plain text columns are both of kind text and compare by their texts. Missing rows
// match by position only, so a NaN float64 row equals a masked one.
bool operator==(const Column& a, const Column& b) {
  if (a.kind() != b.kind() || a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const bool ma = a.is_missing(i);
    if (ma != b.is_missing(i)) return false;
    if (!ma && a.cell(i) != b.cell(i)) return false;
  }
  return true;
}

}  // namespace kalvorcore
