// The report's chart pool: how many threads it may start (affinity mask, cgroup quota,
// KALVOR_THREADS), that it starts none where one is all it may use, which threads a report
// runs (its own and pango's font lookups), and that the charts and the report come out the
// same whatever the number of threads.

#include "kalvorcore/reporting/chart_pool.hpp"

#include <dlfcn.h>
#include <fmt/format.h>
#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kalvorcore/platform/plot/Axes.hpp"
#include "report_fixture.hpp"
#include "tests/support/log_capture.hpp"

// Pango runs each font lookup on two threads of its own, one calling FcFontSetMatch and one
// FcFontSetSort. These stand in for fontconfig's (the program's own definitions come first)
// and note the name of every thread that calls them and the pattern it looks up.
namespace {
struct FontLookups {
  std::mutex mutex;
  bool noting = false;
  std::vector<std::pair<std::string, std::string>> calls;  // thread name, pattern
};
FontLookups& font_lookups() {
  static FontLookups lookups;
  return lookups;
}
void note_font_lookup(FcPattern* pattern) {
  FontLookups& lookups = font_lookups();
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  FcChar8* text = FcNameUnparse(pattern);
  const std::lock_guard lock(lookups.mutex);
  if (lookups.noting) lookups.calls.emplace_back(name, text != nullptr ? reinterpret_cast<const char*>(text) : "");
  FcStrFree(text);
}
}  // namespace

extern "C" FcPattern* FcFontSetMatch(FcConfig* config, FcFontSet** sets, int nsets, FcPattern* p, FcResult* result) {
  using Real = FcPattern* (*)(FcConfig*, FcFontSet**, int, FcPattern*, FcResult*);
  static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "FcFontSetMatch"));
  note_font_lookup(p);
  return real(config, sets, nsets, p, result);
}

extern "C" FcFontSet* FcFontSetSort(FcConfig* config, FcFontSet** sets, int nsets, FcPattern* p, FcBool trim,
                                    FcCharSet** csp, FcResult* result) {
  using Real = FcFontSet* (*)(FcConfig*, FcFontSet**, int, FcPattern*, FcBool, FcCharSet**, FcResult*);
  static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "FcFontSetSort"));
  note_font_lookup(p);
  return real(config, sets, nsets, p, trim, csp, result);
}

namespace kalvorcore::reporting {
namespace {

using namespace testing;
using detail::cgroup_cpu_limit;
using detail::chart_threads;
using kalvorcore::testing::LogCapture;

// Sets (or, given nullopt, removes) an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) previous_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (previous_)
      ::setenv(name_, previous_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> previous_;
};

// Pins the calling thread to its first allowed CPU for the life of the object.
class OneCpu {
 public:
  OneCpu() {
    EXPECT_EQ(sched_getaffinity(0, sizeof(saved_), &saved_), 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int c = 0; c < CPU_SETSIZE; ++c) {
      if (CPU_ISSET(c, &saved_)) {
        CPU_SET(c, &one);
        break;
      }
    }
    EXPECT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
  }
  ~OneCpu() { sched_setaffinity(0, sizeof(saved_), &saved_); }

 private:
  cpu_set_t saved_;
};

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  write_text(path, text);
}

TEST(CgroupCpuLimit, QuotasOfBothHierarchiesRoundedUpTheSmallestOnThePathWins) {
  const std::string v2_mount = "30 1 0:26 / /sys/fs/cgroup rw,nosuid,nodev - cgroup2 cgroup2 rw,nsdelegate\n";
  const std::string v1_mount = "25 20 0:22 / /sys/fs/cgroup/cpu,cpuacct rw,nosuid - cgroup cgroup rw,cpu,cpuacct\n";
  const std::string other_v1 = "26 20 0:23 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n";
  struct Case {
    std::string name;
    std::string cgroup, mountinfo;
    std::vector<std::pair<std::string, std::string>> files;  // below the root
    std::optional<std::size_t> expected;
  };
  const std::vector<Case> cases = {
      {"v2 without quota", "0::/app\n", v2_mount, {{"sys/fs/cgroup/app/cpu.max", "max 100000\n"}}, std::nullopt},
      {"v2 one and a half CPUs", "0::/app\n", v2_mount, {{"sys/fs/cgroup/app/cpu.max", "150000 100000\n"}}, 2},
      {"v2 a tenth of a CPU", "0::/app\n", v2_mount, {{"sys/fs/cgroup/app/cpu.max", "10000 100000\n"}}, 1},
      {"v2 a parent's quota holds",
       "0::/user.slice/app\n",
       v2_mount,
       {{"sys/fs/cgroup/user.slice/cpu.max", "300000 100000\n"},
        {"sys/fs/cgroup/user.slice/app/cpu.max", "max 100000\n"}},
       3},
      {"v2 the child's smaller quota holds",
       "0::/user.slice/app\n",
       v2_mount,
       {{"sys/fs/cgroup/user.slice/cpu.max", "300000 100000\n"},
        {"sys/fs/cgroup/user.slice/app/cpu.max", "200000 100000\n"}},
       2},
      {"v2 mounted from a subtree (a container's view)",
       "0::/docker/abc\n",
       "30 1 0:26 /docker/abc /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
       {{"sys/fs/cgroup/cpu.max", "400000 100000\n"}},
       4},
      {"v2 files missing", "0::/app\n", v2_mount, {}, std::nullopt},
      {"v2 damaged file", "0::/app\n", v2_mount, {{"sys/fs/cgroup/app/cpu.max", "lots\n"}}, std::nullopt},
      {"v1 without quota",
       "5:memory:/job\n4:cpu,cpuacct:/job\n",
       other_v1 + v1_mount,
       {{"sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_quota_us", "-1\n"},
        {"sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_period_us", "100000\n"}},
       std::nullopt},
      {"v1 quota",
       "5:memory:/job\n4:cpu,cpuacct:/job\n",
       other_v1 + v1_mount,
       {{"sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_quota_us", "250000\n"},
        {"sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_period_us", "100000\n"}},
       3},
      {"v1 only a memory controller",
       "5:memory:/job\n",
       other_v1,
       {{"sys/fs/cgroup/memory/job/cpu.max", "1 1\n"}},
       std::nullopt},
      {"no cgroup file", "", "", {}, std::nullopt},
      // A mount root is compared by component: /foo is no ancestor of /foobar/x.
      {"v2 a mount root that is a text prefix only",
       "0::/foobar/x\n",
       "30 1 0:26 /foo /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
       {{"sys/fs/cgroup/cpu.max", "100000 100000\n"}, {"sys/fs/cgroup/bar/x/cpu.max", "100000 100000\n"}},
       std::nullopt},
      // Another container's subtree says nothing of this cgroup, not even through its root's quota.
      {"v2 a cgroup outside the mounted subtree",
       "0::/other/job\n",
       "30 1 0:26 /docker/abc /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
       {{"sys/fs/cgroup/cpu.max", "400000 100000\n"}, {"sys/fs/cgroup/other/job/cpu.max", "100000 100000\n"}},
       std::nullopt},
      // A cgroup outside the namespace's root is shown with "..": no folder of the mount is its own.
      {"v2 a path that climbs out of the mount",
       "0::/../sibling\n",
       v2_mount,
       {{"sys/fs/cgroup/cpu.max", "100000 100000\n"}, {"sys/fs/sibling/cpu.max", "100000 100000\n"},
        {"sys/fs/cgroup/sibling/cpu.max", "100000 100000\n"}},
       std::nullopt},
      // mountinfo writes a blank as \040 (and a backslash as \134) in both paths.
      {"v2 escaped blanks in the mount root and point",
       "0::/pods/a b/job\n",
       "30 1 0:26 /pods/a\\040b /sys/fs/my\\040cgroup\\134s rw - cgroup2 cgroup2 rw\n",
       {{"sys/fs/my cgroup\\s/cpu.max", "500000 100000\n"}, {"sys/fs/my cgroup\\s/job/cpu.max", "200000 100000\n"}},
       2},
  };
  for (const Case& c : cases) {
    const fs::path root = scratch("cgroup");
    if (!c.cgroup.empty()) write_file(root / "proc/self/cgroup", c.cgroup);
    if (!c.mountinfo.empty()) write_file(root / "proc/self/mountinfo", c.mountinfo);
    for (const auto& [path, text] : c.files) write_file(root / path, text);
    EXPECT_EQ(cgroup_cpu_limit(root), c.expected) << c.name;
  }
}

TEST(ChartThreads, AffinityAndQuotaAtMostEightCappedByTheEnvironment) {
  std::size_t base = 0;
  {
    const ScopedEnv unset("KALVOR_THREADS", std::nullopt);
    base = chart_threads();
  }
  cpu_set_t mask;
  ASSERT_EQ(sched_getaffinity(0, sizeof(mask), &mask), 0);
  std::size_t expected = std::min<std::size_t>(CPU_COUNT(&mask), 8);
  if (const auto quota = cgroup_cpu_limit()) expected = std::min(expected, *quota);
  EXPECT_EQ(base, expected);
  {
    const OneCpu pinned;
    const ScopedEnv unset("KALVOR_THREADS", std::nullopt);
    EXPECT_EQ(chart_threads(), 1u);
  }

  struct Case {
    std::string value;
    std::size_t threads;
    bool warned;
  };
  const std::vector<Case> cases = {
      {"1", 1, false},      {"2", std::min<std::size_t>(base, 2), false},
      {"64", base, false},  {"99999999999999999999999999", base, false},
      {"0", base, true},    {"-2", base, true},
      {"four", base, true}, {"2x", base, true},
      {" 2", base, true},   {"", base, true},
  };
  for (const Case& c : cases) {
    const ScopedEnv set("KALVOR_THREADS", c.value);
    LogCapture log;
    EXPECT_EQ(chart_threads(), c.threads) << "'" << c.value << "'";
    const std::string warning =
        fmt::format("KALVOR_THREADS='{}' is not a whole number of at least 1; it is ignored", c.value);
    EXPECT_EQ(log.messages(LogLevel::warning),
              c.warned ? std::vector<std::string>{warning} : std::vector<std::string>{})
        << "'" << c.value << "'";
  }
}

// Threads of this process named as the pool names its own, also while one lays text out
// (and the font lookup threads it starts then).
int chart_tasks() {
  int named = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    named += name == "kalvor-chart" || name == "kalvor-font";
  }
  return named;
}

// Chart `i` of a set that differ in size, data and text.
Value numbered_chart(int i) {
  auto fig = plot::figure({.figsize = std::pair{2.0 + 0.1 * (i % 5), 1.5}});
  auto ax = fig->add_subplot(1, 1, 1);
  ax->plot({0.0, 1.0, 2.0}, {1.0, 3.0 - 0.1 * i, 2.0}, {.label = fmt::format("curve {}", i)});
  ax->set_title(fmt::format("Chart {} — Größe", i));
  ax->legend();
  return utils::figure_value(fig);
}

// `c` with a different chart under every key holding "<figure>", so that charts swapped
// between files would show; `count` takes their number.
Case with_numbered_charts(Case c, int* count = nullptr) {
  int k = 0;
  const std::function<void(Dict&)> vary = [&](Dict& d) {
    for (auto& [key, value] : d) {
      if (value.is_dict()) {
        Dict inner = value.as_dict();
        vary(inner);
        value = Value(std::move(inner));
      } else if (value.is_str() && value.as_str() == "<figure>") {
        value = numbered_chart(k++);
      }
    }
  };
  vary(c.result);
  if (count != nullptr) *count = k;
  return c;
}

Dict numbered_charts(int n) {
  Dict result;
  for (int i = 0; i < n; ++i) result.set(fmt::format("chart_{}", i), numbered_chart(i));
  return result;
}

// The pool threads alive while the first chart is logged as rendered (the pool's threads
// all live until the last chart is done). A font lookup thread that a pool thread starts
// may outlive it: those alive before the call are not counted (and one of them may end
// meanwhile: none new reads as 0 or less).
int pool_threads_seen(const Dict& result, const fs::path& dir) {
  const int before = chart_tasks();
  std::atomic<int> seen{-1};
  const int id = add_log_callback([&](LogLevel, std::string_view message) {
    if (message.find("charts rendered 1 of") != std::string_view::npos) seen = chart_tasks() - before;
  });
  _render_content_images(result, dir.string(), 40.0);
  remove_log_callback(id);
  return seen;
}

TEST(ChartPool, OneAllowedCpuOrOneThreadStartsNoThread) {
  const Dict result = numbered_charts(24);
  {
    const ScopedEnv one("KALVOR_THREADS", "1");
    EXPECT_LE(pool_threads_seen(result, scratch("pool_env_one")), 0);
  }
  {
    const ScopedEnv unset("KALVOR_THREADS", std::nullopt);
    const OneCpu pinned;
    EXPECT_LE(pool_threads_seen(result, scratch("pool_one_cpu")), 0);
  }
  {
    // The count is taken while the threads work, or the two cases above prove nothing.
    const ScopedEnv two("KALVOR_THREADS", "2");
    if (chart_threads() < 2) GTEST_SKIP() << "one CPU only: no pool to see";
    // At least one: a font thread that a pool thread starts counts too.
    EXPECT_GE(pool_threads_seen(result, scratch("pool_two")), 1);
  }
}

// Tasks of this process named `name`, by id.
std::set<std::string> tasks_named(const std::string& name) {
  std::set<std::string> found;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string own;
    std::getline(comm, own);
    if (own == name) found.insert(task.path().filename());
  }
  return found;
}

// A whole report (a dozen charts that differ) at KALVOR_THREADS=1 and 3: the pool threads,
// seen by id each time a chart is logged as rendered, and pango's font lookups, by the name
// of the thread that ran each. A chart thread names the lookup threads it starts
// "kalvor-font"; on the calling thread they take its name. Each drawing thread keeps one
// font map for the whole report, so it looks no pattern up twice.
TEST(ChartPool, AReportRunsThePoolThreadsAndOneFontLookupPerFontAndDrawingThread) {
  const Case c = with_numbered_charts(load_case("classification_all"));
  char own[16] = {};
  pthread_getname_np(pthread_self(), own, sizeof own);
  const std::size_t cpus = [] {
    const ScopedEnv unset("KALVOR_THREADS", std::nullopt);
    return chart_threads();
  }();
  ASSERT_TRUE(tasks_named("kalvor-chart").empty());

  for (const std::size_t threads : {std::size_t{1}, std::size_t{3}}) {
    const ScopedEnv env("KALVOR_THREADS", std::to_string(threads));
    std::mutex mutex;
    std::set<std::string> pool;
    const int id = add_log_callback([&](LogLevel, std::string_view message) {
      if (message.find("charts rendered") == std::string_view::npos) return;
      const std::set<std::string> now = tasks_named("kalvor-chart");
      const std::lock_guard lock(mutex);
      pool.insert(now.begin(), now.end());
    });
    {
      const std::lock_guard lock(font_lookups().mutex);
      font_lookups().calls.clear();
      font_lookups().noting = true;
    }
    _generate_report(c.config, c.metadata, c.result, scratch(fmt::format("threads_{}", threads)), {.chart_dpi = 40.0});
    remove_log_callback(id);
    std::vector<std::pair<std::string, std::string>> calls;
    {
      const std::lock_guard lock(font_lookups().mutex);
      font_lookups().noting = false;
      calls = font_lookups().calls;
    }
    const std::size_t expected_pool = threads == 1 ? 0 : std::min(threads, cpus);
    EXPECT_EQ(pool.size(), expected_pool) << threads;
    EXPECT_TRUE(tasks_named("kalvor-chart").empty()) << threads;

    // One match and one sort per lookup, each on a thread named as documented.
    std::map<std::string, std::map<std::string, int>> by_name;  // name -> pattern -> calls
    for (const auto& [name, pattern] : calls) ++by_name[name][pattern];
    EXPECT_FALSE(calls.empty()) << threads;
    for (const auto& [name, patterns] : by_name) {
      EXPECT_TRUE(name == own || (name == "kalvor-font" && expected_pool > 1)) << threads << " " << name;
      // A pattern is looked up (match and sort) once per drawing thread: on the calling
      // thread once, on the chart threads at most once each.
      const int most = name == own ? 2 : 2 * static_cast<int>(expected_pool);
      for (const auto& [pattern, n] : patterns) EXPECT_LE(n, most) << threads << " " << name << " " << pattern;
    }
    if (expected_pool > 1) {
      EXPECT_EQ(by_name.count("kalvor-font"), 1u) << threads;
    }
  }
}

// Runs the report's layout steps with the date fixed: chart files into `dir`, then the PDF.
std::string report_with_fixed_clock(const Case& c, const fs::path& dir) {
  const fs::path images = dir / "img", resources = dir / "res";
  fs::create_directories(images);
  fs::create_directories(resources);
  _render_content_images(c.result, images.string(), 40.0);
  const std::string rst =
      fill_template(c.config, c.metadata, c.result, images.string(), resources.string(), golden_date);
  write_resources(resources);
  std::ostringstream pdf;
  write_pdf(rst, images, resources, "Report", "", pdf, "en", std::chrono::system_clock::from_time_t(1767323045));
  return pdf.str();
}

TEST(ChartPool, ChartsAndReportAreTheSameBytesOnOneThreadAndOnEight) {
  int k = 0;
  const Case c = with_numbered_charts(load_case("classification_all"), &k);
  ASSERT_GT(k, 4);

  const fs::path dir_one = scratch("same_bytes_1"), dir_eight = scratch("same_bytes_8");
  std::string one, eight;
  {
    const ScopedEnv env("KALVOR_THREADS", "1");
    one = report_with_fixed_clock(c, dir_one);
  }
  {
    const ScopedEnv env("KALVOR_THREADS", "8");
    eight = report_with_fixed_clock(c, dir_eight);
  }
  std::size_t charts = 0;
  for (const auto& file : fs::directory_iterator(dir_one / "img")) {
    EXPECT_TRUE(read_text(file.path()) == read_text(dir_eight / "img" / file.path().filename()))
        << file.path().filename();
    ++charts;
  }
  EXPECT_EQ(charts, static_cast<std::size_t>(k));
  EXPECT_TRUE(one == eight) << "the PDFs differ";
}

}  // namespace
}  // namespace kalvorcore::reporting
