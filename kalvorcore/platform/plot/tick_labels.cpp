#include "kalvorcore/platform/plot/tick_labels.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <unordered_map>

namespace kalvorcore::plot::detail {
namespace {

constexpr double kPi = 3.14159265358979323846;

// Byte offset of every UTF-8 character of `word`.
std::vector<std::size_t> char_starts(const std::string& word) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < word.size(); ++i)
    if ((static_cast<unsigned char>(word[i]) & 0xC0) != 0x80) starts.push_back(i);
  return starts;
}

// How many characters `a` and `b` share at their start (from_end: at their end).
std::size_t shared_chars(const std::vector<std::size_t>& sa, const std::string& a, const std::vector<std::size_t>& sb,
                         const std::string& b, bool from_end) {
  const std::size_t na = sa.size(), nb = sb.size();
  auto ch = [](const std::string& w, const std::vector<std::size_t>& s, std::size_t k) {
    const std::size_t end = k + 1 < s.size() ? s[k + 1] : w.size();
    return std::string_view(w).substr(s[k], end - s[k]);
  };
  std::size_t k = 0;
  while (k < na && k < nb && (from_end ? ch(a, sa, na - 1 - k) == ch(b, sb, nb - 1 - k) : ch(a, sa, k) == ch(b, sb, k)))
    ++k;
  return k;
}

}  // namespace

std::string shortened(const std::string& word, double size, bool bold, double limit) {
  const std::string ellipsis = "\u2026";
  std::vector<std::size_t> cuts;
  for (std::size_t i = 1; i < word.size(); ++i)
    if ((static_cast<unsigned char>(word[i]) & 0xC0) != 0x80) cuts.push_back(i);
  std::size_t lo = 0, hi = cuts.size();  // cuts[0, lo) fit
  while (lo < hi) {
    const std::size_t mid = (lo + hi + 1) / 2;
    if (measure_text(word.substr(0, cuts[mid - 1]) + ellipsis, size, bold).w <= limit)
      lo = mid;
    else
      hi = mid - 1;
  }
  return lo == 0 ? ellipsis : word.substr(0, cuts[lo - 1]) + ellipsis;
}

std::string shortened_in_middle(const std::string& word, double size, bool bold, double limit) {
  const std::string ellipsis = "\u2026";
  std::vector<std::size_t> starts;  // byte offset of every character
  for (std::size_t i = 0; i < word.size(); ++i)
    if ((static_cast<unsigned char>(word[i]) & 0xC0) != 0x80) starts.push_back(i);
  const std::size_t n = starts.size();
  auto kept = [&](std::size_t k) {  // k characters kept in all
    const std::size_t head = (k + 1) / 2, tail = k / 2;
    return word.substr(0, head < n ? starts[head] : word.size()) + ellipsis +
           (tail == 0 ? std::string() : word.substr(starts[n - tail]));
  };
  std::size_t lo = 0, hi = n == 0 ? 0 : n - 1;  // kept(lo) fits, or lo = 0
  while (lo < hi) {
    const std::size_t mid = (lo + hi + 1) / 2;
    if (measure_text(kept(mid), size, bold).w <= limit)
      lo = mid;
    else
      hi = mid - 1;
  }
  return kept(lo);
}

std::string shortened_around(const std::string& word, std::size_t from, std::size_t to, double size, bool bold,
                             double limit) {
  const std::string ellipsis = "\u2026";
  const std::vector<std::size_t> starts = char_starts(word);
  const std::size_t n = starts.size();
  if (n == 0) return {};
  from = std::min(from, n - 1);
  to = std::clamp(to, from + 1, n);
  auto run = [&](std::size_t a, std::size_t b) {
    return (a > 0 ? ellipsis : std::string()) + word.substr(starts[a], (b < n ? starts[b] : word.size()) - starts[a]) +
           (b < n ? ellipsis : std::string());
  };
  if (measure_text(run(from, to), size, bold).w > limit) return {};
  // Grow by one character at a time, to the side that has kept fewer so far.
  std::size_t a = from, b = to;
  while (a > 0 || b < n) {
    const bool left = a > 0 && (b == n || from - a <= b - to);
    const std::size_t na = left ? a - 1 : a, nb = left ? b : b + 1;
    if (measure_text(run(na, nb), size, bold).w > limit) break;
    a = na, b = nb;
  }
  return run(a, b);
}

void fit_category_labels(std::vector<TextItem>& items, bool is_x, int side, double limit, double width_cap) {
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < items.size(); ++i)
    if (!items[i].text.empty()) order.push_back(i);
  if (order.empty()) return;
  auto along = [&](std::size_t i) { return is_x ? items[i].x : items[i].y; };
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return along(a) < along(b); });
  std::vector<std::string> full(items.size());
  std::vector<double> size0(items.size());
  for (std::size_t i : order) full[i] = items[i].text, size0[i] = items[i].size;
  const double r0 = items[order.front()].rotation;
  std::vector<std::string> ha0(items.size());
  for (std::size_t i : order) ha0[i] = items[i].ha;
  double scale = 1.0;

  auto gap_of = [&](std::size_t i) { return std::max(0.5, 0.2 * items[i].size); };
  auto crowded = [&](std::size_t every) {
    std::vector<std::size_t> shown;
    for (std::size_t k = 0; k < order.size(); k += every) shown.push_back(order[k]);
    for (std::size_t k = 0; k < shown.size(); ++k)
      for (std::size_t j = k + 1; j < std::min(shown.size(), k + 3); ++j)
        if (texts_overlap(items[shown[k]], items[shown[j]], std::max(gap_of(shown[k]), gap_of(shown[j]))))
          return true;
    return false;
  };
  // The widest a label may be at its angle: its box stays within `limit` across the axis.
  auto widest = [&](std::size_t i) {
    const double th = items[i].rotation * kPi / 180.0;
    const double c = std::fabs(std::cos(th)), sn = std::fabs(std::sin(th));
    const double across_w = is_x ? sn : c, across_h = is_x ? c : sn;
    const double h = measure_text(full[i], items[i].size, items[i].bold).h;
    return std::max(0.0, std::min(across_w > 1e-9 ? (limit - h * across_h) / across_w : INFINITY, width_cap));
  };
  // Labels that read alike although their names differ, grouped by what they read.
  auto alike = [&] {
    std::unordered_map<std::string, std::vector<std::size_t>> by_text;
    for (std::size_t i : order)
      if (!items[i].text.empty()) by_text[items[i].text].push_back(i);
    std::vector<std::vector<std::size_t>> out;
    for (auto& [text, group] : by_text)
      for (std::size_t i : group)
        if (full[i] != full[group.front()]) {
          out.push_back(std::move(group));
          break;
        }
    return out;
  };
  // Every label at angle `r` and the present scale, shortened where it reaches too far;
  // whether all labels of different names read differently.
  auto apply = [&](double r) {
    std::vector<bool> cut(items.size(), false);
    for (std::size_t i : order) {
      TextItem& t = items[i];
      t.rotation = r;
      t.ha = r == r0 || !is_x ? ha0[i] : r == 90 ? "center" : side == 0 ? "right" : "left";
      t.size = size0[i] * scale;
      t.text = full[i];
      const double wmax = widest(i);
      if (measure_text(full[i], t.size, t.bold).w > wmax) t.text = shortened(full[i], t.size, t.bold, wmax), cut[i] = true;
    }
    // Cutting the ends must not make two different names read alike: first all cut labels
    // lose their middle instead; labels that still read alike keep the part where their
    // names differ from those they are mistaken for, cut at both ends if need be.
    if (alike().empty()) return true;
    for (std::size_t i : order)
      if (cut[i]) items[i].text = shortened_in_middle(full[i], items[i].size, items[i].bold, widest(i));
    for (int round = 0; round < 4; ++round) {
      const auto groups = alike();
      if (groups.empty()) return true;
      bool changed = false;
      for (const auto& group : groups)
        for (std::size_t i : group) {
          if (!cut[i]) continue;
          const auto si = char_starts(full[i]);
          std::size_t head = 0, tail = 0;
          for (std::size_t j : group) {
            if (full[j] == full[i]) continue;
            const auto sj = char_starts(full[j]);
            head = std::max(head, shared_chars(si, full[i], sj, full[j], false));
            tail = std::max(tail, shared_chars(si, full[i], sj, full[j], true));
          }
          const std::size_t n = si.size();
          const std::size_t to = tail < n ? n - tail : 0;
          std::string t = shortened_around(full[i], head, std::max(to, head + 1), items[i].size, items[i].bold, widest(i));
          if (!t.empty() && t != items[i].text) items[i].text = std::move(t), changed = true;
        }
      if (!changed) break;
    }
    return alike().empty();
  };

  std::vector<double> angles{r0};
  if (is_x && r0 >= 0 && r0 < 45) angles.push_back(45);
  if (is_x && r0 >= 0 && r0 < 90) angles.push_back(90);
  bool distinct = false;
  for (double r : angles) {
    distinct = apply(r);
    if (!crowded(1) && distinct) return;
  }
  // Smaller type: as small as the distance between neighbouring ticks, across the labels'
  // direction, asks for, and smaller still while labels of different names read alike (a
  // smaller label keeps more of its name).
  const double r = angles.back();
  const double across = is_x ? std::fabs(std::sin(r * kPi / 180.0)) : std::fabs(std::cos(r * kPi / 180.0));
  double spacing = INFINITY, thickness = 0, base = 0;
  for (std::size_t k = 0; k + 1 < order.size(); ++k)
    spacing = std::min(spacing, std::fabs(along(order[k + 1]) - along(order[k])) * across);
  for (std::size_t i : order) {
    thickness = std::max(thickness, measure_text(items[i].text, items[i].size, items[i].bold).h);
    base = std::max(base, size0[i]);
  }
  if (thickness > 0 && base > 0) {
    const double min_scale = std::min(1.0, std::max(5.0, 0.6 * base) / base);
    // The gap grows with the size: a fifth of it. A hair less, so that rounding in the
    // measures does not leave the labels just touching.
    scale = std::isfinite(spacing) ? std::clamp(0.98 * spacing / (thickness + 0.2 * base), min_scale, 1.0) : 1.0;
    if (scale < 1.0 || !distinct) {
      distinct = apply(r);
      while (!distinct && scale > min_scale) {
        scale = std::max(min_scale, scale - 0.1);
        distinct = apply(r);
      }
      if (!crowded(1) && distinct) return;
    }
  }
  std::size_t every = 1;
  while (every < order.size() && crowded(every)) ++every;
  for (std::size_t k = 0; k < order.size(); ++k)
    if (k % every != 0) items[order[k]].text.clear();
  // Where no cut within reach tells two names apart, only the first of them is drawn.
  for (const auto& group : alike())
    for (std::size_t k = 1; k < group.size(); ++k)
      if (full[group[k]] != full[group.front()]) items[group[k]].text.clear();
}

}  // namespace kalvorcore::plot::detail
