// The example host: runs one evaluation from files.
//
//   evaluate --config FILE.yaml --predictions FILE.json --annotations FILE.json
//            [--output-dir DIR] [--result FILE.json] [--mlflow] [--experiment NAME]
//   (evaluate --help lists the options and the exit statuses; evaluate --version prints
//   the library's version)
//
// The two data files are JSON table files as write_json_with_pandas writes them: for
// classification and regression one member holding the table, for detection one member
// per image identifier (the annotations also holding "__meta__" with the image sizes).
// Prints a short summary (each rated aspect's score with its band); --result writes the result mapping (without chart
// objects) as JSON; --output-dir writes the PDF report DIR/report.pdf. Exits with 2 on a bad command line (an
// unwritable --result location included, which is refused before the evaluation runs) and 1 when the evaluation fails,
// after printing the error's message; a failure while reading a file names the file.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kalvorcore/data/get_config.hpp"
#include "kalvorcore/errors/exceptions.hpp"
#include "kalvorcore/evaluation/rating_band.hpp"
#include "kalvorcore/platform/memory/heap_thresholds.hpp"
#include "kalvorcore/io/pandas_json_read.hpp"
#include "kalvorcore/kalvorcore.hpp"
#include "kalvorcore/mlflow.hpp"
#include "kalvorcore/platform/files/FileWriter.hpp"
#include "kalvorcore/platform/table/TableObject.hpp"
#include "kalvorcore/platform/tracking/tracking.hpp"
#include "kalvorcore/platform/value/json.hpp"
#include "kalvorcore/platform/value/repr.hpp"
#include "kalvorcore/service.hpp"

namespace {

using kalvorcore::Dict;
using kalvorcore::Value;

struct Options {
  std::optional<std::string> config, predictions, annotations, output_dir, result, experiment;
  bool mlflow = false, help = false, version = false;
};

// Every option of the command line, in the order the usage lists them.
struct OptionSpec {
  std::string_view name;
  std::string_view value_name;  // empty for a switch
  bool required;
  std::optional<std::string> Options::*value;
  bool Options::*on;
  std::string_view help;
};

const OptionSpec option_table[] = {
    {"--config", "FILE.yaml", true, &Options::config, nullptr, "the evaluation configuration"},
    {"--predictions", "FILE.json", true, &Options::predictions, nullptr, "the model's predictions (a JSON table file)"},
    {"--annotations", "FILE.json", true, &Options::annotations, nullptr, "the ground truth (a JSON table file)"},
    {"--output-dir", "DIR", false, &Options::output_dir, nullptr, "write the PDF report report.pdf into DIR"},
    {"--result", "FILE.json", false, &Options::result, nullptr,
     "write the result mapping (without chart objects) as JSON"},
    {"--mlflow", "", false, nullptr, &Options::mlflow,
     "log the evaluation into a new MLflow run (tracking URI from MLFLOW_TRACKING_URI, default ./mlruns)"},
    {"--experiment", "NAME", false, &Options::experiment, nullptr, "the MLflow experiment of that run"},
    {"--help", "", false, nullptr, &Options::help, "print this help and exit (also -h)"},
    {"--version", "", false, nullptr, &Options::version, "print the version of kalvorcore and exit"},
};

std::string usage() {
  std::string text = "usage: evaluate";
  for (const OptionSpec& option : option_table) {
    if (option.name == "--help" || option.name == "--version") continue;
    std::string shown = std::string(option.name);
    // Appended piece by piece: GCC 12 misreads a literal prefixed to a string as an overlap.
    if (!option.value_name.empty()) shown.append(" ").append(option.value_name);
    text.append(option.required ? " " : " [").append(shown).append(option.required ? "" : "]");
  }
  return text;
}

std::string help() {
  std::string text = usage() + "\n\nRuns one evaluation from files and prints a short summary.\n\n";
  for (const OptionSpec& option : option_table) {
    std::string shown = std::string(option.name);
    if (!option.value_name.empty()) shown.append(" ").append(option.value_name);
    shown.resize(std::max<std::size_t>(shown.size() + 2, 26), ' ');
    text += "  " + shown + std::string(option.help) + "\n";
  }
  return text +
         "\nExit status:\n"
         "  0  the evaluation ran (or --help, --version)\n"
         "  1  the evaluation failed: reading a file, the configuration or the evaluation itself; the error's "
         "message is printed\n"
         "  2  a bad command line, printed with the usage; an unwritable --result location (a descriptor name "
         "such as /dev/stdout that is not open for writing included), refused before the evaluation runs\n"
         "\nSIGXFSZ is ignored: a file-size limit (ulimit -f) fails the evaluation with the system's reason "
         "(\"[Errno 27] File too large\") instead of ending the program.\n"
         "\nThe README describes the input files (\"Input files\"), every configuration key (\"Configuration "
         "reference\") and the result (\"Result reference\").\n";
}

struct UsageError {
  std::string message;
  bool show_usage = true;
};

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    const OptionSpec* option = nullptr;
    for (const OptionSpec& candidate : option_table) {
      if (candidate.name == argument || (argument == "-h" && candidate.name == "--help")) option = &candidate;
    }
    if (option == nullptr) throw UsageError{"unknown argument " + std::string(argument)};
    if (option->on != nullptr) {
      options.*(option->on) = true;
      continue;
    }
    if (i + 1 >= argc) throw UsageError{"missing value after " + std::string(argument)};
    options.*(option->value) = argv[++i];
  }
  if (options.help || options.version) return options;
  for (const OptionSpec& option : option_table) {
    if (option.required && !(options.*(option.value))) throw UsageError{"missing " + std::string(option.name)};
  }
  if (options.experiment && !options.mlflow) throw UsageError{"--experiment needs --mlflow"};
  // An empty name would name no experiment at all.
  if (options.experiment && options.experiment->empty()) throw UsageError{"--experiment needs a non-empty name"};
  if (options.output_dir && options.mlflow) {
    throw UsageError{"--output-dir and --mlflow exclude each other (with --mlflow the report is logged into the run)"};
  }
  return options;
}

// Refuses a result location that cannot be written before the evaluation spends its time,
// with the library's own kind and reason ("NotADirectoryError: [Errno 20] Not a directory:
// '<file>'"). The writer that
// checked the path is the one that writes the result: it opens nothing yet (a FIFO must not
// see an open before its one real writer), and its handle on the result's folder holds
// until the result is in place.
std::unique_ptr<kalvorcore::files::FileWriter> check_writable(const std::string& file) {
  try {
    return std::make_unique<kalvorcore::files::FileWriter>(file);
  } catch (const kalvorcore::OSError& e) {
    throw UsageError{"cannot write the result: " + std::string(e.kind()) + ": " + e.message(), false};
  }
}

// A failure while reading one of the files, with the file's name in front unless the
// message names it already.
[[noreturn]] void rethrow_naming(const kalvorcore::Error& error, const std::string& file) {
  if (error.message().find("'" + file + "'") != std::string::npos) error.raise();
  std::string message = "'" + file + "': " + error.message();
  if (std::string_view(error.kind()) == "TypeError") {
    message += " (each member of the file must be a table's JSON text; see the README's \"Input files\")";
  }
  error.rebuild(message)->raise();
  std::abort();  // raise() does not return
}

// One table for the single-table tasks, one table per member (per image, for detection) otherwise.
kalvorcore::data::TableInput read_tables(const std::string& file, bool per_image) {
  Dict members;
  try {
    members = kalvorcore::read_json_with_pandas(file);
  } catch (const kalvorcore::Error& error) {
    rethrow_naming(error, file);
  }
  if (per_image) {
    kalvorcore::data::ImageTables tables;
    for (auto& [key, value] : members) tables.emplace(key, kalvorcore::take_table(value));
    return tables;
  }
  if (members.size() != 1) {
    throw kalvorcore::ValueError("'" + file + "' must hold exactly one table, found " + std::to_string(members.size()) +
                                 " members");
  }
  return kalvorcore::take_table(members.begin()->second);
}

// The numbers of one entry, threshold mappings included; chart data are left out. `band`,
// the entry's rating band, is shown beside the entry's own rating score.
void print_numbers(const Dict& entry, const std::string& indent, const Value* band = nullptr) {
  for (const auto& [key, value] : entry) {
    if (value.is_number()) {
      std::cout << indent << key << ": " << kalvorcore::repr(value);
      if (band != nullptr && key == "rating_score")
        std::cout << " (" << kalvorcore::evaluation::bands_as_text(*band).as_str() << ")";
      std::cout << "\n";
    } else if (value.is_dict() && key.rfind("iou_", 0) == 0) {
      std::cout << indent << key << ":\n";
      print_numbers(value.as_dict(), indent + "  ");
    }
  }
}

// A rated aspect's band belongs to its own score only: the partial scores and the scores
// per threshold have none.
void print_summary(const Dict& result) {
  for (const auto& [key, entry] : result) {
    const Dict& aspect = entry.as_dict();
    const bool active = aspect.at("active").truthy();
    std::cout << aspect.at("full_title").as_str() << (active ? "" : ": not examined") << "\n";
    if (active) print_numbers(aspect, "  ", aspect.find("rating_enum"));
  }
}

}  // namespace

int main(int argc, char** argv) {
  // As the README asks of hosts: the report's working files and a local MLflow store's metric
  // lines are plain writes, which a file-size limit would otherwise end the program in,
  // leaving the working folder behind and the run RUNNING.
  std::signal(SIGXFSZ, SIG_IGN);
  Options options;
  std::unique_ptr<kalvorcore::files::FileWriter> result_file;
  try {
    options = parse(argc, argv);
    if (options.help) {
      std::cout << help();
      return 0;
    }
    if (options.version) {
      std::cout << "kalvorcore " << kalvorcore::version << "\n";
      return 0;
    }
    if (options.result) result_file = check_writable(*options.result);
  } catch (const UsageError& e) {
    std::cerr << "evaluate: " << e.message << "\n" << (e.show_usage ? usage() + "\n" : "");
    return 2;
  }
  try {
    Value task;
    try {
      task = kalvorcore::data::get_config(*options.config)["task"];
    } catch (const kalvorcore::Error& error) {
      rethrow_naming(error, *options.config);
    }
    // Only the two single-table tasks ask for one table per file. A task the library does
    // not know takes the files' tables as they come, so the evaluation names the task
    // rather than the layout of a file.
    const bool single_table = task == Value("classification") || task == Value("regression");
    kalvorcore::KalvorArgs args{.config = *options.config,
                                .predictions = read_tables(*options.predictions, !single_table),
                                .annotations = read_tables(*options.annotations, !single_table)};
    if (options.output_dir) args.output_dir = *options.output_dir;
    // This host runs one evaluation and ends: from here on the allocator may keep freed
    // blocks for it.
    kalvorcore::memory::keep_temporaries_in_heap();
    kalvorcore::EvaluationResult result;
    if (options.mlflow) {
      namespace tracking = kalvorcore::tracking;
      const tracking::RunInfo run = tracking::start_run({.experiment_name = options.experiment});
      try {
        result = kalvorcore::kalvor_mlflow(
            {.config = args.config, .predictions = args.predictions, .annotations = args.annotations});
      } catch (...) {
        // The evaluation's error is the one to show: a store that cannot even take the
        // run's end (a full disk) only adds a note.
        try {
          tracking::end_run(tracking::RunStatus::failed);
        } catch (const std::exception& e) {
          std::cerr << "evaluate: could not mark MLflow run " << run.run_id << " as FAILED: " << e.what() << "\n";
        }
        throw;
      }
      tracking::end_run();
      std::cout << "logged into MLflow run " << run.run_id << " (experiment " << run.experiment_id << ")\n";
    } else {
      result = kalvorcore::kalvor(args);
    }
    print_summary(result);
    if (options.output_dir) std::cout << "report written to " << (*options.output_dir + "/report.pdf") << "\n";
    if (options.result) {
      // The summary goes first where the result is this program's own standard output.
      std::cout.flush();
      // Streamed into the writer: a detection result can be larger than the input files.
      kalvorcore::write_json_file(*result_file, result,
                                  {.indent = 2, .default_object = kalvorcore::evaluation::band_as_text}, "\n");
      std::cout << "result written to " << *options.result << "\n";
    }
  } catch (const kalvorcore::Error& e) {
    std::cerr << "evaluate: " << e.kind() << ": " << e.message() << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "evaluate: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
