/*
 * Computes classification performance: accuracy, balanced accuracy, precision, recall and F1, all
 * taken from a confusion matrix over the distinct true and predicted classes, plus a chart of that
 * matrix. count_classes builds the class list and the matrix by one of four paths, chosen by the
 * label kinds and the spread of integer values. draw_confusion_matrix renders the matrix with
 * readable cell texts and bolds the positive label's ticks. _calculate_rating_classification reads
 * the optional positive label from config, joins these steps inside the error wrapper and returns
 * metrics, chart data and figure in one mapping.
 */
#include "kalvorcore/evaluation/performance/classification.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "kalvorcore/data/types.hpp"
#include "kalvorcore/errors/exceptions.hpp"
#include "kalvorcore/language/Language.hpp"
#include "kalvorcore/platform/plot/Figure.hpp"
#include "kalvorcore/platform/stats/classification_metrics.hpp"
#include "kalvorcore/utils/FigureObject.hpp"
#include "kalvorcore/utils/get_pyplot_json.hpp"
#include "kalvorcore/utils/style.hpp"

namespace kalvorcore::evaluation::performance {

namespace {

// Integer labels are printed in decimal; any other label is taken as text. Tick texts and the
// positive label's text both come from this function, so they match when bolding.
std::string label_text(const data::Label& label) {
  if (const auto* i = std::get_if<std::int64_t>(&label)) return std::to_string(*i);
  return std::get<std::string>(label);
}

// Position of every label in the sorted class list.
std::vector<std::int64_t> codes_of(const data::Labels& labels, const std::vector<data::Label>& classes) {
  // index.at throws for a label that is not in classes. Here classes come from both arrays, so
  // every label is found.
  std::map<data::Label, std::int64_t> index;
  for (std::size_t i = 0; i < classes.size(); ++i) index.emplace(classes[i], static_cast<std::int64_t>(i));
  std::vector<std::int64_t> codes;
  codes.reserve(labels.size());
  if (labels.is_int()) {
    for (const auto v : labels.ints()) codes.push_back(index.at(data::Label(v)));
  } else {
    for (const auto& v : labels.texts()) codes.push_back(index.at(data::Label(v)));
  }
  return codes;
}

// The sorted distinct classes of both label arrays and the confusion matrix over them.
struct ClassCounts {
  std::vector<data::Label> classes;
  NdArray<std::int64_t> C;
};

// Labels of one kind are counted in place: a class's position comes from a table over the
// value range (or a hash map when the range is wide), so no per-row copy of the labels is
// made. Arrays of two kinds take the general path over the class list.
template <class T, class Code>
void count_pairs(const std::vector<T>& y_true, const std::vector<T>& y_pred, std::size_t k, Code code,
                 NdArray<std::int64_t>& C) {
  C = NdArray<std::int64_t>(Shape{k, k});
  std::int64_t* cells = C.data();
  // The row-major offset code(true)·k + code(pred) puts true classes on rows and predicted classes
  // on columns.
  for (std::size_t s = 0; s < y_true.size(); ++s) cells[code(y_true[s]) * k + code(y_pred[s])] += 1;
}

ClassCounts count_classes(const data::Labels& y_true, const data::Labels& y_pred) {
  ClassCounts out;
  if (y_true.is_int() && y_pred.is_int()) {
    const auto& t = y_true.ints();
    const auto& p = y_pred.ints();
    // With both arrays empty the result is an empty class list and a 0×0 matrix. This guard also
    // makes the front() calls below safe.
    if (t.empty() && p.empty()) {
      out.C = NdArray<std::int64_t>(Shape{0, 0});
      return out;
    }
    std::int64_t lo = !t.empty() ? t.front() : p.front(), hi = lo;
    for (const auto* v : {&t, &p}) {
      for (const std::int64_t x : *v) lo = std::min(lo, x), hi = std::max(hi, x);
    }
    // Differences are taken unsigned so that a range spanning the whole integer type
    // does not overflow.
    const std::uint64_t span = static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(lo);
    // A dense table is used when the value range spans fewer than 65536 slots. For example, labels
    // {−2, 0, 5} give lo −2 and span 7, so the table has 8 entries.
    if (span < (std::uint64_t{1} << 16)) {
      std::vector<std::int32_t> position(static_cast<std::size_t>(span) + 1, -1);
      const auto slot = [lo](std::int64_t x) {
        return static_cast<std::size_t>(static_cast<std::uint64_t>(x) - static_cast<std::uint64_t>(lo));
      };
      for (const auto* v : {&t, &p}) {
        // Present values are first marked with 0, then numbered in ascending slot order. This
        // yields the sorted classes and their codes in one pass, e.g. slots 0, 2, 7 for {−2, 0, 5}
        // get codes 0, 1, 2.
        for (const std::int64_t x : *v) position[slot(x)] = 0;
      }
      std::int32_t next = 0;
      for (std::size_t i = 0; i < position.size(); ++i) {
        if (position[i] < 0) continue;
        position[i] = next++;
        // lo + i is added unsigned and wraps back to the original signed value even when lo is
        // negative.
        out.classes.emplace_back(static_cast<std::int64_t>(static_cast<std::uint64_t>(lo) + i));
      }
      count_pairs(
          t, p, out.classes.size(), [&](std::int64_t x) { return static_cast<std::size_t>(position[slot(x)]); }, out.C);
      return out;
    }
    // Wide ranges use a hash map instead. Its iteration order is arbitrary, so the keys are
    // collected and sorted before codes are assigned.
    std::unordered_map<std::int64_t, std::size_t> position;
    for (const auto* v : {&t, &p}) {
      for (const std::int64_t x : *v) position.emplace(x, 0);
    }
    std::vector<std::int64_t> sorted;
    for (const auto& [value, unused] : position) sorted.push_back(value);
    std::sort(sorted.begin(), sorted.end());
    for (std::size_t i = 0; i < sorted.size(); ++i) {
      position[sorted[i]] = i;
      out.classes.emplace_back(sorted[i]);
    }
    count_pairs(
        t, p, sorted.size(), [&](std::int64_t x) { return position.find(x)->second; }, out.C);
    return out;
  }
  if (y_true.is_text() && y_pred.is_text()) {
    const auto& t = y_true.texts();
    const auto& p = y_pred.texts();
    // The views point into the strings of t and p, which outlive the map within this call, so no
    // label text is copied until the class list is filled.
    std::unordered_map<std::string_view, std::size_t> position;
    for (const auto* v : {&t, &p}) {
      for (const std::string& x : *v) position.emplace(x, 0);
    }
    std::vector<std::string_view> sorted;
    for (const auto& [value, unused] : position) sorted.push_back(value);
    // string_view comparison orders the classes bytewise.
    std::sort(sorted.begin(), sorted.end());
    for (std::size_t i = 0; i < sorted.size(); ++i) {
      position[sorted[i]] = i;
      out.classes.emplace_back(std::string(sorted[i]));
    }
    count_pairs(
        t, p, sorted.size(), [&](const std::string& x) { return position.find(x)->second; }, out.C);
    return out;
  }
  // Labels of mixed kinds are joined into one list, unique() gives the class list, and codes_of
  // maps each label to its position in it.
  std::vector<data::Label> all = y_true.to_list();
  const std::vector<data::Label> predicted = y_pred.to_list();
  all.insert(all.end(), predicted.begin(), predicted.end());
  out.classes = data::Labels::from_list(all).unique().to_list();
  out.C = stats::confusion_matrix(codes_of(y_true, out.classes), codes_of(y_pred, out.classes), out.classes.size());
  return out;
}

std::pair<std::shared_ptr<plot::Figure>, std::shared_ptr<plot::Axes>> draw_confusion_matrix(
    const NdArray<std::int64_t>& C, const std::vector<std::string>& tick_texts,
    const std::optional<std::string>& positive_text) {
  namespace style = utils::style;
  const style::mplcontext context(style::matrixplotenv());
  const std::size_t k = tick_texts.size();
  auto fig = plot::figure({.layout = std::string("compressed")});
  const auto ax = fig->add_subplot(1, 1, 1);
  std::vector<std::vector<double>> cells(k, std::vector<double>(k));
  // lo and hi are seeded from the first cell, so the matrix must have at least one cell.
  std::int64_t lo = C.values().front(), hi = lo;
  for (std::size_t i = 0; i < k; ++i) {
    for (std::size_t j = 0; j < k; ++j) {
      cells[i][j] = static_cast<double>(C(i, j));
      lo = std::min(lo, C(i, j));
      hi = std::max(hi, C(i, j));
    }
  }
  const auto image = ax->imshow(cells, {.interpolation = "nearest", .integer_valued = true});
  const plot::Colormap& cmap = image->get_cmap();
  const plot::Color dark(cmap(1.0)), light(cmap(0.0));
  // Cells below the midpoint take the cmap(1.0) text colour, the others cmap(0.0). For example,
  // with lo 0 and hi 10 the midpoint is 5: a count of 3 gets cmap(1.0) and 7 gets cmap(0.0).
  const double midpoint = static_cast<double>(hi + lo) / 2.0;
  for (std::size_t i = 0; i < k; ++i) {
    for (std::size_t j = 0; j < k; ++j) {
      // Equal counts leave the colour scale without span: every cell takes the light end,
      // so the text takes the dark one to stay readable.
      const bool dark_text = hi == lo || static_cast<double>(C(i, j)) < midpoint;
      ax->text(static_cast<double>(j), static_cast<double>(i), confusion_cell_text(C(i, j)),
               {.ha = "center", .va = "center", .color = dark_text ? dark : light});
    }
  }
  fig->colorbar(*image);
  std::vector<double> ticks(k);
  for (std::size_t i = 0; i < k; ++i) ticks[i] = static_cast<double>(i);
  // Both axes show the same texts because the matrix is square over one class list; the x labels
  // are kept unrotated.
  ax->set_xticks(ticks, tick_texts, {.rotation = 0.0});
  ax->set_yticks(ticks, tick_texts);
  // Every tick label whose text equals the positive label's text is bolded on both axes; if none
  // matches, all stay normal.
  if (positive_text) {
    for (const auto& labels : {ax->get_xticklabels(), ax->get_yticklabels()}) {
      for (const auto& t : labels) {
        if (t->get_text() == *positive_text) t->set_fontweight("bold");
      }
    }
  }
  return {fig, ax};
}

}  // namespace

// Counts below 100 are printed plainly. Larger counts use the shorter of the plain and the
// two-significant-digit forms, with plain winning ties. For example, 1234567 against "1.2e+06"
// stays plain, while 12345678 becomes "1.2e+07".
std::string confusion_cell_text(std::int64_t count) {
  const std::string plain = std::to_string(count);
  if (count < 100) return plain;
  const std::string scientific = fmt::format("{:.2g}", static_cast<double>(count));
  return plain.size() < scientific.size() ? plain : scientific;
}

Dict _calculate_rating_classification(const Value& config, const Value& /*task_settings*/,
                                      const data::ClassificationData& application_input) {
  return _basic_exception_wrapper([&] {
    const data::Labels& y_pred = application_input.labels;
    const data::Labels& y_true = application_input.target;

    std::optional<data::Label> positive;
    const Value& task_config = config["task_settings"];
    // The positive label is taken only when the key is present and not none; otherwise precision,
    // recall and F1 get no positive code.
    if (task_config.contains("binary_positive_label") && !task_config["binary_positive_label"].is_none()) {
      positive = data::label_from_value(task_config["binary_positive_label"]);
    }
    const bool binary = application_input.is_binary();

    const auto [classes, C] = count_classes(y_true, y_pred);
    std::optional<std::int64_t> positive_code;
    // The positive code is set only for binary input that has a positive label. A label absent
    // from the classes is passed on as −1.
    if (binary && positive) {
      const auto it = std::find(classes.begin(), classes.end(), *positive);
      positive_code = it == classes.end() ? -1 : static_cast<std::int64_t>(it - classes.begin());
    }
    const double accuracy = stats::accuracy_score(C);
    const double balanced = stats::balanced_accuracy_score(C);
    const auto prf = stats::precision_recall_f1(C, positive_code);

    std::vector<std::string> tick_texts;
    for (const auto& c : classes) tick_texts.push_back(label_text(c));
    std::optional<std::string> positive_text;
    // The text is formed even for non-binary input, so a configured positive label is bolded on
    // the chart whenever it appears among the ticks.
    if (positive) positive_text = label_text(*positive);

    const auto [fig, ax] = draw_confusion_matrix(C, tick_texts, positive_text);
    // The language object travels inside config and supplies the chart's title and axis labels.
    const auto& language = *config["language"].as<language::Language>();
    ax->set_title(language.get("performance", "diagrams", "confusion_matrix", "title"));
    ax->set_xlabel(language.get("performance", "diagrams", "confusion_matrix", "xlabel"));
    ax->set_ylabel(language.get("performance", "diagrams", "confusion_matrix", "ylabel"));
    Value chart_data = utils::get_images_json(*ax);

    Dict result;
    result.set("accuracy", accuracy);
    result.set("balanced_accuracy", balanced);
    result.set("precision", prf.precision);
    result.set("recall", prf.recall);
    result.set("f1", prf.f1);
    result.set("confusion_diagram", std::move(chart_data));
    result.set("confusion_matrix_fig", utils::figure_value(fig));
    return result;
  });
}

}  // namespace kalvorcore::evaluation::performance
