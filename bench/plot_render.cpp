// Rendering one typical report figure (grouped bars with value labels and an outside
// legend) to PNG at the report's 600 dpi, and to SVG and PDF; and a dense density scatter
// (10^5 points sorted by density, a colour bar) to PNG at 100 and 600 dpi, SVG and PDF,
// with the size of what it writes (counter "bytes"). bench/plot_render_reference.py times
// the same scatter in the common charting library, for a side-by-side run on one machine.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "kalvorcore/platform/plot/Figure.hpp"

namespace plt = kalvorcore::plot;

namespace {

std::shared_ptr<plt::Figure> typical_figure(int categories) {
  auto fig = plt::figure({.figsize = std::make_pair(6.7, 4.02), .layout = "constrained"});
  auto ax = fig->add_subplot();
  std::vector<std::string> names;
  std::vector<double> ticks;
  for (int s = 0; s < 3; ++s) {
    std::vector<double> x, h;
    for (int c = 0; c < categories; ++c) {
      x.push_back(c + s * 0.3);
      h.push_back(0.3 + 0.6 * ((c * 7 + s * 3) % 10) / 10.0);
    }
    auto bars = ax->bar(x, h, {.width = {0.27}, .align = "edge"});
    ax->bar_label(*bars, {.fmt = "%.2f", .padding = 2, .fontsize = 8});
  }
  for (int c = 0; c < categories; ++c) {
    names.push_back("class " + std::to_string(c));
    ticks.push_back(c + 0.42);
  }
  ax->set_xticks(ticks, names, {.rotation = 45, .ha = "right"});
  ax->set_ylim(0, 1.05);
  ax->set_title("Precision, recall and AP per class");
  ax->set_xlabel("Class");
  ax->set_ylabel("Score");
  ax->legend({.labels = {"Precision", "Recall", "AP"}, .loc = "center left",
              .bbox_to_anchor = std::array<double, 2>{1.02, 0.5}, .borderaxespad = 0});
  return fig;
}

void BM_png_600dpi(benchmark::State& state) {
  auto fig = typical_figure(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(fig->to_png(600));
}
BENCHMARK(BM_png_600dpi)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond);

void BM_svg(benchmark::State& state) {
  auto fig = typical_figure(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(fig->to_svg());
}
BENCHMARK(BM_svg)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond);

void BM_pdf(benchmark::State& state) {
  auto fig = typical_figure(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(fig->to_pdf());
}
BENCHMARK(BM_pdf)->Arg(4)->Unit(benchmark::kMillisecond);

// Predictions against targets as the regression aspect draws them: a Gaussian cloud, each
// point coloured by a density estimate, densest last.
std::shared_ptr<plt::Figure> density_scatter(int n) {
  std::mt19937 gen(7);
  std::normal_distribution<double> nd(0.0, 1.0);
  std::vector<double> t(static_cast<std::size_t>(n)), x(t.size()), y(t.size()), d(t.size());
  for (std::size_t i = 0; i < t.size(); ++i) {
    t[i] = nd(gen);
    x[i] = t[i] + 0.3 * nd(gen);
    y[i] = t[i];
    d[i] = std::exp(-0.5 * (t[i] * t[i] + (x[i] - t[i]) * (x[i] - t[i]) / 0.09));
  }
  std::vector<std::size_t> order(t.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return d[a] < d[b]; });
  std::vector<double> xs, ys, ds;
  for (std::size_t i : order) xs.push_back(x[i]), ys.push_back(y[i]), ds.push_back(d[i]);
  auto fig = plt::figure({.figsize = std::make_pair(6.7, 4.02), .layout = "constrained"});
  auto ax = fig->add_subplot();
  ax->set_aspect("equal");
  auto points = ax->scatter(xs, ys, {.c = ds, .vmin = 0.0, .vmax = 1.0});
  fig->colorbar(*points, {.label = "Sample density"});
  ax->plot({-4, 4}, {-4, 4}, {.linestyle = "--", .alpha = 0.75});
  ax->set_title("Predictions and targets");
  ax->set_xlabel("Prediction");
  ax->set_ylabel("Target");
  return fig;
}

template <class Render>
void run_scatter(benchmark::State& state, Render render) {
  auto fig = density_scatter(static_cast<int>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = render(*fig);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_scatter_png_100dpi(benchmark::State& state) {
  run_scatter(state, [](const plt::Figure& f) { return f.to_png(100); });
}
void BM_scatter_png_600dpi(benchmark::State& state) {
  run_scatter(state, [](const plt::Figure& f) { return f.to_png(600); });
}
void BM_scatter_svg(benchmark::State& state) {
  run_scatter(state, [](const plt::Figure& f) { return f.to_svg(); });
}
void BM_scatter_pdf(benchmark::State& state) {
  run_scatter(state, [](const plt::Figure& f) { return f.to_pdf(); });
}
BENCHMARK(BM_scatter_png_100dpi)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_scatter_png_600dpi)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_scatter_svg)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_scatter_pdf)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
