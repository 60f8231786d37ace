// Box matching at growing sizes: the whole driver over many images, and the per-image
// kernels (IoU matrix, exclusive and best-match assignment) on one image.

#include "kalvorcore/data/utils/match_bounding_boxes.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "kalvorcore/platform/memory/temporaries.hpp"
#include "kalvorcore/log.hpp"

namespace {

using namespace kalvorcore;
using namespace kalvorcore::data::utils;

// Image size. The generators keep every ground-truth box inside it, with origins up to 40 short of
// each edge and sides of 10 to 40.
constexpr double W = 640, H = 480;
// Ten IoU thresholds, 0.5 to 0.95 in steps of 0.05, shared by the whole-driver runs and the
// per-image kernels.
const std::vector<double> thresholds = {0.5, 0.55, 0.6, 0.65, 0.7, 0.75, 0.8, 0.85, 0.9, 0.95};

// One box per index across all five vectors, in corner form.
struct Boxes {
  std::vector<double> x1, y1, x2, y2;
  std::vector<std::int64_t> labels;
};

// `n_gt` objects inside the image; `n_pred` predictions, most of them jittered copies of an
// object (so that matching has real work), the rest anywhere.
std::pair<Boxes, Boxes> image_boxes(std::mt19937_64& rng, std::size_t n_pred, std::size_t n_gt) {
  std::uniform_real_distribution<double> ux(0, W - 40), uy(0, H - 40), size(10, 40), jitter(-4, 4), coin(0, 1);
  std::uniform_int_distribution<std::int64_t> label(0, 2);
  Boxes gt, pred;
  for (std::size_t j = 0; j < n_gt; ++j) {
    const double x = ux(rng), y = uy(rng);
    gt.x1.push_back(x);
    gt.y1.push_back(y);
    gt.x2.push_back(x + size(rng));
    gt.y2.push_back(y + size(rng));
    gt.labels.push_back(label(rng));
  }
  // Needs n_gt of at least one, since the picked index runs from 0 to n_gt - 1.
  std::uniform_int_distribution<std::size_t> pick(0, n_gt - 1);
  for (std::size_t i = 0; i < n_pred; ++i) {
    // About 70% of predictions copy an object with each coordinate moved by up to 4 pixels; the
    // rest are placed the way objects are.
    if (coin(rng) < 0.7) {
      const std::size_t j = pick(rng);
      pred.x1.push_back(std::clamp(gt.x1[j] + jitter(rng), 0.0, W));
      pred.y1.push_back(std::clamp(gt.y1[j] + jitter(rng), 0.0, H));
      // The far corner is clamped no lower than the near one, so a jittered box never gets a
      // negative width or height.
      pred.x2.push_back(std::clamp(gt.x2[j] + jitter(rng), pred.x1.back(), W));
      pred.y2.push_back(std::clamp(gt.y2[j] + jitter(rng), pred.y1.back(), H));
      // Four in five copies keep the object's label; the others draw a fresh one, which may still
      // agree.
      pred.labels.push_back(coin(rng) < 0.8 ? gt.labels[j] : label(rng));
    } else {
      const double x = ux(rng), y = uy(rng);
      pred.x1.push_back(x);
      pred.y1.push_back(y);
      pred.x2.push_back(x + size(rng));
      pred.y2.push_back(y + size(rng));
      pred.labels.push_back(label(rng));
    }
  }
  // Predictions come first, and callers unpack the pair as [pred, gt].
  return {pred, gt};
}

Table as_table(const Boxes& b, const char* label_column, std::vector<double>* confidence) {
  std::vector<Table::NamedColumn> cols = {{label_column, Column(b.labels)},
                                          {"xmin", Column(b.x1)},
                                          {"ymin", Column(b.y1)},
                                          {"xmax", Column(b.x2)},
                                          {"ymax", Column(b.y2)}};
  // Only prediction tables get a confidence column, and it is placed first.
  if (confidence) cols.insert(cols.begin(), {"confidence", Column(*confidence)});
  return Table::from_columns(std::move(cols));
}

struct DataSet {
  ImageTables annotations, predictions;
};

DataSet data_set(std::size_t images, std::size_t n_pred, std::size_t n_gt) {
  // The seed is fixed, so every run with the same arguments matches the same boxes.
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> conf(0, 1);
  DataSet d;
  std::vector<std::string> names;
  for (std::size_t k = 0; k < images; ++k) {
    const std::string name = "img" + std::to_string(k);
    names.push_back(name);
    auto [pred, gt] = image_boxes(rng, n_pred, n_gt);
    std::vector<double> c(n_pred);
    for (double& x : c) x = conf(rng);
    d.predictions.emplace(name, as_table(pred, "labels", &c));
    d.annotations.emplace(name, as_table(gt, "target", nullptr));
  }
  // The __meta__ table, indexed by the image names, gives each image its width and height.
  d.annotations.emplace("__meta__", Table::from_columns({{"width", Column(std::vector<double>(images, W))},
                                                         {"height", Column(std::vector<double>(images, H))}},
                                                        Index(names)));
  return d;
}

// Arguments: images, predictions per image, ground-truth objects per image.
void BM_match_bboxes_and_flatten(benchmark::State& state, const char* strategy) {
  set_log_level(LogLevel::warning);
  const DataSet d = data_set(state.range(0), state.range(1), state.range(2));
  // The strategy comes from the capture name, exclusive or max, and the thresholds are the ten
  // above.
  const BoxMatchingSettings settings{.bbox_format = "xyxy",
                                     .confidence_thr = 0.0,
                                     .bbox_clipping = "",
                                     .bbox_matching = strategy,
                                     .bbox_ious = thresholds};
  // As kalvor runs the matching: within the call's buffer pool, whose pages the flags and
  // match indices of one run hand on to the next.
  memory::BufferPool pool;
  // The scope is declared after the pool so it ends first, and both span the whole timing loop.
  const memory::PoolScope scope(pool);
  for (auto _ : state) benchmark::DoNotOptimize(match_bboxes_and_flatten(settings, d.annotations, d.predictions));
  // Items are images, so rates compare across the 50-, 500- and 5000-image runs.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK_CAPTURE(BM_match_bboxes_and_flatten, exclusive, "exclusive")
    ->Args({50, 100, 20})
    ->Args({500, 100, 20})
    ->Args({5000, 100, 20})
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_match_bboxes_and_flatten, max, "max")
    ->Args({500, 100, 20})
    ->Args({5000, 100, 20})
    ->Unit(benchmark::kMillisecond);

// A box array (float-valued, corner form).
NdArray<double> corner(const Boxes& b) {
  NdArray<double> a(Shape{b.x1.size(), 4});
  for (std::size_t i = 0; i < b.x1.size(); ++i) {
    // Coordinates pass through float before they are stored, so the kernels see float precision in
    // a double array.
    a(i, 0) = static_cast<float>(b.x1[i]);
    a(i, 1) = static_cast<float>(b.y1[i]);
    a(i, 2) = static_cast<float>(b.x2[i]);
    a(i, 3) = static_cast<float>(b.y2[i]);
  }
  return a;
}

struct OneImage {
  NdArray<double> iou;
  NdArray<std::uint8_t> labels;
};

// Seed 11 fixes the image. IoUs of pairs whose labels differ are zeroed, so only same-label pairs
// can match.
OneImage one_image(std::size_t n_pred, std::size_t n_gt) {
  std::mt19937_64 rng(11);
  const auto [pred, gt] = image_boxes(rng, n_pred, n_gt);
  OneImage o{_bbox_iou_xyxy(corner(pred), corner(gt), ClipBounds{0, 0, W, H}),
             NdArray<std::uint8_t>(Shape{n_pred, n_gt})};
  for (std::size_t i = 0; i < n_pred; ++i)
    for (std::size_t j = 0; j < n_gt; ++j) {
      // The entry is 1 where the labels agree and 0 otherwise; multiplying the IoU by it does the
      // masking.
      o.labels(i, j) = pred.labels[i] == gt.labels[j];
      o.iou(i, j) *= o.labels(i, j);
    }
  return o;
}

void BM_bbox_iou_xyxy(benchmark::State& state) {
  std::mt19937_64 rng(3);
  // Arguments are predictions, then ground-truth objects, and the IoU matrix is predictions by
  // objects.
  const auto [pred, gt] = image_boxes(rng, state.range(0), state.range(1));
  const NdArray<double> a = corner(pred), b = corner(gt);
  for (auto _ : state) benchmark::DoNotOptimize(_bbox_iou_xyxy(a, b, ClipBounds{0, 0, W, H}));
}
BENCHMARK(BM_bbox_iou_xyxy)->Args({100, 20})->Args({1000, 200});

void BM_match_exclusively(benchmark::State& state) {
  const OneImage o = one_image(state.range(0), state.range(1));
  for (auto _ : state) benchmark::DoNotOptimize(_match_bboxes_exclusively(thresholds, o.iou, o.labels));
}
// Sizes are predictions and objects per image, from 100 × 20 up to 1000 × 300.
BENCHMARK(BM_match_exclusively)->Args({100, 20})->Args({300, 100})->Args({1000, 300});

void BM_match_non_exclusively(benchmark::State& state) {
  const OneImage o = one_image(state.range(0), state.range(1));
  for (auto _ : state) benchmark::DoNotOptimize(_match_bboxes_non_exclusively(thresholds, o.iou, o.labels));
}
BENCHMARK(BM_match_non_exclusively)->Args({100, 20})->Args({1000, 300});

}  // namespace
