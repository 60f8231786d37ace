/*
 * Computes seedless 64-bit hashes, element by element. Each element type XORs its own constant
 * into its bits before a shared finaliser, so equal bits of different types hash apart. The
 * hash_elements overloads write into the caller's storage, while the hash_array overloads return a
 * vector. The Column overload reads dictionary codes when the column is text-coded, and goes cell
 * by cell otherwise.
 */
#include "kalvorcore/platform/table/hash.hpp"

#include <bit>
#include <cmath>

#include "kalvorcore/platform/table/hash_elements.hpp"

namespace kalvorcore {
namespace {

constexpr std::uint64_t fmix(std::uint64_t z) noexcept {
  z ^= z >> 30;
  z *= 0xbf58476d1ce4e5b9ULL;
  z ^= z >> 27;
  z *= 0x94d049bb133111ebULL;
  z ^= z >> 31;
  return z;
}

}  // namespace

std::uint64_t hash_element(std::int64_t value) noexcept {
  // The cast keeps two's complement bits, so -1 becomes all ones before the XOR.
  return fmix(static_cast<std::uint64_t>(value) ^ 0x9e3779b97f4a7c15ULL);
}

std::uint64_t hash_element(double value) noexcept {
  std::uint64_t bits = 0x7ff8000000000000ULL;
  // -0.0 == 0.0 holds, so both zeros hash as +0.0. A NaN skips the bit_cast and keeps the quiet
  // NaN bits, so every NaN hashes alike.
  if (!std::isnan(value)) bits = std::bit_cast<std::uint64_t>(value == 0.0 ? 0.0 : value);
  return fmix(bits ^ 0xc2b2ae3d27d4eb4fULL);
}

std::uint64_t hash_element(bool value) noexcept { return fmix((value ? 1ULL : 0ULL) ^ 0x165667b19e3779f9ULL); }

std::uint64_t hash_element(std::string_view text) noexcept {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  // Unsigned bytes keep values of 0x80 and above from sign-extending into the XOR.
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return fmix(h ^ 0x27d4eb2f165667c5ULL);
}

std::uint64_t hash_missing_element() noexcept { return fmix(0x4f1bbcdcbfa53e0bULL); }

void hash_elements(std::span<const std::int64_t> values, std::uint64_t* out) noexcept {
  for (std::size_t i = 0; i < values.size(); ++i) out[i] = hash_element(values[i]);
}

void hash_elements(std::span<const double> values, std::uint64_t* out) noexcept {
  for (std::size_t i = 0; i < values.size(); ++i) out[i] = hash_element(values[i]);
}

void hash_elements(std::span<const std::uint8_t> flags, std::uint64_t* out) noexcept {
  // Any nonzero byte hashes as true, so flags 1 and 2 give the same hash.
  for (std::size_t i = 0; i < flags.size(); ++i) out[i] = hash_element(flags[i] != 0);
}

std::vector<std::uint64_t> hash_array(std::span<const std::int64_t> values) {
  std::vector<std::uint64_t> out;
  out.reserve(values.size());
  for (std::int64_t v : values) out.push_back(hash_element(v));
  return out;
}

std::vector<std::uint64_t> hash_array(std::span<const double> values) {
  std::vector<std::uint64_t> out;
  out.reserve(values.size());
  for (double v : values) out.push_back(hash_element(v));
  return out;
}

std::vector<std::uint64_t> hash_array(std::span<const std::uint8_t> flags) {
  std::vector<std::uint64_t> out;
  out.reserve(flags.size());
  for (std::uint8_t v : flags) out.push_back(hash_element(v != 0));
  return out;
}

std::vector<std::uint64_t> hash_array(std::span<const std::string> texts) {
  std::vector<std::uint64_t> out;
  out.reserve(texts.size());
  for (const std::string& t : texts) out.push_back(hash_element(std::string_view(t)));
  return out;
}

std::vector<std::uint64_t> hash_array(const Column& column) {
  std::vector<std::uint64_t> out;
  out.reserve(column.size());
  if (column.text_coded()) {
    // Each text hashed once, on the first row that holds it.
    const auto codes = column.text_codes();
    const std::vector<std::string>& dictionary = column.text_dictionary();
    // The hash cache is indexed by code, and `done` marks which entries are filled, so a
    // dictionary entry used by no row is never hashed.
    std::vector<std::uint64_t> of_entry(dictionary.size());
    std::vector<std::uint8_t> done(dictionary.size(), 0);
    const bool any_missing = column.has_missing();
    for (std::size_t i = 0; i < codes.size(); ++i) {
      // A missing row's code is never read, and the mask is consulted only when the column reports
      // missing cells at all.
      if (any_missing && column.is_missing(i)) {
        out.push_back(hash_missing_element());
        continue;
      }
      const std::uint32_t c = codes[i];
      if (done[c] == 0) {
        of_entry[c] = hash_element(std::string_view(dictionary[c]));
        done[c] = 1;
      }
      out.push_back(of_entry[c]);
    }
    return out;
  }
  for (std::size_t i = 0; i < column.size(); ++i) {
    const Cell cell = column.cell(i);
    if (std::holds_alternative<std::monostate>(cell)) {
      // In a float64 column a missing cell hashes like a stored NaN; every other kind uses the
      // shared missing constant.
      out.push_back(column.kind() == ColumnKind::float64 ? hash_element(std::nan("")) : hash_missing_element());
      continue;
    }
    out.push_back(std::visit(
        [](const auto& v) -> std::uint64_t {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::monostate>) {
            return hash_missing_element();
          } else if constexpr (std::is_same_v<V, std::string>) {
            return hash_element(std::string_view(v));
          } else {
            // int64, double and bool cells each reach their own overload by their static type.
            return hash_element(v);
          }
        },
        cell));
  }
  return out;
}

}  // namespace kalvorcore
