#pragma once

// Fitting of a category axis' tick labels (internal): turned, shortened, set smaller and
// thinned so that no two overlap and no two different names read alike.

#include <cstddef>
#include <string>
#include <vector>

#include "kalvorcore/platform/plot/layout.hpp"

namespace kalvorcore::plot::detail {

// The longest start of `word` that, followed by an ellipsis, is at most `limit` wide
// (whole UTF-8 characters only; the ellipsis alone when nothing fits).
std::string shortened(const std::string& word, double size, bool bold, double limit);

// `word` with characters taken out of its middle and an ellipsis put in their place, as
// long as it can be while at most `limit` wide (whole UTF-8 characters; it keeps one more
// character of the start than of the end when the count is odd).
std::string shortened_in_middle(const std::string& word, double size, bool bold, double limit);

// The longest run of `word`'s characters that holds the characters [from, to) and, with an
// ellipsis for each end it cuts off, is at most `limit` wide; empty when not even those
// characters fit. Names that share a long start and end stay apart this way.
std::string shortened_around(const std::string& word, std::size_t from, std::size_t to, double size, bool bold,
                             double limit);

// Tick labels of a category axis (texts the caller gave) fitted so that no two overlap and
// no two different names read alike. `items` holds one label per tick, in tick order
// (empty texts are not drawn); `limit` is how far a label may reach across the axis,
// `width_cap` how wide it may be along it. The axes keep the full texts; only the drawing
// changes.
void fit_category_labels(std::vector<TextItem>& items, bool is_x, int side, double limit, double width_cap);

}  // namespace kalvorcore::plot::detail
