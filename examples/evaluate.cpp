// The example host: runs one evaluation from files.
//
//   evaluate --config FILE.yaml --predictions FILE.json --annotations FILE.json
//            [--output-dir DIR] [--result FILE.json]
//
// The two data files are JSON table files as write_json_with_pandas writes them: for
// classification and regression one member holding the table, for detection one member
// per image identifier (the annotations also holding "__meta__" with the image sizes).
// Prints a short summary; --result writes the result mapping (without chart objects) as
// JSON; --output-dir writes the PDF report DIR/report.pdf. Exits with 2 on a bad command
// line and 1 when the evaluation fails, after printing the error's message.

#include <cmath>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "kalvorcore/data/get_config.hpp"
#include "kalvorcore/errors/exceptions.hpp"
#include "kalvorcore/io/pandas_json_read.hpp"
#include "kalvorcore/platform/table/TableObject.hpp"
#include "kalvorcore/platform/value/json.hpp"
#include "kalvorcore/platform/value/repr.hpp"
#include "kalvorcore/service.hpp"

namespace {

using kalvorcore::Dict;
using kalvorcore::Value;

struct Options {
  std::string config, predictions, annotations;
  std::optional<std::string> output_dir, result;
};

const char* const usage =
    "usage: evaluate --config FILE.yaml --predictions FILE.json --annotations FILE.json "
    "[--output-dir DIR] [--result FILE.json]";

struct UsageError {
  std::string message;
};

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (i + 1 >= argc) throw UsageError{"missing value after " + std::string(flag)};
    const std::string value = argv[++i];
    if (flag == "--config")
      options.config = value;
    else if (flag == "--predictions")
      options.predictions = value;
    else if (flag == "--annotations")
      options.annotations = value;
    else if (flag == "--output-dir")
      options.output_dir = value;
    else if (flag == "--result")
      options.result = value;
    else
      throw UsageError{"unknown argument " + std::string(flag)};
  }
  for (const auto& [name, value] :
       {std::pair{"--config", &options.config}, std::pair{"--predictions", &options.predictions},
        std::pair{"--annotations", &options.annotations}}) {
    if (value->empty()) throw UsageError{std::string("missing ") + name};
  }
  return options;
}

// One table for the single-table tasks, one table per image for detection.
kalvorcore::data::TableInput read_tables(const std::string& file, bool per_image) {
  const Dict members = kalvorcore::read_json_with_pandas(file);
  if (per_image) {
    kalvorcore::data::ImageTables tables;
    for (const auto& [key, value] : members) tables.emplace(key, kalvorcore::as_table(value));
    return tables;
  }
  if (members.size() != 1) {
    throw kalvorcore::ValueError("'" + file + "' must hold exactly one table, found " + std::to_string(members.size()) +
                                 " members");
  }
  return kalvorcore::as_table(members.begin()->second);
}

// JSON holds no host objects: an enumeration member is written as its text.
Value plain(const Value& value) {
  if (value.is_object()) return Value(kalvorcore::str(value));
  if (value.is_list()) {
    kalvorcore::List items;
    for (const auto& item : value.as_list()) items.push_back(plain(item));
    return Value(std::move(items));
  }
  if (value.is_dict()) {
    Dict items;
    for (const auto& [key, item] : value.as_dict()) items.set(key, plain(item));
    return Value(std::move(items));
  }
  return value;
}

// The numbers of one entry, threshold mappings included; chart data are left out.
void print_numbers(const Dict& entry, const std::string& indent) {
  for (const auto& [key, value] : entry) {
    if (value.is_number()) {
      std::cout << indent << key << ": " << kalvorcore::repr(value) << "\n";
    } else if (value.is_dict() && key.rfind("iou_", 0) == 0) {
      std::cout << indent << key << ":\n";
      print_numbers(value.as_dict(), indent + "  ");
    }
  }
}

void print_summary(const Dict& result) {
  for (const auto& [key, entry] : result) {
    const Dict& aspect = entry.as_dict();
    const bool active = aspect.at("active").truthy();
    std::cout << aspect.at("full_title").as_str() << (active ? "" : ": not examined") << "\n";
    if (active) print_numbers(aspect, "  ");
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  try {
    options = parse(argc, argv);
  } catch (const UsageError& e) {
    std::cerr << "evaluate: " << e.message << "\n" << usage << "\n";
    return 2;
  }
  try {
    const bool detection = kalvorcore::data::get_config(options.config)["task"] == Value("detection");
    kalvorcore::KalvorArgs args{.config = options.config,
                                .predictions = read_tables(options.predictions, detection),
                                .annotations = read_tables(options.annotations, detection)};
    if (options.output_dir) args.output_dir = *options.output_dir;
    const kalvorcore::EvaluationResult result = kalvorcore::kalvor(args);
    print_summary(result);
    if (options.output_dir) std::cout << "report written to " << (*options.output_dir + "/report.pdf") << "\n";
    if (options.result) {
      std::ofstream out(*options.result, std::ios::binary);
      out << kalvorcore::dump_json(plain(Value(result)), {.indent = 2}) << "\n";
      out.close();
      if (!out) throw kalvorcore::OSError("cannot write the result to '" + *options.result + "'");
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
