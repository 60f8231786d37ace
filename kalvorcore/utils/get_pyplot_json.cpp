/*
 * Reads finished axes back into dicts that can be written as JSON, one function per chart kind,
 * each running its body under _basic_exception_wrapper. Every list of numbers goes through numbers
 * or numbers_of. These pack the doubles when all are finite and otherwise fall back to a List in
 * which a non-finite entry becomes none. Line and box data share lines_json and differ only in
 * "type". Bar colours reuse one packed buffer per run of equal colours. Scatter and image data
 * read only the axes' first child or first image.
 */
#include "kalvorcore/utils/get_pyplot_json.hpp"

#include <algorithm>
#include <cmath>
#include <memory>

#include <fmt/format.h>

#include "kalvorcore/errors/exceptions.hpp"

namespace kalvorcore::utils {
namespace {

// JSON-safe number: a non-finite value becomes none.
Value number(double x) { return std::isfinite(x) ? Value(x) : Value(); }

// A list of JSON-safe numbers: packed (8 bytes a point) unless a point is not finite,
// which only a List can hold as none.
Value numbers(std::vector<double> xs) {
  // Packing needs every point finite, since a packed buffer has no slot for none; for example {1,
  // inf} takes the List path and gives [1, none].
  if (std::all_of(xs.begin(), xs.end(), [](double x) { return std::isfinite(x); })) return Value::packed(std::move(xs));
  List out;
  out.reserve(xs.size());
  for (double x : xs) out.push_back(number(x));
  return Value(std::move(out));
}

// Collects one double per item through `get`, in the items' order, then makes the same
// packed-or-List choice as numbers.
template <class Items, class Get>
Value numbers_of(const Items& items, Get get) {
  std::vector<double> xs;
  xs.reserve(items.size());
  for (const auto& item : items) xs.push_back(get(item));
  return numbers(std::move(xs));
}

Value rgba(const plot::Rgba& c) { return Value::list({c.r, c.g, c.b, c.a}); }

// A colour set as text stays that text; any other colour becomes its four RGBA channels as a list.
Value color_spec(const plot::Color& c) { return c.is_text() ? Value(c.text()) : rgba(c.rgba()); }

// The four loops walk the same line list, so x, y, rgb and marker stay parallel: entry k of each
// belongs to line k in the axes' order.
Value lines_json(const plot::Axes& axis, const char* type, const std::string& xlabel, const std::string& ylabel) {
  auto lines = axis.get_lines();
  List x, y, rgb, marker;
  for (const auto& l : lines) x.push_back(numbers(l->get_xdata()));
  for (const auto& l : lines) y.push_back(numbers(l->get_ydata()));
  for (const auto& l : lines) rgb.push_back(color_spec(l->get_color()));
  for (const auto& l : lines) marker.push_back(Value(l->get_marker()));
  return Value(Dict{{"type", type},
                    {"x", Value(std::move(x))},
                    {"y", Value(std::move(y))},
                    {"rgb", Value(std::move(rgb))},
                    {"marker", Value(std::move(marker))},
                    {"xlabel", xlabel},
                    {"ylabel", ylabel}});
}

// Gives the kind name used in the scatter read's AttributeError message; a kind the switch does
// not list gives "Artist".
const char* kind_name(plot::Artist::Kind k) {
  switch (k) {
    case plot::Artist::Kind::line: return "Line2D";
    case plot::Artist::Kind::rectangle: return "Rectangle";
    case plot::Artist::Kind::path_collection: return "PathCollection";
    case plot::Artist::Kind::line_collection: return "LineCollection";
    case plot::Artist::Kind::image: return "AxesImage";
    case plot::Artist::Kind::text: return "Text";
    case plot::Artist::Kind::container: return "BarContainer";
  }
  return "Artist";
}

}  // namespace

Value get_line_chart_json(const plot::Axes& axis, const std::string& xlabel, const std::string& ylabel) {
  return _basic_exception_wrapper([&] { return lines_json(axis, "line", xlabel, ylabel); });
}

Value get_box_chart_json(const plot::Axes& axis, const std::string& xlabel, const std::string& ylabel) {
  return _basic_exception_wrapper([&] { return lines_json(axis, "box", xlabel, ylabel); });
}

Value get_bar_chart_json(const plot::Axes& axis, const std::string& xlabel, const std::string& ylabel) {
  return _basic_exception_wrapper([&] {
    const auto rects = axis.patches();
    // The bars of a series share their colour, so a run of bars of one colour shares one
    // packed quadruple: a chart of 10^5 bars keeps a few colours, not 10^5 lists.
    List c;
    c.reserve(rects.size());
    std::shared_ptr<const std::vector<double>> shared;
    plot::Rgba last;
    for (const auto& r : rects) {
      const plot::Rgba k = r->get_facecolor();
      // A new buffer is made at the first rectangle and whenever the colour differs from the one
      // before. Sharing therefore follows runs, not distinct colours: colours A, A, B, A make
      // three buffers.
      if (!shared || !(k == last)) {
        shared = std::make_shared<const std::vector<double>>(std::vector<double>{k.r, k.g, k.b, k.a});
        last = k;
      }
      // A bar with a non-finite channel cannot use the packed buffer, so it gets its own list from
      // rgba.
      c.push_back(std::isfinite(k.r) && std::isfinite(k.g) && std::isfinite(k.b) && std::isfinite(k.a)
                      ? Value::packed_shared(shared)
                      : rgba(k));
    }
    // Moved in one by one: a braced list would copy every list once more.
    Dict out;
    out.set("type", "bar");
    // The x, y, width and height lists each hold one entry per rectangle, in the same patches()
    // order as the colours.
    out.set("x", numbers_of(rects, [](const auto& r) { return r->get_x(); }));
    out.set("y", numbers_of(rects, [](const auto& r) { return r->get_y(); }));
    out.set("width", numbers_of(rects, [](const auto& r) { return r->get_width(); }));
    out.set("height", numbers_of(rects, [](const auto& r) { return r->get_height(); }));
    out.set("rgba", Value(std::move(c)));
    out.set("xlabel", xlabel);
    out.set("ylabel", ylabel);
    return Value(std::move(out));
  });
}

Value get_scatter_plot_json(const plot::Axes& axis, const std::string& xlabel, const std::string& ylabel,
                            const std::vector<double>& densities) {
  return _basic_exception_wrapper([&] {
    const auto& children = axis.get_children();
    // Only the first child is read; empty axes, or a first child of another kind, raise
    // AttributeError naming that child's kind.
    if (children.empty()) throw AttributeError("'NoneType' object has no attribute 'get_offsets'");
    if (children[0]->kind() != plot::Artist::Kind::path_collection)
      throw AttributeError(fmt::format("'{}' object has no attribute 'get_offsets'", kind_name(children[0]->kind())));
    const auto& pc = static_cast<const plot::PathCollection&>(*children[0]);
    const auto& offsets = pc.get_offsets();
    List c;
    c.reserve(offsets.size());
    Value x = numbers_of(offsets, [](const auto& o) { return o[0]; });
    Value y = numbers_of(offsets, [](const auto& o) { return o[1]; });
    // Densities are matched by index, so fewer densities than points raise IndexError at the first
    // point left without one: 3 points and 2 densities fail at i = 2. Extra densities are ignored.
    for (std::size_t i = 0; i < offsets.size(); ++i) {
      if (i >= densities.size())
        throw IndexError(fmt::format("index {} is out of bounds for axis 0 with size {}", i, densities.size()));
      c.push_back(rgba(pc.to_rgba(densities[i])));
    }
    // Moved in one by one: a braced list would copy every point list once more.
    Dict out;
    out.set("type", "scatter");
    out.set("x", std::move(x));
    out.set("y", std::move(y));
    out.set("rgba", Value(std::move(c)));
    out.set("marker", "o");
    out.set("xlabel", xlabel);
    out.set("ylabel", ylabel);
    return Value(std::move(out));
  });
}

Value get_images_json(const plot::Axes& axis) {
  return _basic_exception_wrapper([&] {
    auto images = axis.images();
    // Only the first image is read; the others are ignored.
    if (images.empty()) throw IndexError("list index out of range");
    const auto& im = *images[0];
    List rows;
    for (const auto& row : im.get_array()) {
      // A row of an image that is not integer-valued goes out as a number list, packed when every
      // cell is finite.
      if (!im.integer_valued()) {
        rows.push_back(numbers(std::vector<double>(row.begin(), row.end())));
        continue;
      }
      List cells;
      for (double v : row) {
        // A cell becomes an integer only when it is finite, whole and below 9.0e15 in magnitude,
        // so the int64 cast is exact. For example 3.0 gives 3, while 2.5 stays a number and NaN
        // becomes none.
        if (im.integer_valued() && std::isfinite(v) && std::fabs(v) < 9.0e15 && v == std::floor(v))
          cells.push_back(Value(static_cast<std::int64_t>(v)));
        else
          cells.push_back(number(v));
      }
      rows.push_back(Value(std::move(cells)));
    }
    auto texts = [](const std::vector<std::shared_ptr<plot::Text>>& labels) {
      List out;
      for (const auto& t : labels) out.push_back(Value(t->get_text()));
      return Value(std::move(out));
    };
    // Unlike the other chart data, the labels here are the axes' own, not arguments.
    return Value(Dict{{"type", "image"},
                      {"values", Value(std::move(rows))},
                      {"xticks", numbers(axis.get_xticks())},
                      {"yticks", numbers(axis.get_yticks())},
                      {"xticklabels", texts(axis.get_xticklabels())},
                      {"yticklabels", texts(axis.get_yticklabels())},
                      {"xlabel", axis.get_xlabel()},
                      {"ylabel", axis.get_ylabel()}});
  });
}

}  // namespace kalvorcore::utils
