#pragma once

// The report's chart pool (internal): the threads that save the report's charts as PNG
// files, and how many of them a run may start.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kalvorcore::plot {
class Figure;
}

namespace kalvorcore::reporting::detail {

struct Chart {
  std::shared_ptr<plot::Figure> figure;
  std::string path;  // the PNG file it is saved as
};

// The CPUs a cgroup CPU quota grants the process, rounded up (a quota of 1.5 CPUs gives
// 2): the smallest over the process's cgroup and its ancestors, from cgroup v2 `cpu.max`
// ("<quota> <period>", "max" for none) or cgroup v1 `cpu.cfs_quota_us` /
// `cpu.cfs_period_us` (-1 for none). nullopt where no quota is set or nothing can be read.
// Reads /proc/self/cgroup, /proc/self/mountinfo and the cgroup files, each under `root`
// (tests point it at a constructed tree).
std::optional<std::size_t> cgroup_cpu_limit(const std::filesystem::path& root = "/");

// How many threads may save charts: the CPUs the calling thread may run on
// (sched_getaffinity), lowered to a cgroup quota where one is set, at most 8, and at
// most the value of the environment variable KALVOR_THREADS where that is a whole number
// from 1 up. Any other value of KALVOR_THREADS ("0", "-2", "four", "") is ignored with a
// warning on the "Kalvor" channel. At least 1.
std::size_t chart_threads();

// Saves each chart as PNG at `dpi` into its path and logs "Generate PDF file: charts
// rendered <n> of <N>" as each is done (always from the calling thread). With room for one
// thread only (chart_threads() or the number of charts is 1), every chart is saved on the
// calling thread in order and no thread is started; otherwise on min(chart_threads(), N)
// threads named "kalvor-chart", all joined before the call returns, with a bounded number
// of chart rasters alive at once. The first chart (in order) that fails stops the rest
// from starting, and its error is raised once every thread has finished.
void save_charts(const std::vector<const Chart*>& charts, double dpi);

}  // namespace kalvorcore::reporting::detail
