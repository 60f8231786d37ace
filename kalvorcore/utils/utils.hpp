#pragma once

// The chart utilities: the house style (`utils::style`), the chart builders, the chart
// data of drawn charts and the removal of chart objects from a result; and the rating
// helpers: the weighted rating score, the recommendations and significant-digit rounding.

#include "kalvorcore/utils/FigureObject.hpp"
#include "kalvorcore/utils/biserial_correlation.hpp"
#include "kalvorcore/utils/get_pyplot_bar.hpp"
#include "kalvorcore/utils/get_pyplot_histbox.hpp"
#include "kalvorcore/utils/get_pyplot_json.hpp"
#include "kalvorcore/utils/rating_recommendations.hpp"
#include "kalvorcore/utils/rating_score.hpp"
#include "kalvorcore/utils/recursive_filter_svg.hpp"
#include "kalvorcore/utils/round_to_n.hpp"
#include "kalvorcore/utils/style.hpp"
