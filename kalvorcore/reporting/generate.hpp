#pragma once

// The PDF report: one finished evaluation result rendered into "report.pdf".
//
// `_generate_report` saves every chart of (a deep copy of) the result as a PNG file, fills
// the report templates with the result, the configuration and the report metadata, writes
// the embedded fonts, images and style sheets into a working directory and lays the text
// out as PDF. The caller's result and its chart objects are left as they were.

#include <chrono>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "kalvorcore/platform/value/Value.hpp"

namespace kalvorcore::reporting {

struct ReportOptions {
  // Resolution of the chart PNGs. Tests lower it; the report uses 600.
  double chart_dpi = 600.0;
};

// Writes `output_dir`/"report.pdf" for `result` (the EvaluationResult with its chart
// objects). `config` is the validated configuration whose "language" holds the language
// object; `metadata` holds "model" and "dataset" (each with "name" and "revision"),
// "hash_annotations" and "hash_predictions". Runs under the error wrapper.
//
// Order: the output directory is created with its missing parents (an existing one is
// fine) and checked to take a new file before anything else happens; then charts,
// template, resources and layout. The PDF is laid out in memory and then written through
// the files::FileWriter that checked the path at the start, into the folder it checked then
// (a "report.pdf" that is a link is followed, a device or FIFO written into, a descriptor's
// link written where the descriptor stands, an existing file's mode kept; a replaced
// report changes only once the new one is complete and flushed), so a failed call leaves
// the previous report (or none) and no partial or temporary file; directories that the
// call created are removed again when it fails. The working folder "kalvor-report-XXXXXX" in $TMPDIR (else /tmp, mode 0700) is
// removed on every exit the process survives. Every file error names the system's reason.
//
// Logs at info level "Generate PDF file: render images", then "Generate PDF file: charts
// rendered <n> of <N>" as each chart file is done, "Generate PDF file: filling template",
// "Generate PDF file: write PDF file".
//
// The charts are saved concurrently, on up to one thread per CPU the process may use (its
// affinity mask and cgroup CPU quota; at most 8, at most KALVOR_THREADS), with only a few
// chart rasters alive at once; these threads live only within the call. With one thread
// allowed, the charts are saved on the calling thread. Each chart's
// pixels are compressed once, into its PNG file, and the PDF takes that compressed data
// as it is.
//
// Raises, all marked expected where noted:
//   PermissionError (expected) "<OS message>. A common cause might be that you are trying
//     to overwrite a file that is currently open in another application." when the
//     directory cannot be created or written, or "report.pdf" may not be replaced;
//   NotADirectoryError, IsADirectoryError, FileNotFoundError, OSError (expected), the kind
//     of the errno (errors/os_error.hpp), with the operating system's
//     message in Python's form "[Errno N] <text>: '<path>'" for an output path that is a
//     file or lies below one ("[Errno 20] Not a directory: '<output_dir>'", as every writer
//     says of a file in the way), is empty, or is otherwise refused;
//   KeyError "The report shows the chart '<key>', but the result holds no chart under
//     that key" when an aspect did not store a chart the report shows (with the prefix);
//   the errors of the templates, the language object, chart saving and the renderer,
//     under the error policy (unexpected ones with the "Dear Lord, ..." prefix).
void _generate_report(const Value& config, const Dict& metadata, const Dict& result,
                      const std::filesystem::path& output_dir, const ReportOptions& options = {});

// Saves every chart object of `result`, nested mappings included (lists are not searched),
// as PNG at `dpi` into the existing directory `output_dir`, named _fsencode(key) + ".png"
// after its own key alone; returns the written paths in order (a key met twice is one
// file, the later chart winning). Saves concurrently and logs the progress, as above; the
// first failing chart's error is raised once the others have stopped. Runs under the
// error wrapper.
std::vector<std::string> _render_content_images(const Dict& result, const std::string& output_dir, double dpi = 600.0);

// The file-name stem of the chart stored under `identifier`: its UTF-8 bytes in Base32
// (RFC 4648) without the trailing "=" while that stays within 150 characters ("abc" gives
// "MFRGG", "" gives ""), otherwise the 32 lower-case hexadecimal digits of the key's MD5
// digest, so every stem is a valid file name. The templates call it as `fsencode`.
std::string _fsencode(std::string_view identifier);

// Initialises, once per process, the facilities that charts and the report need: the
// charting facility's fonts and the PDF renderer's font stack. Throws ImportError with the
// facility's message when one cannot be initialised; the entries run it inside
// import_exception_wrapper, so their callers see a ModuleNotFoundError.
void load_report_generator();

// ---- the steps of _generate_report, for tests and benchmarks

// The rendered reStructuredText of the report: the frame template filled with the twelve
// render variables built from `config`, `metadata` and `working_copy` (whose
// "performance" entry is taken out), the chart directory `tmpdir`, the resource directory
// `tmpdir_rstpdf` (both with "/" separators) and the date text. Templates see strict
// undefined values: a missing variable, attribute or entry raises. When `chart_keys` is
// given, it receives every chart key the text shows, in order.
std::string fill_template(const Value& config, const Dict& metadata, Dict working_copy, const std::string& tmpdir,
                          const std::string& tmpdir_rstpdf, const std::string& date,
                          std::vector<std::string>* chart_keys = nullptr);

// Writes the fonts, images and style sheets of the report into `dir`.
void write_resources(const std::filesystem::path& dir);

// Lays out `rst` as PDF into `out`, with the style sheets and fonts of `resource_dir` and
// images allowed from `image_dir` and `resource_dir`; `title` and `subject` go into the
// PDF's document information; justified text is hyphenated in `hyphenation_language`
// ("en", "de"; empty: not at all). The PDF's creation time is `created`, else now.
void write_pdf(const std::string& rst, const std::filesystem::path& image_dir,
               const std::filesystem::path& resource_dir, const std::string& title, const std::string& subject,
               std::ostream& out, const std::string& hyphenation_language = {},
               std::optional<std::chrono::system_clock::time_point> created = std::nullopt);

}  // namespace kalvorcore::reporting
