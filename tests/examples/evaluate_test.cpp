// The example host as a user runs it: exit status, messages, the result file.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kalvorcore/kalvorcore.hpp"
#include "kalvorcore/platform/value/json.hpp"
#include "kalvorcore/platform/value/repr.hpp"
#include "tests/support/write_targets.hpp"

namespace {

namespace fs = std::filesystem;

const std::string program = std::string(KALVOR_BINARY_DIR) + "/examples/evaluate";
const std::string data_maker = std::string(KALVOR_BINARY_DIR) + "/examples/make_example_data";
const std::string data = std::string(KALVOR_SOURCE_DIR) + "/examples/data/";

struct Outcome {
  int status;
  std::string output;  // standard output and standard error, without the log lines
};

// `environment` goes in front of the command: variable settings, or "cd DIR &&".
Outcome run(const std::string& arguments, const std::string& environment = "",
            const std::string& executable = program) {
  FILE* pipe = ::popen((environment + " " + executable + " " + arguments + " 2>&1").c_str(), "r");
  if (!pipe) return {-1, ""};
  std::string output;
  std::array<char, 4096> buffer{};
  while (std::fgets(buffer.data(), buffer.size(), pipe)) {
    const std::string line = buffer.data();
    if (line.find("[Kalvor]") == std::string::npos) output += line;
  }
  const int status = ::pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string files(const std::string& task) {
  return "--config " + data + task + "/config.yaml --predictions " + data + task + "/predictions.json --annotations " +
         data + task + "/annotations.json";
}

class Evaluate : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(program)) GTEST_SKIP() << "examples not built";
  }
};

TEST_F(Evaluate, BadCommandLinesAndFailedEvaluationsExitNonZeroWithTheMessage) {
  const std::string usage =
      "usage: evaluate --config FILE.yaml --predictions FILE.json --annotations FILE.json [--output-dir DIR] "
      "[--result FILE.json] [--mlflow] [--experiment NAME]\n";
  const struct {
    std::string arguments;
    int status;
    std::string output;
  } cases[] = {
      {"--config c.yaml --annotations a.json", 2, "evaluate: missing --predictions\n" + usage},
      {"--config", 2, "evaluate: missing value after --config\n" + usage},
      {files("regression") + " --verbose yes", 2, "evaluate: unknown argument --verbose\n" + usage},
      {files("regression") + " stray", 2, "evaluate: unknown argument stray\n" + usage},
      {files("regression") + " --experiment x", 2, "evaluate: --experiment needs --mlflow\n" + usage},
      {files("regression") + " --mlflow --experiment ''", 2, "evaluate: --experiment needs a non-empty name\n" + usage},
      {"-x", 2, "evaluate: unknown argument -x\n" + usage},
      // An unwritable result location is refused before the evaluation runs.
      {files("regression") + " --result /nonexistent-dir/result.json", 2,
       "evaluate: cannot write the result: FileNotFoundError: [Errno 2] No such file or directory: "
       "'/nonexistent-dir/result.json'\n"},
      {files("regression") + " --result " + data, 2,
       "evaluate: cannot write the result: IsADirectoryError: [Errno 21] Is a directory: '" + data + "'\n"},
      // Every file error names the file.
      {"--config " + data + "regression/config.yaml --predictions " + data +
           "regression/config.yaml --annotations a.json",
       1, "evaluate: ValueError: '" + data + "regression/config.yaml': Expecting value: line 1 column 1 (char 0)\n"},
      {"--config " + data + "regression/config.yaml --predictions p.json --annotations a.json", 1,
       "evaluate: FileNotFoundError: [Errno 2] No such file or directory: 'p.json'\n"},
      {"--config " + data + "regression/predictions.json --predictions p.json --annotations a.json", 1,
       "evaluate: SyntaxError: '" + data +
           "regression/predictions.json': Failed parsing user configuration: unknown key 'predictions' at the top "
           "level.\n"},
      {"--config nope.yaml --predictions p.json --annotations a.json", 1,
       "evaluate: FileNotFoundError: [Errno 2] No such file or directory: 'nope.yaml'\n"},
      // Classification files under a detection configuration: the intake's own diagnosis.
      {"--config " + data + "detection/config.yaml --predictions " + data +
           "classification/predictions.json --annotations " + data + "classification/annotations.json",
       1,
       "evaluate: AttributeError: Field '__meta__' is required for the data set specification holding the width "
       "and height of each image.\n"},
      {files("regression") + " --output-dir " + data + "regression/config.yaml", 1,
       "evaluate: NotADirectoryError: [Errno 20] Not a directory: '" + data + "regression/config.yaml'\n"},
  };
  for (const auto& c : cases) {
    const Outcome r = run(c.arguments);
    EXPECT_EQ(r.status, c.status) << c.arguments;
    EXPECT_EQ(r.output, c.output) << c.arguments;
  }
}

// A task the library does not know is named as such, whatever layout the files have: the
// host reads them as that task's tables only for a task it knows.
TEST_F(Evaluate, AMisspeltTaskIsNamedWhateverTheFilesHold) {
  const fs::path config = fs::path(KALVOR_BINARY_DIR) / "evaluate_misspelt_task.yaml";
  std::ofstream(config) << "meta:\n  model: {name: m, revision: '1'}\n  dataset: {name: d, revision: '1'}\n"
                           "task: detektion\nlanguage: en\n";
  for (const char* files_of : {"classification", "regression", "detection"}) {
    const Outcome r = run("--config " + config.string() + " --predictions " + data + files_of +
                          "/predictions.json --annotations " + data + files_of + "/annotations.json");
    EXPECT_EQ(r.status, 1) << files_of;
    EXPECT_EQ(r.output, "evaluate: NotImplementedError: Unknown or unsupported task: detektion.\n") << files_of;
  }
}

TEST_F(Evaluate, MlflowLogsIntoANewRunOfTheNamedExperiment) {
  const fs::path root = fs::path(KALVOR_BINARY_DIR) / "evaluate_mlruns";
  fs::remove_all(root);
  // The classification example with the data set aspect rated and no aspect beyond it.
  const fs::path config = fs::path(KALVOR_BINARY_DIR) / "evaluate_mlflow_config.yaml";
  std::ofstream(config) << "meta:\n  model: {name: m, revision: '1'}\n  dataset: {name: d, revision: '1'}\n"
                           "task: classification\nlanguage: en\ntask_settings:\n  distinct_classes: [0, 1, 2]\n"
                           "data_evaluation: {examine: true}\nperformance: {examine: true}\n";
  const fs::path result = fs::path(KALVOR_BINARY_DIR) / "evaluate_mlflow_result.json";
  const Outcome r =
      run("--config " + config.string() + " --predictions " + data + "classification/predictions.json --annotations " +
              data + "classification/annotations.json --mlflow --experiment demo --result " + result.string(),
          "MLFLOW_TRACKING_URI=" + root.string());
  ASSERT_EQ(r.status, 0) << r.output;
  const std::string marker = "logged into MLflow run ";
  const std::size_t at = r.output.find(marker);
  ASSERT_NE(at, std::string::npos) << r.output;
  const std::string run_id = r.output.substr(at + marker.size(), 32);
  EXPECT_EQ(r.output.substr(at + marker.size() + 32, 16), " (experiment 1)\n");
  const fs::path artifacts = root / "1" / run_id / "artifacts";
  EXPECT_TRUE(fs::exists(artifacts / "kalvor-result.json"));
  EXPECT_TRUE(fs::exists(artifacts / "report.pdf"));
  EXPECT_TRUE(fs::exists(artifacts / "performance" / "confusion_matrix_fig.svg"));
  EXPECT_TRUE(fs::exists(root / "1" / run_id / "metrics" / "performance" / "accuracy"));
  EXPECT_TRUE(fs::exists(root / "1" / run_id / "metrics" / "data_evaluation" / "rating_score"));
  // A rating band is written as its value text, in the run and in the host's result file.
  for (const fs::path& file : {artifacts / "kalvor-result.json", result}) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    const kalvorcore::Value band = kalvorcore::parse_json(text.str())["data_evaluation"]["rating_enum"];
    EXPECT_TRUE(band == kalvorcore::Value("GOOD") || band == kalvorcore::Value("MEDIUM") ||
                band == kalvorcore::Value("BAD"))
        << file << ": " << text.str().substr(0, 300);
  }
}

TEST_F(Evaluate, HelpPrintsTheUsageAndExitsZero) {
  for (const char* flag : {"--help", "-h", "--config x.yaml -h"}) {
    const Outcome r = run(flag);
    EXPECT_EQ(r.status, 0) << flag;
    EXPECT_EQ(r.output.rfind("usage: evaluate --config FILE.yaml", 0), 0u) << r.output;
    for (const char* option : {"--config", "--predictions", "--annotations", "--output-dir", "--result", "--mlflow",
                               "--experiment", "--version"}) {
      EXPECT_NE(r.output.find(std::string("\n  ") + option + " "), std::string::npos) << option << "\n" << r.output;
    }
    // The exit statuses a script can tell apart.
    EXPECT_NE(r.output.find("\nExit status:\n  0  the evaluation ran"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("\n  1  the evaluation failed"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("\n  2  a bad command line"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("\nSIGXFSZ is ignored: a file-size limit (ulimit -f) fails the evaluation"),
              std::string::npos)
        << r.output;
  }
}

TEST_F(Evaluate, VersionPrintsTheLibraryVersionAndExitsZero) {
  for (const char* flag : {"--version", "--config x.yaml --version"}) {
    const Outcome r = run(flag);
    EXPECT_EQ(r.status, 0) << flag;
    EXPECT_EQ(r.output, std::string("kalvorcore ") + kalvorcore::version + "\n") << flag;
  }
}

// make_example_data takes one directory and no options but --help: an option mistyped or
// unknown never becomes the name of a directory the data are written into.
TEST_F(Evaluate, MakeExampleDataRefusesOptionsItDoesNotKnow) {
  const std::string usage = "usage: make_example_data [DIR]\n";
  const fs::path cwd = fs::path(KALVOR_BINARY_DIR) / "make_example_data_cwd";
  const struct {
    std::string arguments;
    int status;
    std::string output_start;
  } cases[] = {
      {"--help", 0, usage + "\nWrites the example data sets"},
      {"-h", 0, usage + "\nWrites the example data sets"},
      {"--out x", 2, "make_example_data: unknown option --out\n" + usage},
      {"-o", 2, "make_example_data: unknown option -o\n" + usage},
      {"a b", 2, "make_example_data: more than one directory: b\n" + usage},
  };
  for (const auto& c : cases) {
    fs::remove_all(cwd);
    fs::create_directories(cwd);
    const Outcome r = run(c.arguments, "cd " + cwd.string() + " &&", data_maker);
    EXPECT_EQ(r.status, c.status) << c.arguments;
    EXPECT_EQ(r.output.substr(0, c.output_start.size()), c.output_start) << c.arguments;
    EXPECT_TRUE(fs::is_empty(cwd)) << c.arguments << ": wrote " << fs::directory_iterator(cwd)->path();
  }
}

// make_example_data on a full disk (a file size limit of 8 KiB, below the size of the
// classification predictions: EFBIG as ENOSPC would be): exit status 1 with the system's
// reason, and no truncated file, into an empty folder or over the files of an earlier run.
TEST_F(Evaluate, MakeExampleDataLeavesNoTruncatedFileOnAFullDisk) {
  const fs::path base = fs::path(KALVOR_BINARY_DIR) / "make_example_data_full";
  fs::remove_all(base);
  ASSERT_EQ(run((base / "reference").string(), "", data_maker).status, 0);
  for (const bool earlier_run : {false, true}) {
    SCOPED_TRACE(earlier_run ? "over an earlier run" : "into an empty folder");
    const fs::path dir = base / (earlier_run ? "earlier" : "empty");
    if (earlier_run) {
      for (const char* task : {"classification", "regression", "detection"}) {
        fs::create_directories(dir / task);
        for (const char* file : {"config.yaml", "predictions.json", "annotations.json"})
          std::ofstream(dir / task / file) << "earlier " << file;
      }
    }
    // dash counts the limit in blocks of 512 bytes; the shell's children inherit the ignored signal.
    const Outcome r = run(dir.string(), "trap '' XFSZ; ulimit -f 16;", data_maker);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, "make_example_data: [Errno 27] File too large: '" +
                            (dir / "classification" / "predictions.json").string() + "'\n");
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      if (!e.is_regular_file()) continue;
      const std::string name = e.path().filename();
      const std::string text = read_text(e.path());
      EXPECT_TRUE(text == "earlier " + name || text == read_text(base / "reference" / fs::relative(e.path(), dir)))
          << e.path() << ": " << text.size() << " bytes";
    }
    EXPECT_EQ(fs::exists(dir / "classification" / "predictions.json"), earlier_run);
  }
}

// A file the host reads (predictions or annotations) that holds plain JSON objects instead of
// tables' JSON texts: named, with a pointer to the README.
TEST_F(Evaluate, APlainJsonTableIsExplained) {
  const fs::path file = fs::path(KALVOR_BINARY_DIR) / "evaluate_plain_table.json";
  std::ofstream(file) << "{\"predictions\": {\"predictions\": {\"0\": 1.5}}}";
  const Outcome r = run("--config " + data + "regression/config.yaml --predictions " + file.string() +
                        " --annotations " + file.string());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.output, "evaluate: TypeError: '" + file.string() +
                          "': initial_value must be str or None, not dict (each member of the file must be a table's "
                          "JSON text; see the README's \"Input files\")\n");
}

// The README's small examples: its tables and configurations written as the files it
// describes (each table's JSON text as a string member of the outer object), then run.
TEST_F(Evaluate, TheReadmeInputFilesRun) {
  std::ifstream in(std::string(KALVOR_SOURCE_DIR) + "/README.md");
  std::stringstream readme;
  readme << in.rdbuf();
  const std::string text = readme.str();
  const fs::path dir = fs::path(KALVOR_BINARY_DIR) / "readme_input_files";
  fs::remove_all(dir);
  std::map<std::string, kalvorcore::Dict> tables;  // file -> member -> table text
  // Blocks open with "```json file=F member=M" or "```yaml file=F" and end at the next "```".
  int blocks = 0;
  for (std::size_t at = text.find("```"); at != std::string::npos; at = text.find("```", at + 3)) {
    const std::size_t line_end = text.find('\n', at);
    const std::string info = text.substr(at + 3, line_end - at - 3);
    const std::size_t close = text.find("```", line_end);
    if (info.rfind("json file=", 0) == 0 || info.rfind("yaml file=", 0) == 0) {
      ++blocks;
      const std::string body = text.substr(line_end + 1, close - line_end - 1);
      std::istringstream words(info.substr(5));
      std::string file, member;
      words >> file >> member;
      file = file.substr(5);  // after "file="
      fs::create_directories((dir / file).parent_path());
      if (info[0] == 'y') {
        std::ofstream(dir / file) << body;
      } else {
        tables[file].set(member.substr(7), kalvorcore::Value(body));  // after "member="
      }
    }
    at = close;
  }
  ASSERT_EQ(blocks, 12);  // three configurations, nine tables
  for (const auto& [file, members] : tables)
    std::ofstream(dir / file) << kalvorcore::dump_json(kalvorcore::Value(members));

  const struct {
    const char* task;
    std::vector<std::string> lines;  // hand-computed from the README's tables
  } cases[] = {
      {"classification", {"  accuracy: 0.7\n", "  precision: 0.7\n"}},
      {"regression", {"  mae: 0.3\n", "  rmse: 0.3435\n"}},
      {"detection", {"  iou_0.5000:\n", "  iou_0.7500:\n"}},
  };
  for (const auto& c : cases) {
    const fs::path folder = dir / (std::string("my-") + c.task);
    const Outcome r =
        run("--config " + (folder / "config.yaml").string() + " --predictions " +
            (folder / "predictions.json").string() + " --annotations " + (folder / "annotations.json").string());
    EXPECT_EQ(r.status, 0) << c.task << "\n" << r.output;
    for (const auto& line : c.lines) EXPECT_NE(r.output.find(line), std::string::npos) << c.task << "\n" << r.output;
    // Each is a complete example: every aspect examined, fairness and uncertainty included.
    EXPECT_EQ(r.output.find("not examined"), std::string::npos) << c.task << "\n" << r.output;
  }
}

// --result names a FIFO (read by a shell job started beside the program) or a link: the
// check before the evaluation opens neither (a FIFO's reader would see the end of its
// stream before the result), and the result goes through the path.
TEST_F(Evaluate, TheResultGoesIntoAFifoOrThroughALink) {
  const fs::path dir = fs::path(KALVOR_BINARY_DIR) / "evaluate_result_targets";
  fs::remove_all(dir);
  fs::create_directories(dir);
  ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
  fs::create_symlink("real.json", dir / "link.json");
  for (const char* name : {"fifo.json", "link.json"}) {
    SCOPED_TRACE(name);
    const std::string job = std::string(name) == "fifo.json"
                                ? "cat " + (dir / "fifo.json").string() + " > " + (dir / "real.json").string() + " &"
                                : "";
    const Outcome r = run(files("regression") + " --result " + (dir / name).string(), job);
    EXPECT_EQ(r.status, 0) << r.output;
    // The job may still be draining the FIFO after the program has ended.
    const auto complete = [&] {
      const std::string text = read_text(dir / "real.json");
      return text.size() > 2 && text.compare(text.size() - 2, 2, "}\n") == 0;
    };
    for (int i = 0; i < 100 && !complete(); ++i) ::usleep(50000);
    EXPECT_EQ(kalvorcore::parse_json(read_text(dir / "real.json"))["performance"]["active"], kalvorcore::Value(true));
    fs::remove(dir / "real.json");
  }
  EXPECT_TRUE(fs::is_fifo(dir / "fifo.json"));
  EXPECT_TRUE(fs::is_symlink(dir / "link.json"));
}

// --result naming the program's own standard output, which the shell sent to a file with `>`
// or `>>`: named /proc/self/fd/1, or through a link of the caller's that leads there. The
// result goes where the output stands: after the summary printed before it, and after the
// file's earlier lines with `>>`; the file stays the same file.
TEST_F(Evaluate, AResultWrittenToStandardOutputFollowsWhatWasPrintedBefore) {
  const fs::path dir = fs::path(KALVOR_BINARY_DIR) / "evaluate_result_stdout";
  fs::remove_all(dir);
  fs::create_directories(dir);
  fs::create_symlink("/proc/self/fd/1", dir / "to-proc.json");
  fs::create_symlink("/dev/fd/1", dir / "to-dev-fd.json");
  const std::string earlier = "an earlier line\n";
  for (const std::string& redirect : {std::string(">"), std::string(">>")}) {
    for (const std::string& target :
         {std::string("/proc/self/fd/1"), (dir / "to-proc.json").string(), (dir / "to-dev-fd.json").string()}) {
      SCOPED_TRACE("--result " + target + " " + redirect + " out.txt");
      std::ofstream(dir / "out.txt") << earlier;
      struct stat before {};
      ::stat((dir / "out.txt").c_str(), &before);
      const int status = std::system(("cd " + dir.string() + " && " + program + " " + files("regression") +
                                      " --result " + target + " " + redirect + " out.txt 2> err.txt")
                                         .c_str());
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_text(dir / "err.txt");
      const std::string text = read_text(dir / "out.txt");
      const std::string start = (redirect == ">>" ? earlier : "") + "Data Set Evaluation\n";
      EXPECT_EQ(text.substr(0, start.size()), start);
      const std::size_t from = text.find("\n{\n"), to = text.rfind("\n}\n");
      ASSERT_NE(from, std::string::npos) << text.substr(0, 400);
      ASSERT_NE(to, std::string::npos) << text.substr(0, 400);
      EXPECT_NE(text.rfind("Uncertainty Quality\n", from), std::string::npos);  // the whole summary first
      EXPECT_EQ(kalvorcore::parse_json(text.substr(from + 1, to + 2 - from))["performance"]["active"],
                kalvorcore::Value(true));
      EXPECT_EQ(text.substr(to + 3), "result written to " + target + "\n");
      struct stat after {};
      ::stat((dir / "out.txt").c_str(), &after);
      EXPECT_EQ(after.st_ino, before.st_ino);
    }
  }
}

// The result's folder renamed and replaced by a link to another folder while the program
// runs (after its check of --result, while it waits for its predictions from a FIFO): the
// result goes into the folder that was checked, the other one keeps what it holds.
TEST_F(Evaluate, TheResultGoesIntoTheFolderThatWasChecked) {
  const fs::path dir = fs::path(KALVOR_BINARY_DIR) / "evaluate_result_folder_swapped";
  fs::remove_all(dir);
  fs::create_directories(dir / "out");
  fs::create_directories(dir / "elsewhere");
  std::ofstream(dir / "elsewhere" / "result.json") << "the other folder's own";
  ASSERT_EQ(::mkfifo((dir / "predictions.json").c_str(), 0600), 0);
  const std::string command = program + " --config " + data + "regression/config.yaml --predictions " +
                              (dir / "predictions.json").string() + " --annotations " + data +
                              "regression/annotations.json --result " + (dir / "out" / "result.json").string() + " > " +
                              (dir / "stdout.txt").string() + " 2>&1";
  FILE* program_run = ::popen(command.c_str(), "w");
  ASSERT_NE(program_run, nullptr);
  // The program opens its predictions once the result's path is checked; the open of the
  // FIFO's writing end waits for it.
  std::ofstream predictions(dir / "predictions.json", std::ios::binary);
  fs::rename(dir / "out", dir / "checked");
  fs::create_directory_symlink("elsewhere", dir / "out");
  predictions << read_text(data + "regression/predictions.json");
  predictions.close();
  const int status = ::pclose(program_run);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_text(dir / "stdout.txt");
  EXPECT_EQ(kalvorcore::parse_json(read_text(dir / "checked" / "result.json"))["performance"]["active"],
            kalvorcore::Value(true));
  EXPECT_EQ(read_text(dir / "elsewhere" / "result.json"), "the other folder's own");
}

// A file where a writer's folder should be gets the same reason from every writer: the
// result file, the report and the example data.
TEST_F(Evaluate, AFileInTheWayOfAFolderGetsTheSameReasonFromEveryWriter) {
  const fs::path dir = fs::path(KALVOR_BINARY_DIR) / "evaluate_file_in_the_way";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string file = (dir / "a-file").string();
  std::ofstream(file) << "in the way";
  const struct {
    std::string arguments, executable, output;
  } cases[] = {
      {files("regression") + " --result " + file + "/result.json", program,
       "evaluate: cannot write the result: NotADirectoryError: [Errno 20] Not a directory: '" + file + "/result.json'\n"},
      {files("regression") + " --output-dir " + file, program,
       "evaluate: NotADirectoryError: [Errno 20] Not a directory: '" + file + "'\n"},
      {files("regression") + " --output-dir " + file + "/report", program,
       "evaluate: NotADirectoryError: [Errno 20] Not a directory: '" + file + "/report'\n"},
      {file, data_maker, "make_example_data: [Errno 20] Not a directory: '" + file + "/classification'\n"},
      {file + "/data", data_maker,
       "make_example_data: [Errno 20] Not a directory: '" + file + "/data/classification'\n"},
  };
  for (const auto& c : cases) {
    const Outcome r = run(c.arguments, "", c.executable);
    EXPECT_NE(r.status, 0) << c.arguments;
    EXPECT_EQ(r.output, c.output) << c.arguments;
  }
  EXPECT_EQ(read_text(file), "in the way");
}

// A descriptor name given as --result is checked as a file is, before the inputs are read
// (they do not exist here): a descriptor that is not open (never opened, standard output
// closed with `>&-`, the number the program's own first handle would take) and a socket file
// are refused with exit status 2 and the reason.
TEST_F(Evaluate, DescriptorNamesThatCannotBeWrittenAreRefusedBeforeTheWork) {
  const fs::path dir = fs::path(KALVOR_BINARY_DIR) / "evaluate_result_descriptors";
  fs::remove_all(dir);
  fs::create_directories(dir);
  kalvorcore::testing::make_socket_file(dir / "socket.json");
  const struct {
    std::string result, redirections, reason;
  } cases[] = {
      {"/dev/fd/7", "7>&- > out.txt", "OSError: [Errno 9] Bad file descriptor"},
      {"/dev/stdout", ">&-", "OSError: [Errno 9] Bad file descriptor"},
      {"/dev/fd/3", "3>&- > out.txt", "OSError: [Errno 9] Bad file descriptor"},
      {"socket.json", "> out.txt", "OSError: [Errno 6] No such device or address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("--result " + c.result + " " + c.redirections);
    const int status =
        std::system(("cd " + dir.string() + " && " + program +
                     " --config c.yaml --predictions p.json --annotations a.json --result " + c.result + " " +
                     c.redirections + " 2> err.txt")
                        .c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
    EXPECT_EQ(read_text(dir / "err.txt"), "evaluate: cannot write the result: " + c.reason + ": '" + c.result + "'\n");
  }
}

// A file-size limit of 4 blocks (dash counts 512 bytes a block), below the size of the
// report's charts, with SIGXFSZ left as the shell has it (it ends a process by default): the
// call fails with the system's reason, its working folder goes, and an MLflow run ends FAILED.
TEST_F(Evaluate, AFileSizeLimitFailsTheCallWithTheReason) {
  const fs::path dir = fs::path(KALVOR_BINARY_DIR) / "evaluate_file_size_limit";
  fs::remove_all(dir);
  fs::create_directories(dir / "tmp");
  const fs::path root = dir / "mlruns";
  const struct {
    const char* name;
    std::string arguments, file;  // the start of the file named
  } cases[] = {
      {"a report", " --output-dir " + (dir / "report").string(), (dir / "tmp").string() + "/kalvor-report-"},
      {"an MLflow run", " --mlflow", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome r = run(files("classification") + c.arguments,
                          "ulimit -f 4; TMPDIR=" + (dir / "tmp").string() + " MLFLOW_TRACKING_URI=" + root.string());
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_THAT(r.output, ::testing::StartsWith("evaluate: OSError: [Errno 27] File too large: '" + c.file));
    EXPECT_TRUE(fs::is_empty(dir / "tmp"));
  }
  EXPECT_FALSE(fs::exists(dir / "report"));
  // The one run, ended FAILED (status 4).
  std::vector<fs::path> runs;
  for (const auto& e : fs::directory_iterator(root / "0")) {
    if (e.is_directory()) runs.push_back(e.path());
  }
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_NE(read_text(runs[0] / "meta.yaml").find("\nstatus: 4\n"), std::string::npos) << read_text(runs[0] / "meta.yaml");
}

TEST_F(Evaluate, EveryExampleRunsAndWritesItsResultWithoutChartObjects) {
  for (const char* task : {"classification", "regression", "detection"}) {
    const fs::path result = fs::path(KALVOR_BINARY_DIR) / (std::string("evaluate_result_") + task + ".json");
    fs::remove(result);
    const Outcome r = run(files(task) + " --result " + result.string());
    ASSERT_EQ(r.status, 0) << task << "\n" << r.output;
    EXPECT_NE(r.output.find("AI Performance\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("Uncertainty Quality\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("result written to " + result.string()), std::string::npos) << r.output;

    std::ifstream in(result);
    std::stringstream text;
    text << in.rdbuf();
    const kalvorcore::Value parsed = kalvorcore::parse_json(text.str());
    EXPECT_EQ(parsed["performance"]["active"], kalvorcore::Value(true)) << task;
    EXPECT_EQ(parsed["fairness"]["active"], kalvorcore::Value(true)) << task;
    EXPECT_EQ(parsed["uncertainty"]["active"], kalvorcore::Value(true)) << task;
    EXPECT_EQ(text.str().find("_fig\""), std::string::npos) << task;

    // Each rated aspect's score is printed with the band the result holds for it; the
    // scores inside threshold mappings (indented further) have none.
    for (const auto& [aspect, title] :
         {std::pair{"data_evaluation", "Data Set Evaluation\n"}, std::pair{"fairness", "Fairness Evaluation\n"},
          std::pair{"uncertainty", "Uncertainty Quality\n"}}) {
      const std::size_t section = r.output.find(title);
      ASSERT_NE(section, std::string::npos) << task << "\n" << r.output;
      const std::size_t line = r.output.find("\n  rating_score: ", section);
      ASSERT_NE(line, std::string::npos) << task << " " << aspect << "\n" << r.output;
      const std::string shown = r.output.substr(line + 1, r.output.find('\n', line + 1) - line);
      EXPECT_EQ(shown, "  rating_score: " + kalvorcore::repr(parsed[aspect]["rating_score"]) + " (" +
                           parsed[aspect]["rating_enum"].as_str() + ")\n")
          << task << " " << aspect;
    }
    for (std::size_t at = r.output.find("\n    rating_score: "); at != std::string::npos;
         at = r.output.find("\n    rating_score: ", at + 1)) {
      EXPECT_EQ(r.output.substr(at, r.output.find('\n', at + 1) - at).find('('), std::string::npos) << task << "\n"
                                                                                                    << r.output;
    }
  }
}

// The detection example holds some charts twice under other keys; each image used to be
// embedded once per file, not once per content.
TEST_F(Evaluate, TheDetectionReportEmbedsEachDistinctImageOnce) {
  const fs::path out = fs::path(KALVOR_BINARY_DIR) / "evaluate_report_detection";
  fs::remove_all(out);
  const Outcome r = run(files("detection") + " --output-dir " + out.string());
  ASSERT_EQ(r.status, 0) << r.output;
  const fs::path pdf = out / "report.pdf";
  const fs::path extracted = out / "images";
  fs::create_directories(extracted);
  // Each image (and soft mask) in list order, as the file holds its samples.
  ASSERT_EQ(std::system(("pdfimages -all '" + pdf.string() + "' '" + (extracted / "i").string() + "'").c_str()), 0);
  std::vector<fs::path> files_in_order;
  for (const auto& f : fs::directory_iterator(extracted)) files_in_order.push_back(f.path());
  std::sort(files_in_order.begin(), files_in_order.end());
  FILE* pipe = ::popen(("pdfimages -list '" + pdf.string() + "'").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::vector<std::string> types, objects;
  std::array<char, 512> line{};
  while (std::fgets(line.data(), line.size(), pipe)) {
    std::istringstream fields(line.data());
    std::string page, num, type, width, height, color, comp, bpc, enc, interp, object, generation;
    fields >> page >> num >> type >> width >> height >> color >> comp >> bpc >> enc >> interp >> object >> generation;
    if (type == "image" || type == "smask" || type == "mask" || type == "stencil") {
      types.push_back(type);
      objects.push_back(object + " " + generation);
    }
  }
  ::pclose(pipe);
  // One row (and one extracted file) per placement: an image placed twice is one object.
  ASSERT_EQ(types.size(), files_in_order.size());
  std::set<std::string> embedded, distinct;
  std::size_t images = 0;
  for (std::size_t i = 0; i < types.size(); ++i) {
    if (types[i] != "image") continue;
    ++images;
    embedded.insert(objects[i]);
    std::ifstream in(files_in_order[i], std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    distinct.insert(bytes.str());
  }
  EXPECT_GT(images, 20u);
  EXPECT_EQ(embedded.size(), distinct.size());
}

}  // namespace
