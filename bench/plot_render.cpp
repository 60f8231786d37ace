// Rendering one typical report figure (grouped bars with value labels and an outside
// legend) to PNG at the report's 600 dpi, and to SVG and PDF.
#include <benchmark/benchmark.h>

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

}  // namespace
