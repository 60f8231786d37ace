#pragma once

#include <cstdint>
#include <string>

#include "kalvorcore/platform/value/Value.hpp"

namespace kalvorcore::data {
struct ClassificationData;
}

namespace kalvorcore::evaluation::performance {

// Classification performance: a new mapping with, in this order, "accuracy",
// "balanced_accuracy", "precision", "recall", "f1" (unrounded doubles; binary averaging
// with task_settings.binary_positive_label when two classes are configured, micro
// averaging otherwise; zero denominators give 0.0), "confusion_diagram" (image chart data)
// and "confusion_matrix_fig" (the confusion-matrix chart, owned by the caller).
// Rows of the matrix are ground-truth classes, columns predictions, over the classes that
// occur in either, in ascending order. Chart texts come from config["language"] (a
// Language object). `task_settings` is not read. Under the error wrapper.
Dict _calculate_rating_classification(const Value& config, const Value& task_settings,
                                      const data::ClassificationData& application_input);

// The text written in a confusion-matrix cell: below 100 the integer; otherwise two
// significant digits in scientific form ("1e+04", "1.2e+05") unless the integer is shorter.
std::string confusion_cell_text(std::int64_t count);

}  // namespace kalvorcore::evaluation::performance
