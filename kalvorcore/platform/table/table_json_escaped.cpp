#include "kalvorcore/platform/table/table_json_escaped.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kalvorcore/platform/table/reserve_rows.hpp"
#include "kalvorcore/platform/table/text_codes.hpp"

namespace kalvorcore {
namespace {

// push_back, growing the way reserve_rows sizes (a column whose length is not yet known).
// The first step is small: files of many small tables (one per image) would otherwise keep
// a mostly empty block per table for as long as the tables live.
template <class T, class V>
void append(std::vector<T>& values, V&& value) {
  if (values.size() == values.capacity()) reserve_rows(values, std::max<std::size_t>(8, 2 * values.capacity()));
  values.push_back(std::forward<V>(value));
}

// One column as it is read: numbers stay integers until the first fraction turns them all
// into doubles, as the column's kind would be settled afterwards.
struct ColumnRead {
  enum class Kind { nothing, number, boolean, text } kind = Kind::nothing;
  std::string name;
  bool any_float = false;
  bool any_null = false;
  std::vector<std::int64_t> ints;
  std::vector<double> floats;
  std::vector<std::uint8_t> bools;
  std::vector<std::string> texts;
  // Texts as codes while they repeat (views into the text being read); else `texts`.
  std::optional<TextInterner> coded;
  std::vector<std::uint8_t> present;  // filled only once a null has been seen
  std::size_t size = 0;
};

// The columns of one table as they are read: the first few in place, so that a file of
// many small tables allocates for their values, not for this bookkeeping, table by table.
class ColumnReads {
 public:
  std::size_t size() const { return size_; }
  ColumnRead& operator[](std::size_t i) { return i < few ? inline_[i] : more_[i - few]; }
  void push_back(ColumnRead column) {
    if (size_ < few) {
      inline_[size_] = std::move(column);
    } else {
      more_.push_back(std::move(column));
    }
    ++size_;
  }

 private:
  static constexpr std::size_t few = 8;
  std::array<ColumnRead, few> inline_;
  std::vector<ColumnRead> more_;
  std::size_t size_ = 0;
};

// The decimal digits of a running row number, stepped in place, so that each row label is
// checked by comparing bytes instead of converting it.
class RowCounter {
 public:
  RowCounter() { reset(); }
  void reset() {
    digits_[0] = '0';
    size_ = 1;
  }
  const char* digits() const { return digits_; }
  std::size_t size() const { return size_; }
  void step() {
    for (std::size_t i = size_; i-- > 0;) {
      if (digits_[i] != '9') {
        ++digits_[i];
        return;
      }
      digits_[i] = '0';
    }
    std::memmove(digits_ + 1, digits_, size_);
    digits_[0] = '1';
    ++size_;
  }

 private:
  char digits_[24];
  std::size_t size_ = 1;
};

// A recursive-descent reader of the table text over the escaped bytes of the literal. Every
// method returns false as soon as the text leaves the common layout.
class EscapedReader {
 public:
  EscapedReader(const char* p, const char* end, const EscapedReadOptions* options)
      : p_(p), end_(end), options_(options) {
    report_at_ = options_ != nullptr && options_->progress ? next_report(p_) : end_;
  }

  const char* position() const { return p_; }

  bool read(ColumnReads& columns, std::size_t& rows) {
    skip_blanks();
    if (!consume('{')) return false;
    skip_blanks();
    if (peek() == '}') {
      ++p_;
      rows = 0;
      return finish();
    }
    bool first = true;
    while (true) {
      ColumnRead column;
      std::string_view name;
      if (!string(name)) return false;
      for (std::size_t c = 0; c < columns.size(); ++c) {
        if (columns[c].name == name) return false;
      }
      column.name = std::string(name);
      skip_blanks();
      if (!consume(':')) return false;
      skip_blanks();
      // The first column's length is not known yet: count its cells ahead, so that its
      // vector is sized once instead of growing (each step a fresh block, copied into).
      if (first) expected_rows_ = count_cells();
      if (!cells(column)) return false;
      if (first) {
        rows = column.size;
        // Every later column has as many cells: their vectors are sized once.
        expected_rows_ = rows;
        first = false;
      } else if (column.size != rows) {
        return false;
      }
      columns.push_back(std::move(column));
      skip_blanks();
      if (peek() == ',') {
        ++p_;
        skip_blanks();
        continue;
      }
      if (!consume('}')) return false;
      return finish();
    }
  }

 private:
  char peek() const { return p_ < end_ ? *p_ : '\0'; }
  bool consume(char c) {
    if (peek() != c) return false;
    ++p_;
    return true;
  }
  void skip_blanks() {
    while (p_ < end_ && *p_ == ' ') ++p_;
  }
  // The literal ends right after the table's closing brace (blanks aside).
  bool finish() {
    skip_blanks();
    if (peek() != '"') return false;
    ++p_;
    return true;
  }

  const char* next_report(const char* from) const {
    const auto left = static_cast<std::size_t>(end_ - from);
    return left > options_->progress_every ? from + options_->progress_every : end_;
  }
  bool report() {
    if (options_ == nullptr || !options_->progress) return true;  // at the end, without a watcher
    if (!options_->progress(p_)) return false;
    report_at_ = next_report(p_);
    return true;
  }

  // An inner string: \"…\" with no escape (and no control character) of its own inside.
  bool string(std::string_view& out) {
    if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != '"') return false;
    p_ += 2;
    const char* start = p_;
    while (p_ < end_ && *p_ != '\\' && *p_ != '"' && static_cast<unsigned char>(*p_) >= 0x20) ++p_;
    if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != '"') return false;
    out = std::string_view(start, static_cast<std::size_t>(p_ - start));
    p_ += 2;
    return true;
  }

  // The row label of the next row: the counter's digits between escaped quotes.
  bool label() {
    const std::size_t n = counter_.size();
    if (static_cast<std::size_t>(end_ - p_) < n + 4 || p_[0] != '\\' || p_[1] != '"' || p_[n + 2] != '\\' ||
        p_[n + 3] != '"') {
      return false;
    }
    // A few digits: a plain loop beats a call to memcmp.
    const char* digits = counter_.digits();
    for (std::size_t i = 0; i < n; ++i) {
      if (p_[2 + i] != digits[i]) return false;
    }
    p_ += n + 4;
    counter_.step();
    return true;
  }

  // The cells of the column object at p_ ("{" … "}"): its commas outside strings, plus one.
  // 0 where it is empty, or holds something other than the common layout's cells (the
  // reader then finds out for itself); only a size hint either way.
  std::size_t count_cells() const {
    const char* q = p_;
    if (q >= end_ || *q != '{') return 0;
    ++q;
    std::size_t commas = 0;
    bool any = false;
    while (q < end_) {
      const char c = *q;
      if (c == '\\') {
        // An inner string \"…\" has no backslash of its own: skip to its closing quote.
        if (end_ - q < 2 || q[1] != '"') return 0;
        q += 2;
        while (q < end_ && *q != '\\') ++q;
        if (end_ - q < 2 || q[1] != '"') return 0;
        q += 2;
        any = true;
        continue;
      }
      if (c == '}') return any ? commas + 1 : 0;
      if (c == '{' || c == '[' || c == '"') return 0;
      commas += c == ',';
      ++q;
    }
    return 0;
  }

  bool cells(ColumnRead& column) {
    if (!consume('{')) return false;
    skip_blanks();
    if (peek() == '}') {
      ++p_;
      return true;
    }
    counter_.reset();
    while (true) {
      if (!label()) return false;
      skip_blanks();
      if (!consume(':')) return false;
      skip_blanks();
      if (!cell(column)) return false;
      ++column.size;
      if (p_ >= report_at_ && !report()) return false;
      skip_blanks();
      if (peek() == ',') {
        ++p_;
        skip_blanks();
        continue;
      }
      return consume('}');
    }
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  bool cell(ColumnRead& c) {
    using Kind = ColumnRead::Kind;
    const char first = peek();
    if (first == 'n') {
      if (!literal("null")) return false;
      null(c);
      return true;
    }
    if (first == 't' || first == 'f') {
      const bool value = first == 't';
      if (!literal(value ? "true" : "false")) return false;
      if (!adopt(c, Kind::boolean)) return false;
      append(c.bools, value ? 1 : 0);
      mark_present(c);
      return true;
    }
    if (first == '\\') {
      std::string_view text;
      if (!string(text) || !adopt(c, Kind::text)) return false;
      push_text(c, text);
      mark_present(c);
      return true;
    }
    return number(c);
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  // JSON's number grammar, then an exact conversion; anything unusual is left to the codec.
  bool number(ColumnRead& c) {
    const char* start = p_;
    const char* q = p_;
    const bool negative = q < end_ && *q == '-';
    if (negative) ++q;
    if (q >= end_ || !digit(*q)) return false;
    const char* integer = q;
    std::uint64_t magnitude = 0;  // exact while there are at most 18 digits
    if (*q == '0') {
      ++q;
    } else {
      while (q < end_ && digit(*q)) magnitude = magnitude * 10 + static_cast<unsigned>(*q++ - '0');
    }
    const auto integer_digits = static_cast<std::size_t>(q - integer);
    bool fraction = false;
    if (q < end_ && *q == '.') {
      fraction = true;
      ++q;
      if (q >= end_ || !digit(*q)) return false;
      while (q < end_ && digit(*q)) ++q;
    }
    if (q < end_ && (*q == 'e' || *q == 'E')) {
      fraction = true;
      ++q;
      if (q < end_ && (*q == '+' || *q == '-')) ++q;
      if (q >= end_ || !digit(*q)) return false;
      while (q < end_ && digit(*q)) ++q;
    }
    if (!adopt(c, ColumnRead::Kind::number)) return false;
    if (!fraction) {
      std::int64_t v = 0;
      if (integer_digits <= 18) {
        v = negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
      } else {
        const auto [ptr, ec] = std::from_chars(start, q, v);
        if (ec != std::errc() || ptr != q) return false;  // beyond int64: the codec reports it
      }
      if (c.any_float) {
        append(c.floats, static_cast<double>(v));
      } else {
        append(c.ints, v);
      }
    } else {
      double v = 0;
      const auto [ptr, ec] = std::from_chars(start, q, v);
      if (ec != std::errc() || ptr != q || !std::isfinite(v)) return false;
      if (!c.any_float) {
        c.any_float = true;
        reserve_rows(c.floats, std::max(c.ints.capacity(), expected_rows_));
        for (std::int64_t i : c.ints) append(c.floats, static_cast<double>(i));
        c.ints = {};
      }
      append(c.floats, v);
    }
    mark_present(c);
    p_ = q;
    return true;
  }

  // A column takes the kind of its first non-null cell; a second kind is not the common layout.
  bool adopt(ColumnRead& c, ColumnRead::Kind kind) {
    if (c.kind == kind) return true;
    if (c.kind != ColumnRead::Kind::nothing) return false;
    c.kind = kind;
    switch (kind) {
      case ColumnRead::Kind::number:
        reserve_rows(c.ints, expected_rows_);
        break;
      case ColumnRead::Kind::boolean:
        reserve_rows(c.bools, expected_rows_);
        break;
      case ColumnRead::Kind::text:
        if (expected_rows_ >= TextInterner::min_rows) {
          c.coded.emplace(expected_rows_);
        } else {
          reserve_rows(c.texts, expected_rows_);
        }
        break;
      case ColumnRead::Kind::nothing:
        break;
    }
    // Nulls read before the first value hold a fill of the new kind.
    fill(c, c.size);
    return true;
  }

  void push_text(ColumnRead& c, std::string_view text) const {
    if (!c.coded) {
      append(c.texts, std::string(text));
    } else if (!c.coded->add(text)) {
      c.texts = c.coded->plain(expected_rows_);
      c.coded.reset();
    }
  }

  void fill(ColumnRead& c, std::size_t n) const {
    switch (c.kind) {
      case ColumnRead::Kind::nothing:
        break;
      case ColumnRead::Kind::number:
        c.ints.insert(c.ints.end(), n, 0);
        break;
      case ColumnRead::Kind::boolean:
        c.bools.insert(c.bools.end(), n, 0);
        break;
      case ColumnRead::Kind::text:
        if (c.coded) {
          for (std::size_t i = 0; i < n; ++i) push_text(c, std::string_view());
        } else {
          c.texts.insert(c.texts.end(), n, std::string());
        }
        break;
    }
  }

  void null(ColumnRead& c) const {
    if (!c.any_null) {
      c.any_null = true;
      reserve_rows(c.present, expected_rows_);
      c.present.assign(c.size, 1);
    }
    append(c.present, 0);
    if (c.kind == ColumnRead::Kind::number && c.any_float) {
      append(c.floats, std::numeric_limits<double>::quiet_NaN());
    } else {
      fill(c, 1);
    }
  }

  static void mark_present(ColumnRead& c) {
    if (c.any_null) append(c.present, 1);
  }

  const char* p_;
  const char* end_;
  const EscapedReadOptions* options_;
  const char* report_at_;
  RowCounter counter_;
  std::size_t expected_rows_ = 0;  // known once the first column is read
};

template <class T>
Column with_missing(std::vector<T>& values, const std::vector<std::uint8_t>& present) {
  std::vector<std::optional<T>> out(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (present[i]) out[i] = std::move(values[i]);
  }
  return Column(std::move(out));
}

// The column table_from_json settles on for the same cells.
Column settle(ColumnRead& c) {
  switch (c.kind) {
    case ColumnRead::Kind::nothing:
      return Column::missing(ColumnKind::float64, c.size);
    case ColumnRead::Kind::number:
      if (c.any_float) return c.any_null ? with_missing(c.floats, c.present) : Column(std::move(c.floats));
      return c.any_null ? with_missing(c.ints, c.present) : Column(std::move(c.ints));
    case ColumnRead::Kind::boolean: {
      std::vector<bool> values(c.bools.begin(), c.bools.end());
      return c.any_null ? with_missing(values, c.present) : Column(std::move(values));
    }
    case ColumnRead::Kind::text:
      if (c.coded) return c.coded->finish(c.any_null ? std::move(c.present) : std::vector<std::uint8_t>());
      return c.any_null ? with_missing(c.texts, c.present) : Column(std::move(c.texts));
  }
  return Column();
}

std::optional<Table> read_table(EscapedReader& reader) {
  ColumnReads read;
  std::size_t rows = 0;
  if (!reader.read(read, rows)) return std::nullopt;
  std::vector<Table::NamedColumn> columns;
  columns.reserve(read.size());
  for (std::size_t c = 0; c < read.size(); ++c) columns.emplace_back(std::move(read[c].name), settle(read[c]));
  // The reader only accepts the row labels "0".."n-1", which the index holds without texts.
  return Table::from_columns(std::move(columns), Index::text_range(rows));
}

}  // namespace

std::optional<Table> table_from_escaped_json(const char* literal, const char* end) {
  EscapedReader reader(literal, end, nullptr);
  return read_table(reader);
}

std::optional<Table> table_from_escaped_json(const char* literal, const char* end, const char*& literal_end,
                                             const EscapedReadOptions& options) {
  EscapedReader reader(literal, end, &options);
  std::optional<Table> table = read_table(reader);
  if (table) literal_end = reader.position();
  return table;
}

}  // namespace kalvorcore
