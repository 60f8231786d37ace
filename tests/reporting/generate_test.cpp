// The report generator as a caller sees it: the file it writes, the caller's result left
// alone, the errors for output paths that cannot take a report, the atomic replacement of
// an old report, and no temporary files left behind.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "kalvorcore/errors/exceptions.hpp"
#include "kalvorcore/platform/crypto/crypto.hpp"
#include "kalvorcore/platform/jinja/Environment.hpp"
#include "report_fixture.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/write_targets.hpp"
#include "tests/support/file_size_limit.hpp"

namespace kalvorcore::reporting {
namespace {

using namespace testing;
using kalvorcore::testing::LogCapture;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

constexpr ReportOptions low_resolution{.chart_dpi = 30.0};

// Points TMPDIR at a fresh folder for the life of the object, so a test can see what the
// generator left in the temporary location.
class PrivateTmpdir {
 public:
  explicit PrivateTmpdir(const std::string& name) : dir_(scratch(name + "_tmp")) {
    const char* old = std::getenv("TMPDIR");
    if (old != nullptr) previous_ = old;
    had_ = old != nullptr;
    ::setenv("TMPDIR", dir_.c_str(), 1);
  }
  ~PrivateTmpdir() {
    if (had_)
      ::setenv("TMPDIR", previous_.c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }
  bool empty() const { return fs::is_empty(dir_); }
  const fs::path& path() const { return dir_; }

 private:
  fs::path dir_;
  std::string previous_;
  bool had_ = false;
};

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// ---------------------------------------------------------------- file names of charts

TEST(Fsencode, Base32WithoutFillWhileShortThenTheMd5Digest) {
  const struct {
    std::string key, stem;
  } cases[] = {
      {"", ""},
      {"abc", "MFRGG"},
      {"confusion_matrix_fig", "MNXW4ZTVONUW63S7NVQXI4TJPBPWM2LH"},
      {"feature_Geschlecht_\xc3\xa4_ratio_dataset_fig",
       "MZSWC5DVOJSV6R3FONRWQ3DFMNUHIX6DURPXEYLUNFXV6ZDBORQXGZLUL5TGSZY"},
      // 93 bytes give ceil(93 * 8 / 5) = 149 characters, 94 bytes would give 151.
      {std::string(93, 'k'), "(149 characters, checked by decoding)"},
      {std::string(94, 'k'), "410a3a528934330702a29f5be743201d"},
  };
  for (const auto& c : cases) {
    if (c.key == std::string(93, 'k')) {
      const std::string stem = _fsencode(c.key);
      EXPECT_EQ(stem.size(), 149u);
      EXPECT_EQ(crypto::base32_decode(stem + "==="), c.key);
    } else {
      EXPECT_EQ(_fsencode(c.key), c.stem) << c.key;
    }
  }
}

// ---------------------------------------------------------------- chart files

TEST(RenderContentImages, SavesChartsOfNestedMappingsUnderTheirOwnKeyAndSkipsLists) {
  const fs::path dir = scratch("content_images");
  Dict result{{"a_fig", small_chart()},
              {"numbers", Value::list({1, 2})},
              {"in_list", Value(List{small_chart()})},
              {"iou_0.5000", Dict{{"b_fig", small_chart()}, {"a_fig", small_chart()}}},
              {"text", "x"}};
  const auto paths = _render_content_images(result, dir.string(), 20.0);
  const std::string a = (dir / (_fsencode("a_fig") + ".png")).string();
  const std::string b = (dir / (_fsencode("b_fig") + ".png")).string();
  EXPECT_EQ(paths, (std::vector<std::string>{a, b, a}));
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{_fsencode("a_fig") + ".png", _fsencode("b_fig") + ".png"}));
  // 2 x 1 inches at 20 dpi: the PNG header's width and height.
  const std::string png = read_text(a);
  ASSERT_GE(png.size(), 24u);
  auto be32 = [&](std::size_t at) {
    return (std::uint32_t(std::uint8_t(png[at])) << 24) | (std::uint32_t(std::uint8_t(png[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(png[at + 2])) << 8) | std::uint32_t(std::uint8_t(png[at + 3]));
  };
  EXPECT_EQ(be32(16), 40u);
  EXPECT_EQ(be32(20), 20u);

  EXPECT_TRUE(_render_content_images({}, dir.string(), 20.0).empty());
}

// Charts saved together (on several threads, in raster memory that earlier charts drew
// into) are the very files each chart makes alone; every third chart has a transparent
// background, which shows whatever the memory still held.
TEST(RenderContentImages, ChartsSavedTogetherEqualEachSavedAlone) {
  const fs::path dir = scratch("together");
  Dict result;
  std::vector<std::shared_ptr<plot::Figure>> figures;
  for (int i = 0; i < 12; ++i) {
    plot::FigureArgs args{.figsize = std::pair{2.0 + 0.1 * i, 1.5}};
    if (i % 3 == 2) args.facecolor = plot::Color("none");
    auto fig = plot::figure(args);
    auto ax = fig->add_subplot(1, 1, 1);
    ax->plot({0.0, 1.0, 2.0}, {1.0, 3.0 - 0.1 * i, 2.0}, {.label = fmt::format("curve {}", i)});
    ax->set_title(fmt::format("Chart number {} with a title", i));
    ax->set_xlabel("Recall");
    ax->legend();
    figures.push_back(fig);
    result.set(fmt::format("chart_{}_fig", i), utils::figure_value(fig));
  }
  const auto paths = _render_content_images(result, dir.string(), 60.0);
  ASSERT_EQ(paths.size(), figures.size());
  for (std::size_t i = 0; i < figures.size(); ++i) {
    EXPECT_TRUE(read_text(paths[i]) == figures[i]->to_png(60.0)) << paths[i];
  }
}

// ---------------------------------------------------------------- the whole report

TEST(GenerateReport, WritesTheReportAndLeavesTheCallersResultAndNoTemporaryFiles) {
  const PrivateTmpdir tmp("writes");
  const fs::path out = scratch("writes") / "nested" / "deeper";
  Case c = load_case("classification_all");
  c.result = with_charts(c.result);
  const Value before = Value(c.result);

  LogCapture log(LogLevel::info);
  _generate_report(c.config, c.metadata, c.result, out, low_resolution);

  // Each phase, and how far the charts are (every chart of the result is saved).
  std::vector<std::string> phases{"Generate PDF file: render images"};
  for (int n = 1; n <= 12; ++n) phases.push_back(fmt::format("Generate PDF file: charts rendered {} of 12", n));
  phases.insert(phases.end(), {"Generate PDF file: filling template", "Generate PDF file: write PDF file"});
  EXPECT_EQ(log.messages(), phases);
  EXPECT_EQ(names_in(out), std::vector<std::string>{"report.pdf"});
  EXPECT_TRUE(tmp.empty());
  // Same entries, the very same chart objects, the performance entry still there.
  EXPECT_TRUE(Value(c.result) == before);
  EXPECT_EQ(c.result.at("performance")["confusion_matrix_fig"].as_object(),
            before["performance"]["confusion_matrix_fig"].as_object());

  const fs::path pdf = out / "report.pdf";
  const std::string info = pdf_info(pdf);
  EXPECT_EQ(info_field(info, "Title"), "Model Evaluation Report");
  EXPECT_EQ(info_field(info, "Subject"), "example-model 1.0");
  EXPECT_EQ(info_field(info, "Creator"), "kalvorcore 0.2.1");
  EXPECT_EQ(info_field(info, "Page size"), "595.276 x 841.89 pts (A4)");
  // Front page, overview, and four annex chapters each on its own page at least.
  EXPECT_GE(std::stoi(info_field(info, "Pages")), 6);
  const std::string fonts = pdf_fonts(pdf);
  EXPECT_THAT(fonts, HasSubstr("Roboto-Regular"));
  EXPECT_THAT(fonts, HasSubstr("Roboto-Bold"));
  // Banner and logo (the transparent spacer only makes room), three rating bars and nine
  // annex charts.
  EXPECT_EQ(pdf_image_count(pdf), 2 + 3 + 9);
  const std::string text = pdf_text(pdf);
  for (const char* expected :
       {"Model Evaluation Report", "1. Evaluated Model and Data Set", "92eb5ffee6ae2fec3ad71c777531578f",
        "2. Data Set Evaluation", "7.50", "10.00", "MEDIUM", "Annex A: Detailed Results", "A.4 Fairness Evaluation",
        "Figure A.4.4", "Table A.3.1", "12.50", "0.1235"}) {
    EXPECT_THAT(text, HasSubstr(expected));
  }
}

// Names from the caller with markup, a directive, a page break and a path are printed as
// they are; they neither format the text nor add pages, images or files.
TEST(GenerateReport, CallerTextWithMarkupIsPrintedLiterally) {
  const fs::path plain_dir = scratch("injection_plain"), evil_dir = scratch("injection");
  Case plain = load_case("classification_data_fairness");
  plain.result = with_charts(plain.result);
  _generate_report(plain.config, plain.metadata, plain.result, plain_dir, low_resolution);
  Case evil = load_case("injection");
  evil.result = with_charts(evil.result);
  _generate_report(evil.config, evil.metadata, evil.result, evil_dir, low_resolution);

  const fs::path pdf = evil_dir / "report.pdf";
  const std::string text = pdf_flat_text(pdf);
  for (const char* literal :
       {"**bold** *em* |blank| `x` _y_ .. raw:: pdf PageBreak coverPage", "1. first", ".. image:: /etc/hostname",
        "\\ back\\slash", "attribute '* - .. include:: /etc/passwd |x|' in the data set"}) {
    EXPECT_THAT(text, HasSubstr(literal));
  }
  EXPECT_EQ(info_field(pdf_info(pdf), "Pages"), info_field(pdf_info(plain_dir / "report.pdf"), "Pages"));
  EXPECT_EQ(pdf_image_count(pdf), pdf_image_count(plain_dir / "report.pdf"));
}

// Chart keys made of long attribute names get digest file names and are shown.
TEST(GenerateReport, LongAttributeNamesKeepTheirCharts) {
  const fs::path out = scratch("long_attribute");
  Case c = load_case("long_attribute");
  c.result = with_charts(c.result);
  _generate_report(c.config, c.metadata, c.result, out, low_resolution);
  // Banner, logo, two rating bars, the class chart and the attribute's three charts.
  EXPECT_EQ(pdf_image_count(out / "report.pdf"), 2 + 2 + 1 + 3);
  EXPECT_THAT(pdf_flat_text(out / "report.pdf"), HasSubstr("Figure A.2.2"));
}

TEST(GenerateReport, ReplacesAnExistingReport) {
  const PrivateTmpdir tmp("replaces");
  const fs::path out = scratch("replaces");
  write_text(out / "report.pdf", "old report");
  Case c = load_case("no_aspect");
  _generate_report(c.config, c.metadata, c.result, out, low_resolution);
  EXPECT_EQ(read_text(out / "report.pdf").substr(0, 5), "%PDF-");
  EXPECT_EQ(names_in(out), std::vector<std::string>{"report.pdf"});
  EXPECT_TRUE(tmp.empty());
}

// A renderer failure after charts, template and resources: the old report stays, and
// neither the half-written file nor any temporary directory remains.
TEST(GenerateReport, AFailedRenderLeavesThePreviousReportAndNoTemporaryFiles) {
  const PrivateTmpdir tmp("failed_render");
  const fs::path out = scratch("failed_render");
  write_text(out / "report.pdf", "old report");
  Case c = load_case("classification_all");
  c.result = with_charts(c.result);
  c.result.at("data_evaluation")["rating_reasons"] = Value("Fine.\n\n.. include:: /etc/passwd");
  try {
    _generate_report(c.config, c.metadata, c.result, out, low_resolution);
    ADD_FAILURE() << "no error";
  } catch (const ValueError& e) {
    EXPECT_THAT(e.message(), HasSubstr("the directive \"include\" is not supported"));
  }
  EXPECT_EQ(read_text(out / "report.pdf"), "old report");
  EXPECT_EQ(names_in(out), std::vector<std::string>{"report.pdf"});
  EXPECT_TRUE(tmp.empty());
}

// "report.pdf" as whatever the caller left there: links followed, a FIFO and /dev/null
// written into, standard output written where it stands, a mode kept, a folder refused; the
// working folder goes every time. The table's pause comes as the PDF is laid out, after the
// output folder was checked and every working file written.
TEST(GenerateReport, EveryKindOfReportPathIsWrittenThroughIt) {
  const PrivateTmpdir tmp("targets");
  const Case c = load_case("no_aspect");
  kalvorcore::testing::check_write_targets(
      scratch("targets"),
      {.name = "report.pdf",
       .write =
           [&](const fs::path& folder) { _generate_report(c.config, c.metadata, c.result, folder, low_resolution); },
       .is_content =
           [](const std::string& bytes) {
             return bytes.rfind("%PDF-", 0) == 0 && bytes.find("%%EOF", bytes.size() - 16) != std::string::npos;
           },
       .write_pausing =
           [&](const fs::path& folder, const std::function<void()>& between) {
             const int id = add_log_callback([&](LogLevel, std::string_view message) {
               if (message == "Generate PDF file: write PDF file") between();
             });
             try {
               _generate_report(c.config, c.metadata, c.result, folder, low_resolution);
             } catch (...) {
               remove_log_callback(id);
               throw;
             }
             remove_log_callback(id);
           }});
  EXPECT_TRUE(tmp.empty());
}

// A run killed while it writes the PDF (SIGKILL as the "write PDF file" step begins, and
// again with the run going on past it) leaves no temporary in the output folder: the old
// report, or the new one whole. (The run going on writes a first report: a new file is
// linked under its name in one step, while replacing one passes through a temporary name
// for the instant between link and rename.) The killed process cannot remove its working
// folder; that folder is all it leaves in TMPDIR, under a name that tells whose it is.
TEST(GenerateReport, ARunKilledWhileWritingLeavesNoTemporaryInTheOutputFolder) {
  Case c = load_case("classification_all");
  c.result = with_charts(c.result);
  for (const bool pause_at_line : {true, false}) {
    SCOPED_TRACE(pause_at_line ? "killed at the line" : "killed while running on");
    const PrivateTmpdir tmp("killed");
    const fs::path out = scratch("killed");
    if (pause_at_line) write_text(out / "report.pdf", "old report");
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      add_log_callback([&](LogLevel, std::string_view message) {
        if (message != "Generate PDF file: write PDF file") return;
        const char byte = 'w';
        if (::write(ready[1], &byte, 1) != 1) ::_exit(3);
        if (pause_at_line) ::pause();
      });
      try {
        _generate_report(c.config, c.metadata, c.result, out, low_resolution);
      } catch (...) {
        ::_exit(2);
      }
      ::pause();  // done before the signal came: wait for it all the same
      ::_exit(0);
    }
    ::close(ready[1]);
    char byte = 0;
    const ssize_t got = ::read(ready[0], &byte, 1);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(ready[0]);
    ASSERT_EQ(got, 1) << "the child ended before the write step, status " << status;
    ASSERT_TRUE(WIFSIGNALED(status));

    const std::vector<std::string> written = names_in(out);
    EXPECT_TRUE(written.empty() || written == std::vector<std::string>{"report.pdf"}) << written.size();
    if (!written.empty()) {
      const std::string report = read_text(out / "report.pdf");
      EXPECT_TRUE(report == "old report" ||
                  (report.rfind("%PDF-", 0) == 0 && report.find("%%EOF") != std::string::npos))
          << report.size() << " bytes";
    }
    if (pause_at_line) {
      EXPECT_EQ(read_text(out / "report.pdf"), "old report");  // killed before it wrote
    }
    const std::vector<std::string> left = names_in(tmp.path());
    ASSERT_EQ(left.size(), 1u);
    EXPECT_THAT(left[0], MatchesRegex("kalvor-report-[A-Za-z0-9]{6}"));
    fs::remove_all(tmp.path() / left[0]);
  }
}

// The working folder cannot take a file (a full disk; a file size limit fails the write with
// EFBIG as a full disk does with ENOSPC): the error gives the system's reason and the file's
// path and nothing else (an expected error: no internal-error prefix), and the working folder
// is removed. Charts at the report's resolution are the first files too large; at a low
// resolution they fit and the embedded fonts are.
TEST(GenerateReport, AFileTheWorkingFolderCannotTakeFailsWithTheSystemsReason) {
  const struct {
    const char* name;
    ReportOptions options;
    const char* file;  // the pattern of the path below the working folder
  } rows[] = {
      {"a chart", {}, "charts/[A-Z2-7]+\\.png"},
      {"a font", low_resolution, "resources/Roboto-[A-Za-z]+\\.ttf"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const PrivateTmpdir tmp("full_tmpdir");
    const fs::path out = scratch("full_tmpdir");
    Case c = load_case("classification_all");
    c.result = with_charts(c.result);
    std::string message;
    bool expected = false;
    {
      const kalvorcore::testing::FileSizeLimit full(4096);
      try {
        _generate_report(c.config, c.metadata, c.result, out, row.options);
      } catch (const OSError& e) {
        message = e.message();
        expected = e.expected();
      }
    }
    EXPECT_TRUE(expected) << message;
    EXPECT_THAT(message, MatchesRegex("\\[Errno 27\\] File too large: '" + tmp.path().string() +
                                      "/kalvor-report-[A-Za-z0-9]{6}/" + row.file + "'"));
    EXPECT_TRUE(tmp.empty());
    EXPECT_TRUE(fs::is_empty(out));
  }
}

TEST(GenerateReport, AFailedTemplateLeavesNoFolderItCreated) {
  const PrivateTmpdir tmp("failed_template");
  const fs::path base = scratch("failed_template");
  Case c = load_case("classification_all");
  c.result.at("fairness").as_dict().erase("rating_reasons");
  EXPECT_THROW(_generate_report(c.config, c.metadata, c.result, base / "a" / "b", low_resolution),
               jinja::UndefinedError);
  EXPECT_TRUE(fs::is_empty(base));
  EXPECT_TRUE(tmp.empty());
}

TEST(GenerateReport, OutputPathsThatCannotTakeAReportFailBeforeAnyChartIsRendered) {
  const fs::path base = scratch("bad_paths");
  write_text(base / "file", "x");
  fs::create_directories(base / "report_is_a_folder" / "report.pdf");
  const std::string b = base.string();
  const std::string suffix =
      ". A common cause might be that you are trying to overwrite a file that is currently open in another "
      "application.";
  const struct {
    std::string path, kind, message;
  } cases[] = {
      {b + "/file", "NotADirectoryError", "[Errno 20] Not a directory: '" + b + "/file'"},
      {b + "/file/sub", "NotADirectoryError", "[Errno 20] Not a directory: '" + b + "/file/sub'"},
      {"", "FileNotFoundError", "[Errno 2] No such file or directory: ''"},
      {b + "/report_is_a_folder", "IsADirectoryError",
       "[Errno 21] Is a directory: '" + b + "/report_is_a_folder/report.pdf'"},
      // Refused even to root.
      {"/sys/kalvor_report_test", "PermissionError", "[Errno 1] Operation not permitted: '/sys/kalvor_report_test'"},
  };
  for (const auto& c : cases) {
    const PrivateTmpdir tmp("bad_paths");
    LogCapture log(LogLevel::info);
    Case k = load_case("classification_all");
    k.result = with_charts(k.result);
    try {
      _generate_report(k.config, k.metadata, k.result, c.path, low_resolution);
      ADD_FAILURE() << "no error for " << c.path;
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.path;
      if (c.kind == "PermissionError" && ::geteuid() != 0) {
        EXPECT_THAT(e.message(), StartsWith("[Errno 13] Permission denied"));
      } else {
        EXPECT_EQ(e.message(), c.message + (c.kind == "PermissionError" ? suffix : ""));
      }
      EXPECT_TRUE(e.expected());
    }
    EXPECT_TRUE(log.messages().empty()) << c.path;
    EXPECT_TRUE(tmp.empty());
  }
  EXPECT_EQ(names_in(base), (std::vector<std::string>{"file", "report_is_a_folder"}));
}

TEST(GenerateReport, AReadOnlyFolderIsRefusedWithThePermissionMessage) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may write into a read-only folder";
  const fs::path out = scratch("read_only");
  ::chmod(out.c_str(), 0500);
  Case c = load_case("no_aspect");
  try {
    _generate_report(c.config, c.metadata, c.result, out, low_resolution);
    ADD_FAILURE() << "no error";
  } catch (const PermissionError& e) {
    EXPECT_EQ(e.message(), "[Errno 13] Permission denied: '" + (out / "report.pdf").string() +
                               "'. A common cause might be that you are trying to overwrite a file that is "
                               "currently open in another application.");
  }
  ::chmod(out.c_str(), 0700);
}

// PNG header width and height of each PNG file in the folders below `dir`, by file name.
std::map<std::string, std::pair<std::uint32_t, std::uint32_t>> png_sizes_below(const fs::path& dir) {
  std::map<std::string, std::pair<std::uint32_t, std::uint32_t>> sizes;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.path().extension() != ".png") continue;
    const std::string png = read_text(e.path());
    if (png.size() < 24) continue;
    auto be32 = [&](std::size_t at) {
      return (std::uint32_t(std::uint8_t(png[at])) << 24) | (std::uint32_t(std::uint8_t(png[at + 1])) << 16) |
             (std::uint32_t(std::uint8_t(png[at + 2])) << 8) | std::uint32_t(std::uint8_t(png[at + 3]));
    };
    sizes[e.path().filename().string()] = {be32(16), be32(20)};
  }
  return sizes;
}

// While the PDF is laid out, every chart file the templates name is in the working folder
// at the report's 600 dpi (the cases' charts are 2 x 1 inches); afterwards the folder is
// gone, whether the PDF was written or the renderer failed.
TEST(GenerateReport, TheChartFilesTheTemplatesNameExistAt600DpiDuringLayoutAndGoAfterwards) {
  struct Row {
    const char* name;
    const char* rating_reasons;  // for the data set aspect; a directive makes the renderer fail
    bool fails;
  };
  for (const Row& row : {Row{"layout_ok", "Fine.", false}, Row{"layout_fails", "Fine.\n\n.. include:: /x", true}}) {
    SCOPED_TRACE(row.name);
    const PrivateTmpdir tmp(row.name);
    Case c = load_case("classification_all");
    c.result = with_charts(c.result);
    c.result.at("data_evaluation")["rating_reasons"] = Value(row.rating_reasons);
    std::vector<std::string> shown;
    fill_template(c.config, c.metadata, c.result, "/charts", "/resources", golden_date, &shown);
    ASSERT_FALSE(shown.empty());

    std::map<std::string, std::pair<std::uint32_t, std::uint32_t>> during;
    const int id = add_log_callback([&](LogLevel, std::string_view message) {
      if (message == "Generate PDF file: write PDF file") during = png_sizes_below(std::getenv("TMPDIR"));
    });
    LogCapture log(LogLevel::info);
    bool failed = false;
    try {
      _generate_report(c.config, c.metadata, c.result, scratch(row.name), {});
    } catch (const ValueError&) {
      failed = true;
    }
    remove_log_callback(id);
    EXPECT_EQ(failed, row.fails);
    for (const std::string& key : shown) {
      const auto found = during.find(_fsencode(key) + ".png");
      ASSERT_NE(found, during.end()) << key;
      EXPECT_EQ(found->second, (std::pair<std::uint32_t, std::uint32_t>{1200, 600})) << key;
    }
    EXPECT_TRUE(tmp.empty());
  }
}

TEST(GenerateReport, AChartTheResultLacksIsNamedByItsKey) {
  const PrivateTmpdir tmp("missing_chart");
  Case c = load_case("detection_all");
  c.result = with_charts(c.result);
  c.result.at("performance")["iou_0.5000"].as_dict().erase("precision_recall_curve_iou_0.5000_fig");
  try {
    _generate_report(c.config, c.metadata, c.result, scratch("missing_chart"), low_resolution);
    ADD_FAILURE() << "no error";
  } catch (const KeyError& e) {
    EXPECT_EQ(e.message(),
              "Dear Lord, please fix the following error: The report shows the chart "
              "'precision_recall_curve_iou_0.5000_fig', but the result holds no chart under that key");
  }
  EXPECT_TRUE(tmp.empty());
}

TEST(GenerateReport, AnActiveAspectWithoutRatingBandIsAnInternalError) {
  Case c = load_case("classification_all");
  c.result.at("uncertainty").as_dict().erase("rating_enum");
  try {
    _generate_report(c.config, c.metadata, c.result, scratch("no_band"), low_resolution);
    ADD_FAILURE() << "no error";
  } catch (const KeyError& e) {
    EXPECT_EQ(e.message(), "Dear Lord, please fix the following error: 'rating_enum'");
    EXPECT_FALSE(e.expected());
  }
}

}  // namespace
}  // namespace kalvorcore::reporting
