#include "kalvorcore/reporting/chart_pool.hpp"

#include <fmt/format.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string_view>
#include <thread>

#include "kalvorcore/log.hpp"
#include "kalvorcore/platform/plot/Axes.hpp"
#include "kalvorcore/platform/plot/Figure.hpp"
#include "kalvorcore/platform/plot/artists.hpp"
#include "kalvorcore/platform/plot/render.hpp"
#include "kalvorcore/platform/plot/text_context.hpp"

namespace kalvorcore::reporting::detail {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t max_threads = 8;

// The CPUs the calling thread may run on; the machine's count where the mask cannot be read.
std::size_t affinity_cpus() {
  for (int cpus = 1024; cpus <= (1 << 20); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) break;
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    const int got = sched_getaffinity(0, size, set);
    const int count = got == 0 ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    if (got == 0 && count > 0) return static_cast<std::size_t>(count);
    if (got != 0 && errno != EINVAL) break;  // EINVAL: the kernel's mask is larger than ours
  }
  const unsigned cores = std::thread::hardware_concurrency();
  return cores == 0 ? 1 : cores;
}

std::vector<std::string> words_of(const std::string& line, char separator) {
  std::vector<std::string> words;
  std::string word;
  std::istringstream in(line);
  while (std::getline(in, word, separator)) words.push_back(word);
  return words;
}

std::optional<std::string> first_line(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  return line;
}

std::optional<long long> whole_number(std::string_view text) {
  long long n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// ceil(quota / period) CPUs, for a quota that is set.
std::optional<std::size_t> cpus_of(std::optional<long long> quota, std::optional<long long> period) {
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  return static_cast<std::size_t>(std::max<long long>(1, (*quota + *period - 1) / *period));
}

// A quota in one cgroup folder: v2 "cpu.max", else v1's two files.
std::optional<std::size_t> folder_limit(const fs::path& dir, bool v2) {
  if (v2) {
    const auto line = first_line(dir / "cpu.max");
    if (!line) return std::nullopt;
    const auto fields = words_of(*line, ' ');
    if (fields.size() != 2 || fields[0] == "max") return std::nullopt;
    return cpus_of(whole_number(fields[0]), whole_number(fields[1]));
  }
  const auto quota = first_line(dir / "cpu.cfs_quota_us");
  const auto period = first_line(dir / "cpu.cfs_period_us");
  if (!quota || !period) return std::nullopt;
  return cpus_of(whole_number(*quota), whole_number(*period));
}

// A field of /proc/self/mountinfo as the kernel escapes it: a space, tab, newline or
// backslash of a path is written as three octal digits (\040, \011, \012, \134).
std::string unescape_mount_field(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  const auto octal = [](char c) { return c >= '0' && c <= '7'; };
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && octal(field[i + 1]) && octal(field[i + 2]) &&
        octal(field[i + 3])) {
      out += static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) | (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

// The components of a cgroup path, empty ones and "." dropped; nullopt when one is "..":
// a cgroup outside the namespace's root (or a path that climbs) names no folder below a mount.
std::optional<std::vector<std::string>> path_components(const std::string& path) {
  std::vector<std::string> parts;
  for (const std::string& part : words_of(path, '/')) {
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    parts.push_back(part);
  }
  return parts;
}

// The smallest quota from the cgroup `path` (as /proc/self/cgroup gives it) up to the root
// of the hierarchy mounted at `mount_point` from the hierarchy's folder `mount_root` (both
// as mountinfo writes them). A mount whose root is not the cgroup or one of its ancestors,
// compared component by component, shows none of the cgroup's folders: no quota from it.
std::optional<std::size_t> hierarchy_limit(const fs::path& root, std::string_view mount_root,
                                           std::string_view mount_point, const std::string& path, bool v2) {
  const auto below = path_components(path);
  const auto base = path_components(unescape_mount_field(mount_root));
  const std::string point = unescape_mount_field(mount_point);
  if (!below || !base || !path_components(point)) return std::nullopt;
  if (base->size() > below->size() || !std::equal(base->begin(), base->end(), below->begin())) return std::nullopt;
  fs::path dir = root / fs::path(point).relative_path();
  std::optional<std::size_t> limit = folder_limit(dir, v2);
  for (std::size_t i = base->size(); i < below->size(); ++i) {
    dir /= (*below)[i];
    if (const auto here = folder_limit(dir, v2)) limit = limit ? std::min(*limit, *here) : *here;
  }
  return limit;
}

// Bytes of chart rasters (and of the image rasters drawn into them) that may be alive at
// once: a few report charts (a 600-dpi chart of the house size is 39 MB, a square heat map
// 65 MB), so that memory stays bounded whatever the number of charts and cores. A chart
// larger than this still renders, alone.
constexpr std::size_t raster_budget = std::size_t{192} << 20;

// What drawing a chart holds besides its raster: each smoothly resampled image is drawn
// from a raster of its own at the chart's resolution (counted as large as the chart's).
std::size_t transient_bytes(const plot::Figure& figure, std::size_t raster) {
  std::size_t images = 0;
  for (const auto& ax : figure.axes()) {
    for (const auto& image : ax->images()) images += image->get_interpolation() == "gaussian" ? 1 : 0;
  }
  return images * raster;
}

}  // namespace

std::optional<std::size_t> cgroup_cpu_limit(const fs::path& root) {
  std::ifstream cgroups(root / "proc/self/cgroup");
  std::string v2_path, v1_path;
  bool v2 = false, v1 = false;
  for (std::string line; std::getline(cgroups, line);) {
    // "<id>:<controllers>:<path>"; v2 has id 0 and no controllers.
    const std::size_t a = line.find(':'), b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos) continue;
    const std::string id = line.substr(0, a), controllers = line.substr(a + 1, b - a - 1), path = line.substr(b + 1);
    if (id == "0" && controllers.empty()) {
      v2 = true;
      v2_path = path;
    }
    for (const std::string& c : words_of(controllers, ',')) {
      if (c == "cpu") {
        v1 = true;
        v1_path = path;
      }
    }
  }
  if (!v1 && !v2) return std::nullopt;
  // "<id> <parent> <major:minor> <root> <mount point> <options> ... - <type> <source> <super options>"
  std::ifstream mounts(root / "proc/self/mountinfo");
  std::optional<std::size_t> limit;
  auto take = [&](std::optional<std::size_t> l) {
    if (l) limit = limit ? std::min(*limit, *l) : *l;
  };
  for (std::string line; std::getline(mounts, line);) {
    const auto fields = words_of(line, ' ');
    const auto dash = std::find(fields.begin(), fields.end(), "-");
    if (fields.size() < 5 || dash == fields.end() || fields.end() - dash < 4) continue;
    const std::string& type = dash[1];
    if (type == "cgroup2" && v2) {
      take(hierarchy_limit(root, fields[3], fields[4], v2_path, true));
    } else if (type == "cgroup" && v1) {
      const auto options = words_of(dash[3], ',');
      if (std::find(options.begin(), options.end(), "cpu") != options.end())
        take(hierarchy_limit(root, fields[3], fields[4], v1_path, false));
    }
  }
  return limit;
}

std::size_t chart_threads() {
  std::size_t threads = std::min(affinity_cpus(), max_threads);
  if (const auto quota = cgroup_cpu_limit()) threads = std::min(threads, *quota);
  if (const char* setting = std::getenv("KALVOR_THREADS")) {
    const std::string_view text(setting);
    std::size_t n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    const bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
    if (digits && ec == std::errc::result_out_of_range) {
      // Larger than any count: no cap.
    } else if (digits && ec == std::errc() && end == text.data() + text.size() && n >= 1) {
      threads = std::min(threads, n);
    } else {
      log::warning(fmt::format("KALVOR_THREADS='{}' is not a whole number of at least 1; it is ignored", text));
    }
  }
  return std::max<std::size_t>(threads, 1);
}

void save_charts(const std::vector<const Chart*>& charts, double dpi) {
  using plot::detail::RasterMemory;
  const std::size_t total = charts.size();
  if (total == 0) return;
  const std::size_t threads = std::min(chart_threads(), total);
  if (threads == 1) {
    // Nothing to share: the calling thread saves them in order, in one raster memory.
    RasterMemory memory;
    for (std::size_t i = 0; i < total; ++i) {
      plot::detail::write_figure_file(charts[i]->path, plot::detail::render(*charts[i]->figure, "png", dpi, &memory));
      log::info(fmt::format("Generate PDF file: charts rendered {} of {}", i + 1, total));
    }
    return;
  }

  // Drawing a chart touches only that chart, its own cairo surface and the pango objects of
  // its thread; the process-wide chart settings are only read meanwhile, as this thread
  // waits. Raster memory is kept for the next chart (by whichever thread), and spare memory
  // is given up when a chart needs room.
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t next = 0, finished = 0, running = 0;
  std::size_t in_use = 0;  // bytes of all raster memories (spare or drawn into) and of running drawings' images
  std::vector<std::unique_ptr<RasterMemory>> spare;
  std::exception_ptr error;
  std::size_t error_at = total;

  // The costliest charts first, so that none of them is left to run alone at the end.
  std::vector<std::size_t> order(total);
  std::vector<std::size_t> cost(total);
  for (std::size_t i = 0; i < total; ++i) {
    order[i] = i;
    const std::size_t raster = plot::detail::png_raster_bytes(*charts[i]->figure, dpi);
    cost[i] = raster + transient_bytes(*charts[i]->figure, raster);
  }
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return cost[a] > cost[b]; });

  // A spare memory for `raster` bytes (the smallest that holds them, else the largest), or
  // null for a new one.
  auto best_spare = [&](std::size_t raster) {
    std::size_t best = spare.size();
    for (std::size_t k = 0; k < spare.size(); ++k) {
      const std::size_t c = spare[k]->capacity();
      if (best == spare.size()) {
        best = k;
        continue;
      }
      const std::size_t b = spare[best]->capacity();
      if ((c >= raster && (b < raster || c < b)) || (b < raster && c > b)) best = k;
    }
    return best;
  };

  auto work = [&] {
    std::unique_lock lock(mutex);
    while (next < total && !error) {
      const std::size_t i = order[next++];
      const plot::Figure& figure = *charts[i]->figure;
      const std::size_t raster = plot::detail::png_raster_bytes(figure, dpi);
      const std::size_t extra = transient_bytes(figure, raster);
      std::size_t pick = 0, growth = 0;
      while (!error) {
        pick = best_spare(raster);
        const std::size_t held = pick < spare.size() ? spare[pick]->capacity() : 0;
        growth = std::max(raster, held) - held;
        if (running == 0 || in_use + growth + extra <= raster_budget) break;
        // Room from a spare memory that this chart will not use, else from the next to finish.
        std::size_t drop = spare.size();
        for (std::size_t k = 0; k < spare.size(); ++k) {
          if (k != pick && (drop == spare.size() || spare[k]->capacity() < spare[drop]->capacity())) drop = k;
        }
        if (drop < spare.size()) {
          in_use -= spare[drop]->capacity();
          spare.erase(spare.begin() + static_cast<std::ptrdiff_t>(drop));
          continue;
        }
        changed.wait(lock);
      }
      if (error) {
        ++finished;
        changed.notify_all();
        break;
      }
      std::unique_ptr<RasterMemory> memory;
      if (pick < spare.size()) {
        memory = std::move(spare[pick]);
        spare.erase(spare.begin() + static_cast<std::ptrdiff_t>(pick));
      } else {
        memory = std::make_unique<RasterMemory>();
      }
      const std::size_t counted = memory->capacity() + growth;
      in_use += growth + extra;
      ++running;
      lock.unlock();
      std::exception_ptr failed;
      try {
        plot::detail::write_figure_file(charts[i]->path, plot::detail::render(figure, "png", dpi, memory.get()));
      } catch (...) {
        failed = std::current_exception();
      }
      lock.lock();
      in_use = in_use - extra - counted + memory->capacity();
      spare.push_back(std::move(memory));
      --running;
      if (failed && i < error_at) {
        error = failed;
        error_at = i;
      }
      ++finished;
      changed.notify_all();
    }
  };
  std::vector<std::thread> pool;
  try {
    for (std::size_t t = 0; t < threads; ++t) {
      pool.emplace_back([&work] {
        // A name of its own, so that a host can tell these threads from its own (top -H, ps -L).
        pthread_setname_np(pthread_self(), "kalvor-chart");
        // Pango's font lookup threads, started while this one lays text out, take this name
        // rather than the pool's; one font map serves all the charts this thread draws.
        plot::name_font_lookups("kalvor-font");
        const plot::FontScope fonts;
        work();
      });
    }
  } catch (...) {
    // No thread to be had: whatever started finishes the work.
    if (pool.empty()) {
      work();
    }
  }
  std::size_t logged = 0;
  {
    std::unique_lock lock(mutex);
    while (true) {
      changed.wait(lock, [&] { return finished > logged || finished == total || (error && next == finished); });
      const std::size_t now = finished;
      const bool failed = error != nullptr;
      const bool stop = now == total || (failed && next == finished);
      lock.unlock();
      // Only charts that were saved count as rendered.
      for (; logged < now && !failed; ++logged)
        log::info(fmt::format("Generate PDF file: charts rendered {} of {}", logged + 1, total));
      logged = now;
      lock.lock();
      if (stop) break;
    }
  }
  for (std::thread& t : pool) t.join();
  if (error) std::rethrow_exception(error);
}

}  // namespace kalvorcore::reporting::detail
