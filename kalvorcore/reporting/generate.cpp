#include "kalvorcore/reporting/generate.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <system_error>
#include <utility>

#include "kalvorcore/build_config.hpp"
#include "kalvorcore/errors/exceptions.hpp"
#include "kalvorcore/errors/os_error.hpp"
#include "kalvorcore/evaluation/rating_band.hpp"
#include "kalvorcore/language/Language.hpp"
#include "kalvorcore/log.hpp"
#include "kalvorcore/platform/crypto/crypto.hpp"
#include "kalvorcore/platform/files/FileWriter.hpp"
#include "kalvorcore/platform/jinja/Environment.hpp"
#include "kalvorcore/platform/jinja/runtime.hpp"
#include "kalvorcore/platform/plot/Axes.hpp"
#include "kalvorcore/platform/plot/artists.hpp"
#include "kalvorcore/platform/plot/render.hpp"
#include "kalvorcore/platform/plot/text_context.hpp"
#include "kalvorcore/platform/rstpdf/parse.hpp"
#include "kalvorcore/platform/rstpdf/render_pdf.hpp"
#include "kalvorcore/platform/value/repr.hpp"
#include "kalvorcore/reporting/chart_pool.hpp"
#include "kalvorcore/reporting/encoded_font.hpp"
#include "kalvorcore/reporting/encoded_img.hpp"
#include "kalvorcore/reporting/encoded_stylesheets.hpp"
#include "kalvorcore/reporting/encoded_templates.hpp"
#include "kalvorcore/reporting/rst_escape.hpp"
#include "kalvorcore/utils/FigureObject.hpp"

namespace kalvorcore::reporting {
namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- template helpers

// The language object as the templates see it: `text.get(key, ...)` returns a snippet.
class ReportText final : public Object, public jinja::Attributes {
 public:
  explicit ReportText(std::shared_ptr<language::Language> language)
      : language_(std::move(language)),
        get_(std::make_shared<jinja::Callable>("get", [language = language_](const List& args, const Dict& kwargs) {
          if (!kwargs.empty()) throw TypeError("get() takes no keyword arguments");
          for (const Value& arg : args) {
            if (jinja::is_undefined(arg)) jinja::raise_undefined(arg);
          }
          return Value((*language)[args]);
        })) {}

  std::optional<Value> get_attribute(std::string_view name) const override {
    if (name == "get") return Value(get_);
    return std::nullopt;
  }
  std::shared_ptr<Object> clone() const override { return std::make_shared<ReportText>(language_); }
  std::string type_name() const override { return "_Language"; }
  std::string repr() const override { return language_->repr(); }

 private:
  std::shared_ptr<language::Language> language_;
  std::shared_ptr<jinja::Callable> get_;
};

std::string one_text_argument(const List& args, const Dict& kwargs, const char* function) {
  if (args.size() != 1 || !kwargs.empty()) throw TypeError(fmt::format("{}() takes exactly one argument", function));
  if (jinja::is_undefined(args[0])) jinja::raise_undefined(args[0]);
  if (!args[0].is_str()) throw TypeError(fmt::format("{}() expects a text, got {}", function, args[0].type_name()));
  return args[0].as_str();
}

// The band text of an aspect entry's `rating_enum`: a rating enumeration member, or its
// value text as a result read back from JSON holds it.
Value band_text(const Value& rating_enum) {
  if (rating_enum.is_str()) return rating_enum;
  return Value(std::string(rating_enum.as<evaluation::RatingEnumMember>()->value()));
}

std::string local_date() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local);
  return buffer;
}

std::string slashes(const fs::path& path) {
  std::string text = path.string();
  for (char& c : text) {
    if (c == fs::path::preferred_separator) c = '/';
  }
  return text;
}

// ---------------------------------------------------------------- files

// Runs `body`, whose OSError kinds (the operating system's refusal in Python's form,
// "[Errno 13] Permission denied: 'path'") reach the caller marked expected: the caller chose
// the path.
template <class F>
void expected_file_errors(F&& body) {
  try {
    body();
  } catch (const PermissionError& e) {
    throw _expected_error(PermissionError(
        e.message() +
        ". A common cause might be that you are trying to overwrite a file that is currently open in another "
        "application."));
  } catch (OSError& e) {
    e.mark_expected();
    throw;
  }
}

[[noreturn]] void raise_os_error(int error, const std::string& path) {
  expected_file_errors([&] { errors::raise_os_error(error, path); });
  __builtin_unreachable();
}

// Python's os.path.split: head without its trailing slashes (unless it is all slashes).
std::pair<std::string, std::string> split_path(const std::string& p) {
  const std::size_t cut = p.rfind('/') == std::string::npos ? 0 : p.rfind('/') + 1;
  std::string head = p.substr(0, cut);
  const std::string tail = p.substr(cut);
  if (!head.empty() && head.find_first_not_of('/') != std::string::npos) {
    while (!head.empty() && head.back() == '/') head.pop_back();
  }
  return {head, tail};
}

// os.makedirs(name, exist_ok=True); appends each directory it creates to `created`.
void make_directories(const std::string& name, std::vector<std::string>& created) {
  auto [head, tail] = split_path(name);
  if (tail.empty()) std::tie(head, tail) = split_path(head);
  if (!head.empty() && !tail.empty()) {
    struct stat st {};
    if (::stat(head.c_str(), &st) != 0) {
      try {
        make_directories(head, created);
      } catch (const FileExistsError&) {
      }
      if (tail == ".") return;
    }
  }
  if (::mkdir(name.c_str(), 0777) == 0) {
    created.push_back(name);
    return;
  }
  const int error = errno;
  struct stat st {};
  if (::stat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
  // A file where the folder should be: the reason every writer gives for a file in the way.
  raise_os_error(error == EEXIST ? ENOTDIR : error, name);
}

// The report file of one call: the output directory made and the path checked first (a
// folder in its place, a file or folder that may not be written), the PDF written through
// files::FileWriter only when its bytes are complete, so that no temporary exists before.
// The writer that checked the path is the one that writes: its handle on the folder holds
// from the check to the rename.
class ReportFile {
 public:
  explicit ReportFile(const fs::path& output_dir)
      : dir_(output_dir.string()), target_((output_dir / "report.pdf").string()) {
    make_directories(dir_, created_);
    try {
      expected_file_errors([&] { file_.emplace(target_); });
    } catch (...) {
      remove_created();
      throw;
    }
  }
  ReportFile(const ReportFile&) = delete;
  ReportFile& operator=(const ReportFile&) = delete;

  ~ReportFile() {
    if (!committed_) remove_created();
  }

  // Writes `bytes` as the new report in place of the old one.
  void commit(std::string_view bytes) {
    expected_file_errors([&] {
      file_->write(bytes);
      file_->commit();
    });
    committed_ = true;
  }

 private:
  // Newest first, and only while empty: a failed call leaves no folder of its own behind.
  void remove_created() {
    for (auto it = created_.rbegin(); it != created_.rend(); ++it) ::rmdir(it->c_str());
    created_.clear();
  }

  std::string dir_, target_;
  std::vector<std::string> created_;
  std::optional<files::FileWriter> file_;
  bool committed_ = false;
};

// The report's working folder: a fresh "kalvor-report-XXXXXX" in the platform's temporary
// location ($TMPDIR, else /tmp), mode 0700, holding the folders "charts" (the chart images)
// and "resources" (fonts, images, style sheets); removed with its content when the object
// goes, whichever way the call ends.
class WorkingFolder {
 public:
  WorkingFolder() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/kalvor-report-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) raise_os_error(errno, pattern);
    path_ = pattern;
    try {
      for (const fs::path& sub : {charts(), resources()}) {
        if (::mkdir(sub.c_str(), 0700) != 0) raise_os_error(errno, sub.string());
      }
    } catch (...) {
      remove();
      throw;
    }
  }
  WorkingFolder(const WorkingFolder&) = delete;
  WorkingFolder& operator=(const WorkingFolder&) = delete;
  ~WorkingFolder() { remove(); }
  fs::path charts() const { return path_ / "charts"; }
  fs::path resources() const { return path_ / "resources"; }

 private:
  void remove() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  fs::path path_;
};

// A file of the working folder, new in a fresh folder: written in place, errors with the
// system's reason.
void write_file(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) raise_os_error(errno, path.string());
  int error = 0;
  while (!bytes.empty() && error == 0) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      error = errno == EINTR ? 0 : errno;
    } else {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  if (::close(fd) != 0 && error == 0 && errno != EINTR) error = errno;
  if (error != 0) raise_os_error(error, path.string());
}

}  // namespace

std::string _fsencode(std::string_view identifier) {
  std::string stem = crypto::base32_encode(identifier);
  while (!stem.empty() && stem.back() == '=') stem.pop_back();
  // A file name holds at most 255 bytes; long keys (long attribute names) get a digest.
  if (stem.size() > 150) return crypto::md5_hexdigest(identifier);
  return stem;
}

namespace {

using detail::Chart;
using detail::save_charts;

// Every chart object of `result` in the mapping's order, nested mappings included.
void collect_charts(const Dict& result, const std::string& output_dir, std::vector<Chart>& charts) {
  for (const auto& [key, value] : result) {
    if (value.is_dict()) {
      collect_charts(value.as_dict(), output_dir, charts);
    } else if (utils::is_figure(value)) {
      charts.push_back({utils::as_figure(value), (fs::path(output_dir) / (_fsencode(key) + ".png")).string()});
    }
  }
}

}  // namespace

std::vector<std::string> _render_content_images(const Dict& result, const std::string& output_dir, double dpi) {
  return _basic_exception_wrapper([&] {
    std::vector<Chart> charts;
    collect_charts(result, output_dir, charts);
    std::vector<std::string> paths;
    for (const Chart& chart : charts) paths.push_back(chart.path);
    // A key met twice is one file: the later chart is the one saved.
    std::map<std::string, const Chart*> last;
    for (const Chart& chart : charts) last[chart.path] = &chart;
    std::vector<const Chart*> unique;
    for (const Chart& chart : charts) {
      if (last.at(chart.path) == &chart) unique.push_back(&chart);
    }
    // A full working folder is the system's refusal, not a fault of ours.
    expected_file_errors([&] { save_charts(unique, dpi); });
    return paths;
  });
}

std::string fill_template(const Value& config, const Dict& metadata, Dict working_copy, const std::string& tmpdir,
                          const std::string& tmpdir_rstpdf, const std::string& date,
                          std::vector<std::string>* chart_keys) {
  jinja::Environment env(jinja::Loader(_get_templates()), jinja::Options{.strict_undefined = true});
  env.add_filter("rst", [](const Value& value, const List& args, const Dict& kwargs) {
    if (!args.empty() || !kwargs.empty()) throw TypeError("rst() takes no arguments");
    if (jinja::is_undefined(value)) jinja::raise_undefined(value);
    return Value(rst_escape(str(value)));
  });

  Value performance_result;
  if (Value* performance = working_copy.find("performance")) {
    performance_result = std::move(*performance);
    working_copy.erase("performance");
  }
  Dict rating_enums;
  for (const auto& [key, entry] : working_copy) {
    if (entry["active"].truthy()) rating_enums.set(key, band_text(entry["rating_enum"]));
  }

  const Value& task_settings = config["task_settings"];
  const Value* positive = task_settings.as_dict().find("binary_positive_label");
  const Value* ious = task_settings.as_dict().find("detection_bbox_ious");

  Dict variables;
  variables.set("mode", config["task"]);
  variables.set("binary_positive_label", positive != nullptr ? *positive : Value());
  variables.set("iou_thresholds", ious != nullptr ? *ious : Value(List{}));
  variables.set("metadata", metadata);
  variables.set("result", std::move(working_copy));
  variables.set("rating_enums", std::move(rating_enums));
  variables.set("performance_result", std::move(performance_result));
  variables.set("date", date);
  variables.set("text", Value(std::make_shared<ReportText>(config["language"].as<language::Language>())));
  variables.set("tmpdir", tmpdir);
  variables.set("tmpdir_rstpdf", tmpdir_rstpdf);
  variables.set("fsencode",
                Value(std::make_shared<jinja::Callable>("_fsencode", [chart_keys](const List& a, const Dict& k) {
                  std::string key = one_text_argument(a, k, "_fsencode");
                  std::string stem = _fsencode(key);
                  if (chart_keys != nullptr) chart_keys->push_back(std::move(key));
                  return Value(std::move(stem));
                })));
  return env.render("template.rst.jinja2", variables);
}

void write_resources(const fs::path& dir) {
  for (const auto& files : {_get_font_files(), _get_img_files(), _get_stylesheet_files()}) {
    for (const auto& [name, encoded] : files) write_file(dir / name, crypto::base64_decode(encoded));
  }
}

void write_pdf(const std::string& rst, const fs::path& image_dir, const fs::path& resource_dir,
               const std::string& title, const std::string& subject, std::ostream& out,
               const std::string& hyphenation_language, std::optional<std::chrono::system_clock::time_point> created) {
  const rstpdf::Document document = rstpdf::parse(rst, rstpdf::ParseOptions{{image_dir, resource_dir}});
  rstpdf::RenderOptions options;
  options.stylesheets = {"font.json", "page.json", "pageTemplate.json"};
  options.style_path = {resource_dir};
  options.font_path = {resource_dir};
  options.allowed_image_dirs = {image_dir, resource_dir};
  options.dpi = 300.0;
  options.hyphenation_language = hyphenation_language;
  options.metadata.title = title;
  options.metadata.subject = subject;
  options.metadata.creator = std::string("kalvorcore ") + build_config::version;
  options.metadata.creation_date = created ? *created : std::chrono::system_clock::now();
  rstpdf::render_pdf(document, options, out);
}

void load_report_generator() {
  plot::detail::load_fonts();
  rstpdf::load_renderer();
}

void _generate_report(const Value& config, const Dict& metadata, const Dict& result, const fs::path& output_dir,
                      const ReportOptions& options) {
  _basic_exception_wrapper([&] {
    // The output folder first: a path that cannot take the report fails before any work.
    ReportFile report(output_dir);
    const WorkingFolder work;
    // One font map on this thread for the whole report: the charts drawn here and the PDF.
    const plot::FontScope fonts;
    const fs::path tmpdir_img = work.charts();
    const fs::path tmpdir_rstpdf = work.resources();

    log::info("Generate PDF file: render images");
    const std::vector<std::string> written =
        _render_content_images(result, tmpdir_img.string(), options.chart_dpi);

    log::info("Generate PDF file: filling template");
    // The template's variables take one copy of the result (the performance entry moves out of
    // it); the copy shares the caller's chart objects, which the report only reads.
    std::vector<std::string> shown;
    const std::string filled_template = fill_template(config, metadata, result, slashes(tmpdir_img),
                                                      slashes(tmpdir_rstpdf), local_date(), &shown);
    // Name a chart that an aspect failed to store, rather than let the layout report a
    // missing file under an encoded name.
    const std::set<std::string> files(written.begin(), written.end());
    for (const std::string& key : shown) {
      if (files.count((tmpdir_img / (_fsencode(key) + ".png")).string()) == 0) {
        throw KeyError(
            fmt::format("The report shows the chart '{}', but the result holds no chart under that key", key));
      }
    }
    write_resources(tmpdir_rstpdf);

    log::info("Generate PDF file: write PDF file");
    const auto& language = *config["language"].as<language::Language>();
    const Value& model = metadata.at("model");
    std::ostringstream pdf;
    write_pdf(filled_template, tmpdir_img, tmpdir_rstpdf, language.get("title"),
              str(model["name"]) + " " + str(model["revision"]), pdf, language.code());
    report.commit(pdf.view());
  });
}

}  // namespace kalvorcore::reporting
