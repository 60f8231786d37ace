#include "kalvorcore/evaluation/performance/detection.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <memory>
#include <span>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "kalvorcore/data/types.hpp"
#include "kalvorcore/errors/exceptions.hpp"
#include "kalvorcore/evaluation/performance/average_precision.hpp"
#include "kalvorcore/language/Language.hpp"
#include "kalvorcore/log.hpp"
#include "kalvorcore/platform/plot/Figure.hpp"
#include "kalvorcore/platform/value/repr.hpp"
#include "kalvorcore/utils/FigureObject.hpp"
#include "kalvorcore/utils/get_pyplot_bar.hpp"
#include "kalvorcore/utils/get_pyplot_json.hpp"
#include "kalvorcore/utils/style.hpp"

namespace kalvorcore::evaluation::performance {

namespace {

// Element i of a column, out_of_range past its end (as the vectors it replaces did).
template <class T>
T checked(std::span<const T> column, std::size_t i) {
  if (i >= column.size()) throw std::out_of_range("row past the end of a column");
  return column[i];
}

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

std::string label_text(const data::Label& label) {
  if (const auto* i = std::get_if<std::int64_t>(&label)) return std::to_string(*i);
  return std::get<std::string>(label);
}

// One value per class; NaN marks a class where the metric is undefined.
double masked_mean(const std::vector<double>& values) {
  double sum = 0.0;
  std::size_t count = 0;
  for (double v : values) {
    if (std::isnan(v)) continue;
    sum += v;
    ++count;
  }
  return count == 0 ? nan : sum / static_cast<double>(count);
}

double round4(double x) { return py_round(x, 4) + 0.0; }

// True-positive flags of one class's predictions: in falling confidence (`order`, the
// order of the precision-recall curve) the first prediction matched to an object is a true
// positive, a later one matched to the same object a false positive, so an object yields at
// most one true positive. Without match indices every matched prediction took an object of
// its own (the flags are handed back as they are). `taken` marks the objects already
// matched; it is left all false again.
std::vector<double> true_positives(std::vector<double> flags, std::span<const std::size_t> order,
                                   const std::vector<std::int64_t>& gt_index, std::vector<char>& taken) {
  if (gt_index.empty()) return flags;
  std::vector<double> tp(flags.size(), 0.0);
  std::vector<std::size_t> marked;
  for (const std::size_t p : order) {
    if (flags[p] == 0.0) continue;
    const std::int64_t g = gt_index[p];
    if (g >= 0) {
      const auto object = static_cast<std::size_t>(g);
      if (object >= taken.size()) taken.resize(object + 1, 0);
      if (taken[object] != 0) continue;
      taken[object] = 1;
      marked.push_back(object);
    }
    tp[p] = flags[p];
  }
  for (const std::size_t object : marked) taken[object] = 0;
  return tp;
}

// The position of each label in `classes`, -1 for a label that is none of them (a label
// of the other kind included); looked up once rather than compared per class.
std::vector<std::int32_t> class_codes(const data::Labels& labels, const std::vector<data::Label>& classes) {
  std::vector<std::int32_t> codes(labels.size(), -1);
  if (labels.is_int()) {
    std::unordered_map<std::int64_t, std::int32_t> code;
    for (std::size_t i = 0; i < classes.size(); ++i) {
      if (const auto* v = std::get_if<std::int64_t>(&classes[i])) code.emplace(*v, static_cast<std::int32_t>(i));
    }
    const auto& values = labels.ints();
    for (std::size_t p = 0; p < values.size(); ++p) {
      if (const auto it = code.find(values[p]); it != code.end()) codes[p] = it->second;
    }
  } else {
    std::unordered_map<std::string_view, std::int32_t> code;
    for (std::size_t i = 0; i < classes.size(); ++i) {
      if (const auto* v = std::get_if<std::string>(&classes[i])) code.emplace(*v, static_cast<std::int32_t>(i));
    }
    const auto& values = labels.texts();
    for (std::size_t p = 0; p < values.size(); ++p) {
      if (const auto it = code.find(values[p]); it != code.end()) codes[p] = it->second;
    }
  }
  return codes;
}

// The rows of each class in input order.
std::vector<std::vector<std::size_t>> rows_by_class(const std::vector<std::int32_t>& codes, std::size_t k) {
  std::vector<std::vector<std::size_t>> rows(k);
  for (std::size_t p = 0; p < codes.size(); ++p) {
    if (codes[p] >= 0) rows[static_cast<std::size_t>(codes[p])].push_back(p);
  }
  return rows;
}

}  // namespace

Dict _calculate_rating_detection(const Value& config, const Value& /*task_settings*/,
                                 const data::DetectionData& application_input) {
  return _basic_exception_wrapper([&] {
    namespace style = utils::style;
    const auto& language = *config["language"].as<language::Language>();
    const data::DetectionObjects& pred = application_input.predictions;
    const data::DetectionObjects& gt = application_input.groundtruth;
    const std::vector<data::Label> classes = gt.distinct_classes.to_list();
    const std::size_t k = classes.size();
    const std::vector<double> no_confidence;
    const std::span<const double> confidence =
        pred.confidence ? pred.confidence->values() : std::span<const double>(no_confidence);
    const std::vector<std::int64_t> no_index;
    // The class rows, their confidences and falling-confidence order do not depend on the
    // threshold: found once.
    const std::vector<std::vector<std::size_t>> pred_rows = rows_by_class(class_codes(pred.labels, classes), k);
    const std::vector<std::vector<std::size_t>> gt_rows = rows_by_class(class_codes(gt.labels, classes), k);
    std::vector<std::vector<double>> class_confidence(k);
    std::vector<std::vector<std::size_t>> class_order(k);
    for (std::size_t i = 0; i < k; ++i) {
      class_confidence[i].reserve(pred_rows[i].size());
      for (const std::size_t p : pred_rows[i]) class_confidence[i].push_back(checked(confidence, p));
      class_order[i] = falling_confidence_order(class_confidence[i]);
    }
    std::vector<char> taken;

    Dict result;
    for (const double thr : application_input.iou_scores) {
      log::info(fmt::format("Calculate performance metrics for IoU {:.4f}", thr));
      const std::span<const double> pred_flags = pred.matched.at(thr).values();
      const std::span<const double> gt_flags = gt.matched.at(thr).values();
      const NdArray<std::int64_t>* index_of_thr = pred.matched_index.find(thr);
      const std::span<const std::int64_t> pred_gt =
          index_of_thr != nullptr ? index_of_thr->values() : std::span<const std::int64_t>(no_index);
      std::vector<double> precision(k, 0.0), recall(k, 0.0), f1score(k, 0.0), average_precision(k, 0.0);
      std::vector<std::pair<std::vector<double>, std::vector<double>>> plot_data;
      std::vector<std::string> plot_legend;

      for (std::size_t i = 0; i < k; ++i) {
        const data::Label& c = classes[i];
        const std::vector<double>& c_conf = class_confidence[i];
        std::vector<double> c_flags;
        std::vector<std::int64_t> c_gt;
        c_flags.reserve(pred_rows[i].size());
        for (const std::size_t p : pred_rows[i]) {
          c_flags.push_back(checked(pred_flags, p));
          if (!pred_gt.empty()) c_gt.push_back(checked(pred_gt, p));
        }
        const auto num_gt = static_cast<std::int64_t>(gt_rows[i].size());
        double gt_matched = 0.0;
        for (const std::size_t g : gt_rows[i]) gt_matched += checked(gt_flags, g);
        if (c_flags.empty() || num_gt == 0) {
          // No predictions: precision is 0/0, but a class whose objects are all missed scores
          // recall, AP and F1 0 (counted in the means). No objects: recall, AP and F1 are
          // undefined, and predictions of the class score precision 0.
          if (c_flags.empty()) {
            log::info(fmt::format("Performance evaluation: no predictions found for class {}.", label_text(c)));
            precision[i] = nan;
          }
          if (num_gt == 0) {
            log::info(fmt::format("Performance evaluation: no ground-truth found for class {}.", label_text(c)));
            recall[i] = nan;
          }
          average_precision[i] = f1score[i] = num_gt == 0 ? nan : 0.0;
          continue;
        }
        // Precision, recall and AP count the same true positives: the matched objects.
        const std::size_t c_count = c_flags.size();
        const std::vector<double> c_tp = true_positives(std::move(c_flags), class_order[i], c_gt, taken);
        double tp = 0.0;
        for (double f : c_tp) tp += f;
        precision[i] = tp / static_cast<double>(c_count);
        recall[i] = gt_matched / static_cast<double>(num_gt);
        f1score[i] =
            precision[i] + recall[i] <= 0.0 ? 0.0 : 2.0 * (precision[i] * recall[i]) / (precision[i] + recall[i]);
        auto curve = _average_precision_in_order(c_tp, c_conf, class_order[i], num_gt,
                                                 static_cast<std::int64_t>(std::llround(gt_matched)));
        average_precision[i] = curve.average_precision;
        plot_data.emplace_back(std::move(curve.recall), std::move(curve.precision));
        plot_legend.push_back(label_text(c));
      }

      const std::string t = fmt::format("{:.4f}", thr);
      std::shared_ptr<plot::Figure> pr_fig;
      Dict pr_json;
      {
        const style::mplcontext context(style::defaultplotenv());
        pr_fig = plot::figure();
        const auto ax = pr_fig->add_subplot(1, 1, 1);
        ax->set_xlim(0.0, 1.0);
        ax->set_ylim(0.0, 1.02);
        const std::string title = language.get("performance", "diagrams", "precision_recall", "title");
        const std::string xlabel = language.get("performance", "diagrams", "precision_recall", "xlabel");
        const std::string ylabel = language.get("performance", "diagrams", "precision_recall", "ylabel");
        ax->set_title(title);
        ax->set_xlabel(xlabel);
        ax->set_ylabel(ylabel);
        List xs, ys;
        const List& cycle = style::color_cycle();
        for (std::size_t j = 0; j < plot_data.size(); ++j) {
          // A curve holds about one point per prediction of its class: held once, packed at
          // 8 bytes a point, and shared by the figure's line and the chart data.
          auto r = std::make_shared<const std::vector<double>>(std::move(plot_data[j].first));
          auto p = std::make_shared<const std::vector<double>>(std::move(plot_data[j].second));
          const auto line = ax->plot({}, {}, {.color = plot::Color(cycle[j % cycle.size()].as_str()), .marker = "None"});
          // Past the colour cycle, the next dash pattern tells the curve apart.
          plot::set_cycle_round(*line, j / cycle.size());
          line->set_data(r, p);
          xs.push_back(Value::packed_shared(std::move(r)));
          ys.push_back(Value::packed_shared(std::move(p)));
        }
        pr_json.set("type", "line");
        pr_json.set("x", std::move(xs));
        pr_json.set("y", std::move(ys));
        pr_json.set("title", title);
        pr_json.set("xlabel", xlabel);
        pr_json.set("ylabel", ylabel);
        ax->legend({.labels = plot_legend,
                    .loc = "center left",
                    .bbox_to_anchor = std::array{1.02, 0.5},
                    .borderaxespad = 0.0});
      }

      const std::string bar_xlabel =
          language.get("performance", "diagrams", "bar_chart_detection_performance", "xlabel");
      const std::string bar_ylabel =
          language.get("performance", "diagrams", "bar_chart_detection_performance", "ylabel");
      const auto bar = utils::get_bar_chart_pyplot({
          .values = {precision, recall, average_precision},
          .category_names = data::label_list(gt.distinct_classes),
          .title = language.get("performance", "diagrams", "bar_chart_detection_performance", "title"),
          .xlabel = bar_xlabel,
          .ylabel = bar_ylabel,
          .ylimits = std::pair{0.0, 1.05},
          .legend_opts = plot::LegendArgs{.labels = {"Precision", "Recall", "AP"}},
          .label_decimals = 2,
      });
      Value bar_json = utils::get_bar_chart_json(*bar.axes, bar_xlabel, bar_ylabel);

      Dict entry;
      entry.set("ap", round4(masked_mean(average_precision)));
      entry.set("precision", round4(masked_mean(precision)));
      entry.set("recall", round4(masked_mean(recall)));
      entry.set("f1", round4(masked_mean(f1score)));
      entry.set("precision_recall_curve_iou_" + t + "_fig", utils::figure_value(pr_fig));
      entry.set("precision_recall_curve", Value(std::move(pr_json)));
      entry.set("bar_chart_detection_performance_iou_" + t + "_fig", utils::figure_value(bar.figure));
      entry.set("bar_chart_detection_performance", std::move(bar_json));
      result.set("iou_" + t, Value(std::move(entry)));
    }
    return result;
  });
}

}  // namespace kalvorcore::evaluation::performance
