/*
 * Checks FileStore, a local store in MLflow's folder layout, mostly through a TrackingClient
 * pointed at a temporary root, by reading back the folders, meta.yaml files, metric lines and
 * artifacts it writes. Beyond the layout, the tests cover resuming a run named by the environment,
 * finishing a run at process exit, and experiment ids and names, including deleted ones in .trash.
 * They also cover artifact locations, refusal of escaping paths, start_run rules, and how disk
 * failures are reported and cleaned up. replaced() lets tests edit a meta.yaml by text
 * substitution.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <yaml-cpp/yaml.h>

#include <cmath>
#include <csignal>
#include <functional>
#include <limits>

#include "kalvorcore/platform/plot/Figure.hpp"
#include "kalvorcore/platform/tracking/FileStore.hpp"
#include "kalvorcore/platform/tracking/local_artifacts.hpp"
#include "kalvorcore/platform/tracking/tracking.hpp"
#include "support.hpp"
#include "tests/support/write_targets.hpp"

namespace kalvorcore::tracking {
namespace {

namespace fs = std::filesystem;
using test::FileSizeLimit;
using test::read_file;
using test::read_lines;
using ::testing::ElementsAre;

// `text` with its first `from` replaced by `to` (the test's edits of meta.yaml files).
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  // Only the first occurrence is changed; when the pattern is absent, the text is returned
  // unchanged.
  const std::size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

class FileStoreTest : public ::testing::Test {
 protected:
  test::CleanTrackingEnv env;
  test::TempDir tmp;
  fs::path root = tmp.path() / "mlruns";
};

// One run exercises every logging call, and the files are then checked one by one; before and
// after bracket every timestamp the store writes.
TEST_F(FileStoreTest, RunIsWrittenInMlflowsLayout) {
  TrackingClient client;
  client.set_tracking_uri(root.string());
  const std::int64_t before = now_ms();
  // The run name holds quotes and a colon, so meta.yaml must quote it correctly to read it back
  // unchanged below.
  const RunInfo run = client.start_run({.experiment_name = "evaluations", .run_name = "nightly \"quoted\": run"});
  client.log_metric("data_evaluation/rating_score", 7.25);
  // Step 3 is logged twice for both keys and both lines are kept; NaN and -inf are written as nan
  // and -inf.
  client.log_metrics({{"performance/iou_0.5000/ap", 0.5}, {"accuracy", std::nan("")}}, 3);
  client.log_metrics({{"performance/iou_0.5000/ap", 0.75}, {"accuracy", -std::numeric_limits<double>::infinity()}}, 3);
  client.log_text("{\"a\": 1}", "results/raw.json");
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // NaN, the infinities, non-ASCII text, an empty mapping and None exercise the JSON writer
  // against the exact text expected further down.
  client.log_dict(
      Value::dict({{"performance", Value::dict({{"accuracy", 0.9}, {"f1", nan}, {"ratio", inf}, {"low", -inf}})},
                   {"rating_enum", "GOOD"},
                   {"count", 3},
                   {"labels", Value::list({"a", "Größe"})},
                   {"empty", Dict{}},
                   {"none", nullptr}}),
      "kalvor-result.json");
  const std::shared_ptr<plot::Figure> figure = plot::figure({.figsize = std::pair{3.0, 2.0}});
  figure->add_subplot()->bar({0.0, 1.0}, {2.0, 3.0});
  client.log_figure(figure, "data_evaluation/cls_ratio_dataset_fig.svg");
  // The suffix picks the format: .svg, .png and .PDF give SVG, PNG and PDF, the last showing that
  // an upper-case suffix is accepted.
  client.log_figure(figure, "figures/ratio.png");
  // This call also checks the overload that takes the figure by reference.
  client.log_figure(*figure, "figures/ratio.PDF");
  const fs::path local = tmp.path() / "report.pdf";
  std::ofstream(local) << "%PDF-1.4 body";
  client.log_artifact(local);
  // The same local file is logged a second time under a subfolder, and both copies end up under
  // artifacts.
  client.log_artifact(local, "nested/dir");
  client.end_run();
  const std::int64_t after = now_ms();

  // Experiments: the default one and ours, each with meta.yaml fields MLflow reads.
  const YAML::Node default_meta = YAML::LoadFile((root / "0" / "meta.yaml").string());
  EXPECT_EQ(default_meta["name"].as<std::string>(), "Default");
  EXPECT_EQ(default_meta["experiment_id"].as<std::string>(), "0");
  EXPECT_TRUE(fs::is_directory(root / ".trash"));
  // The new experiment gets id 1 because the default experiment holds 0.
  const fs::path experiment = root / run.experiment_id;
  EXPECT_EQ(run.experiment_id, "1");
  const YAML::Node experiment_meta = YAML::LoadFile((experiment / "meta.yaml").string());
  EXPECT_EQ(experiment_meta["name"].as<std::string>(), "evaluations");
  EXPECT_EQ(experiment_meta["experiment_id"].as<std::string>(), "1");
  EXPECT_EQ(experiment_meta["lifecycle_stage"].as<std::string>(), "active");
  EXPECT_EQ(experiment_meta["artifact_location"].as<std::string>(), "file://" + experiment.string());
  EXPECT_GE(experiment_meta["creation_time"].as<std::int64_t>(), before);
  // Quoted ids stay texts for PyYAML too ('0', not the number 0).
  EXPECT_NE(read_file(root / "0" / "meta.yaml").find("experiment_id: \"0\""), std::string::npos);

  const fs::path dir = experiment / run.run_id;
  const YAML::Node meta = YAML::LoadFile((dir / "meta.yaml").string());
  EXPECT_EQ(meta["run_id"].as<std::string>(), run.run_id);
  EXPECT_EQ(meta["run_uuid"].as<std::string>(), run.run_id);
  EXPECT_EQ(meta["run_name"].as<std::string>(), "nightly \"quoted\": run");
  EXPECT_EQ(meta["experiment_id"].as<std::string>(), "1");
  EXPECT_EQ(meta["artifact_uri"].as<std::string>(), "file://" + (dir / "artifacts").string());
  EXPECT_EQ(meta["lifecycle_stage"].as<std::string>(), "active");
  EXPECT_EQ(meta["status"].as<int>(), 3);  // FINISHED
  EXPECT_EQ(meta["source_type"].as<int>(), 4);
  EXPECT_EQ(meta["user_id"].as<std::string>(), current_user_name());
  EXPECT_TRUE(meta["tags"].IsSequence());
  EXPECT_EQ(meta["entry_point_name"].as<std::string>(), "");
  const auto start = meta["start_time"].as<std::int64_t>();
  const auto end = meta["end_time"].as<std::int64_t>();
  EXPECT_LE(before, start);
  EXPECT_LE(start, end);
  EXPECT_LE(end, after);
  EXPECT_EQ(read_file(dir / "tags" / "mlflow.runName"), "nightly \"quoted\": run");
  EXPECT_TRUE(fs::is_directory(dir / "params"));

  // Metrics: "/" makes folders, one "timestamp value step" line per value, repeated steps kept.
  const auto rating = read_lines(dir / "metrics" / "data_evaluation" / "rating_score");
  ASSERT_EQ(rating.size(), 1u);
  std::int64_t stamp = 0;
  char rest[64] = {};
  // Splits a metric line into its timestamp and the rest, which must be the value then the step;
  // the step is 0 because log_metric got none.
  ASSERT_EQ(std::sscanf(rating[0].c_str(), "%ld %63[^\n]", &stamp, rest), 2);
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
  EXPECT_STREQ(rest, "7.25 0");
  // Drops the leading timestamp so the remaining text can be compared exactly.
  const auto strip = [](std::vector<std::string> lines) {
    for (auto& line : lines) line = line.substr(line.find(' ') + 1);
    return lines;
  };
  EXPECT_THAT(strip(read_lines(dir / "metrics" / "performance" / "iou_0.5000" / "ap")), ElementsAre("0.5 3", "0.75 3"));
  EXPECT_THAT(strip(read_lines(dir / "metrics" / "accuracy")), ElementsAre("nan 3", "-inf 3"));

  // Artifacts.
  EXPECT_THAT(test::files_below(dir / "artifacts"),
              ElementsAre("data_evaluation/cls_ratio_dataset_fig.svg", "figures/ratio.PDF", "figures/ratio.png",
                          "kalvor-result.json", "nested/dir/report.pdf", "report.pdf", "results/raw.json"));
  const std::string svg = read_file(dir / "artifacts" / "data_evaluation" / "cls_ratio_dataset_fig.svg");
  EXPECT_THAT(svg, ::testing::StartsWith("<?xml"));
  EXPECT_THAT(svg, ::testing::HasSubstr("<svg"));
  EXPECT_THAT(svg, ::testing::HasSubstr("width=\"216pt\""));  // 3 inches at 72 points
  EXPECT_THAT(read_file(dir / "artifacts" / "figures" / "ratio.png"), ::testing::StartsWith("\x89PNG\r\n\x1a\n"));
  EXPECT_THAT(read_file(dir / "artifacts" / "figures" / "ratio.PDF"), ::testing::StartsWith("%PDF-"));
  EXPECT_EQ(read_file(dir / "artifacts" / "results" / "raw.json"), "{\"a\": 1}");
  // What CPython's json.dumps(d, indent=2) gives for the same mapping.
  EXPECT_EQ(read_file(dir / "artifacts" / "kalvor-result.json"),
            "{\n  \"performance\": {\n    \"accuracy\": 0.9,\n    \"f1\": NaN,\n    \"ratio\": Infinity,\n"
            "    \"low\": -Infinity\n  },\n  \"rating_enum\": \"GOOD\",\n  \"count\": 3,\n  \"labels\": [\n    \"a\",\n"
            "    \"Gr\\u00f6\\u00dfe\"\n  ],\n  \"empty\": {},\n  \"none\": null\n}");
  EXPECT_EQ(read_file(dir / "artifacts" / "report.pdf"), "%PDF-1.4 body");
}

// A run finished as failed at 2000 is resumed through MLFLOW_RUN_ID. Logging makes it running
// again with no end time, and end_run writes the new status and a later end time while keeping the
// name and start time.
TEST_F(FileStoreTest, RunIdFromEnvironmentIsResumedAndEndedAgain) {
  FileStore store(root);
  const RunInfo created = store.create_run("0", "first", "someone", 1000, {});
  store.update_run(created.run_id, RunStatus::failed, 2000);

  test::ScopedEnv run_id("MLFLOW_RUN_ID", created.run_id);
  test::ScopedEnv uri("MLFLOW_TRACKING_URI", "file://" + root.string());
  TrackingClient client;
  client.log_metric("loss", 0.25, 2);
  ASSERT_TRUE(client.active_run());
  EXPECT_EQ(client.active_run()->run_id, created.run_id);
  EXPECT_EQ(store.get_run(created.run_id).status, RunStatus::running);
  EXPECT_FALSE(store.get_run(created.run_id).end_time);
  client.end_run(RunStatus::killed);

  const RunInfo info = store.get_run(created.run_id);
  EXPECT_EQ(info.status, RunStatus::killed);
  EXPECT_EQ(info.run_name, "first");
  EXPECT_EQ(info.start_time, 1000);
  ASSERT_TRUE(info.end_time);
  EXPECT_GT(*info.end_time, 2000);
  const auto lines = read_lines(root / "0" / created.run_id / "metrics" / "loss");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(lines[0].find(' ')), " 0.25 2");
}

// EXPECT_EXIT runs the block in a child process. The module-level client, used without end_run,
// must still leave its run finished with an end time when std::exit runs.
TEST_F(FileStoreTest, DefaultClientEndsItsRunWhenTheProcessExits) {
  EXPECT_EXIT(
      {
        set_tracking_uri(root.string());
        log_metric("a", 1.0);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  // The parent finds the run by listing experiment 0, which must hold exactly one run folder.
  std::vector<fs::path> metas;
  for (const auto& entry : fs::directory_iterator(root / "0")) {
    if (entry.is_directory()) metas.push_back(entry.path() / "meta.yaml");
  }
  ASSERT_EQ(metas.size(), 1u);
  const YAML::Node meta = YAML::LoadFile(metas[0].string());
  EXPECT_EQ(meta["status"].as<int>(), 3);  // FINISHED
  EXPECT_FALSE(meta["end_time"].IsNull());
}

// Ids count up from 1 and are read back from disk by a new FileStore on the same root. A repeated
// name, an unknown experiment and an unknown run raise MlflowException, while a run id that is a
// path raises ValueError.
TEST_F(FileStoreTest, ExperimentsAreFoundByNameAndNotDuplicated) {
  FileStore store(root);
  EXPECT_EQ(store.get_experiment_id_by_name("Default"), "0");
  EXPECT_EQ(store.get_experiment_id_by_name("x"), std::nullopt);
  EXPECT_EQ(store.create_experiment("x"), "1");
  EXPECT_EQ(store.create_experiment("y"), "2");
  EXPECT_EQ(FileStore(root).get_experiment_id_by_name("y"), "2");
  EXPECT_THROW(store.create_experiment("x"), MlflowException);
  try {
    store.create_run("7", "r", "u", 0, {});
    ADD_FAILURE();
  } catch (const MlflowException& error) {
    EXPECT_EQ(error.message(), "Could not find experiment with ID 7 in file://" + root.string());
  }
  EXPECT_THROW(store.get_run("0123abc"), MlflowException);
  EXPECT_THROW(store.get_run("../../etc"), ValueError);
}

// MLflow deletes an experiment by moving its folder into .trash (lifecycle_stage "deleted");
// its id and its name stay taken until the trash is emptied.
TEST_F(FileStoreTest, DeletedExperimentsKeepTheirIdsAndNames) {
  FileStore store(root);
  EXPECT_EQ(store.create_experiment("first"), "1");
  EXPECT_EQ(store.create_experiment("second"), "2");
  // Deletes an experiment by moving its folder into .trash and rewriting its lifecycle_stage to
  // deleted.
  const auto remove_experiment = [&](const std::string& id) {
    const std::string meta = read_file(root / id / "meta.yaml");
    fs::rename(root / id, root / ".trash" / id);
    std::ofstream(root / ".trash" / id / "meta.yaml")
        << replaced(meta, "lifecycle_stage: \"active\"", "lifecycle_stage: deleted");
  };
  remove_experiment("2");
  EXPECT_EQ(store.get_experiment_id_by_name("second"), std::nullopt);
  EXPECT_EQ(store.create_experiment("third"), "3");  // not 2 again
  try {
    store.create_experiment("second");
    ADD_FAILURE();
  } catch (const MlflowException& error) {
    EXPECT_EQ(error.message(),
              "Experiment 'second' already exists in deleted state. Restore it, or remove it for good "
              "from the .trash folder of file://" +
                  root.string() + ", to use the name again.");
  }
  remove_experiment("3");
  // With 3 also in .trash, the next id is 4, so trashed ids still count when choosing the next
  // one.
  EXPECT_EQ(store.create_experiment("fourth"), "4");
  // A client asking for a deleted experiment by name gets MLflow's refusal too.
  TrackingClient client(std::make_shared<FileStore>(root));
  // The deleted experiment's name makes start_run fail, and no run becomes active.
  EXPECT_THROW(client.start_run({.experiment_name = "third"}), MlflowException);
  EXPECT_FALSE(client.active_run());
}

// An experiment whose artifact_location points elsewhere, with a trailing slash, puts its runs'
// artifacts there, joined with a single slash. The run folder under the root keeps only its
// metadata.
TEST_F(FileStoreTest, RunArtifactsGoUnderTheExperimentsArtifactLocation) {
  FileStore store(root);
  const std::string id = store.create_experiment("elsewhere");
  const fs::path location = tmp.path() / "shared artifacts" / "exp";
  const std::string meta = read_file(root / id / "meta.yaml");
  // Rewrites the location written by create_experiment; the pattern is the exact quoted form found
  // in that file.
  std::ofstream(root / id / "meta.yaml") << replaced(meta, "artifact_location: \"file://" + (root / id).string() + "\"",
                                                     "artifact_location: \"file://" + location.string() + "/\"");
  TrackingClient client(std::make_shared<FileStore>(root));
  const RunInfo run = client.start_run({.experiment_id = id});
  EXPECT_EQ(run.artifact_uri, "file://" + location.string() + "/" + run.run_id + "/artifacts");
  client.log_text("x", "a/b.txt");
  client.end_run();
  EXPECT_EQ(read_file(location / run.run_id / "artifacts" / "a" / "b.txt"), "x");
  EXPECT_THAT(test::files_below(root / id / run.run_id / "artifacts"), ::testing::IsEmpty());
  EXPECT_EQ(YAML::LoadFile((root / id / run.run_id / "meta.yaml").string())["artifact_uri"].as<std::string>(),
            run.artifact_uri);
}

// Each path or key that would leave the run folder raises ValueError, and the file tree is
// unchanged afterwards.
TEST_F(FileStoreTest, EscapingPathsAndKeysWriteNothing) {
  TrackingClient client;
  client.set_tracking_uri(root.string());
  const RunInfo run = client.start_run();
  const fs::path dir = root / "0" / run.run_id;
  const fs::path local = tmp.path() / "f.txt";
  std::ofstream(local) << "x";
  const auto before = test::files_below(tmp.path());

  EXPECT_THROW(client.log_text("x", "../../../escaped.txt"), ValueError);
  EXPECT_THROW(client.log_text("x", "/tmp/escaped.txt"), ValueError);
  EXPECT_THROW(client.log_artifact(local, "../.."), ValueError);
  EXPECT_THROW(client.log_artifact(local, "/abs"), ValueError);
  EXPECT_THROW(client.log_metric("../../../../escaped", 1.0), ValueError);
  // A batch with one bad key writes none of its metrics, so the good key "fine" leaves no file.
  EXPECT_THROW(client.log_metrics({{"fine", 1.0}, {"../escaped", 2.0}}), ValueError);
  EXPECT_EQ(test::files_below(tmp.path()), before);
  EXPECT_FALSE(fs::exists(dir / "metrics" / "fine"));

  // A missing source file gives FileNotFoundError, and a folder given as the file gives an
  // OSError.
  EXPECT_THROW(client.log_artifact(tmp.path() / "missing.txt"), FileNotFoundError);
  EXPECT_THROW(client.log_artifact(tmp.path()), OSError);
}

// MLFLOW_EXPERIMENT_NAME is used when start_run names no experiment, and that experiment is
// created if absent. An id and a name given together are refused.
TEST_F(FileStoreTest, StartRunRulesAndDefaultExperiment) {
  test::ScopedEnv name("MLFLOW_EXPERIMENT_NAME", "from-env");
  TrackingClient client;
  client.set_tracking_uri(root.string());
  EXPECT_THROW(client.start_run({.experiment_id = "0", .experiment_name = "x"}), ValueError);
  const RunInfo run = client.start_run();
  EXPECT_EQ(FileStore(root).get_experiment_id_by_name("from-env"), run.experiment_id);
  EXPECT_FALSE(run.run_name.empty());
  // A second start_run while one is active is refused with a message naming the active run.
  try {
    client.start_run();
    ADD_FAILURE();
  } catch (const ValueError& error) {
    EXPECT_EQ(error.message(),
              "Run with UUID " + run.run_id + " is already active. End it with end_run() before starting another run.");
  }
  client.end_run();
  EXPECT_FALSE(client.active_run());
  client.end_run();  // nothing current: nothing happens
  // An unknown run id is refused, and no run is left active.
  EXPECT_THROW(client.start_run({.run_id = "00000000000000000000000000000000"}), MlflowException);
  EXPECT_FALSE(client.active_run());
}

// An artifact of a local store written through whatever its name leads to: links followed,
// a FIFO and /dev/null written into, a mode, an ACL and attributes kept, each refusal of its kind.
TEST_F(FileStoreTest, EveryKindOfArtifactPathIsWrittenThroughIt) {
  // Writes fixed content through write_local_artifact into the given folder under the given name.
  const auto write = [](const fs::path& folder, const std::string& name) {
    write_local_artifact(folder, name, "artifact bytes\n");
  };
  // check_write_targets gets the artifact name, a writer by folder, a check of the written bytes,
  // and a writer to an exact path.
  kalvorcore::testing::check_write_targets(
      tmp.path() / "targets",
      {.name = "artifact.txt",
       .write = [&](const fs::path& folder) { write(folder, "artifact.txt"); },
       .is_content = [](const std::string& bytes) { return bytes == "artifact bytes\n"; },
       .write_to = [&](const fs::path& path) { write(path.parent_path(), path.filename().string()); }});
}

// A store whose folder cannot be made names the folder given (made absolute), never one of
// the store's own inside it (.trash), with the kind of the reason.
TEST_F(FileStoreTest, AStoreThatCannotBeMadeNamesItsFolder) {
  // A plain file sits where the store's folder or its parent should be.
  std::ofstream(tmp.path() / "a-file") << "in the way";
  const struct {
    fs::path root;
    std::string kind, reason;
  } cases[] = {
      {tmp.path() / "a-file", "NotADirectoryError", "[Errno 20] Not a directory"},
      {tmp.path() / "a-file" / "mlruns", "NotADirectoryError", "[Errno 20] Not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root);
    try {
      FileStore store(c.root);
      ADD_FAILURE() << "no error";
    } catch (const OSError& error) {
      EXPECT_EQ(std::string(error.kind()), c.kind);
      // The message must name the root as given, not the .trash folder inside it.
      EXPECT_EQ(error.message(), c.reason + ": '" + c.root.string() + "'");
    }
  }
}

// Every failure of the disk carries the system's reason and the file it concerns; a write that
// fails leaves neither half a file nor its temporary sibling.
TEST_F(FileStoreTest, DiskFailuresCarryTheSystemsReason) {
  TrackingClient client;
  client.set_tracking_uri(root.string());
  const RunInfo run = client.start_run();
  const fs::path dir = root / "0" / run.run_id;
  const std::string long_name(300, 'n');
  const std::string longest_name = std::string(250, 'n') + ".txt";  // its sibling's would be too long
  // Writes through a link to /dev/full fail with no space left, and the message must name the
  // link's path.
  fs::create_symlink("/dev/full", dir / "metrics" / "full");
  // A folder sits where an artifact file would go.
  fs::create_directories(dir / "artifacts" / "taken.json");
  struct Case {
    const char* name;
    std::function<void()> step;
    std::string message;
  };
  // Each expected message is the errno, the system's text and the quoted path.
  const std::vector<Case> cases{
      {"metric on a full disk", [&] { client.log_metric("full", 1.0); },
       "[Errno 28] No space left on device: '" + (dir / "metrics" / "full").string() + "'"},
      {"artifact name too long", [&] { client.log_text("x", long_name); },
       "[Errno 36] File name too long: '" + (dir / "artifacts" / long_name).string() + "'"},
      {"folder name too long", [&] { client.log_text("x", long_name + "/a.txt"); },
       "[Errno 36] File name too long: '" + (dir / "artifacts" / long_name).string() + "'"},
      {"a folder in the artifact's place", [&] { client.log_text("x", "taken.json"); },
       "[Errno 21] Is a directory: '" + (dir / "artifacts" / "taken.json").string() + "'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.step();
      ADD_FAILURE();
    } catch (const OSError& error) {
      EXPECT_EQ(error.message(), c.message);
    }
  }
  // A 254-character name still writes, in contrast to the 300-character cases above.
  client.log_text("x", longest_name);
  EXPECT_EQ(read_file(dir / "artifacts" / longest_name), "x");
  {
    // While full is in scope, writes beyond 4 bytes fail with errno 27, and the message names
    // report.txt.
    const FileSizeLimit full(4);
    try {
      client.log_text("more than four bytes", "report.txt");
      ADD_FAILURE();
    } catch (const OSError& error) {
      EXPECT_EQ(error.message(), "[Errno 27] File too large: '" + (dir / "artifacts" / "report.txt").string() + "'");
    }
  }
  // Only the successful artifact remains: none of the failed writes left a file or a temporary
  // sibling.
  EXPECT_THAT(test::files_below(dir / "artifacts"), ElementsAre(longest_name));
  client.end_run();
}

// A run whose meta.yaml cannot be written is no run: nothing of it stays behind, however
// often it is tried.
TEST_F(FileStoreTest, ARunThatCannotBeWrittenLeavesNoFolder) {
  FileStore store(root);
  // Tried twice, so a first failed attempt must leave nothing that would make the second one
  // behave differently.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Each pass limits writes to 16 bytes, too few for the run's meta.yaml; the limit ends with
    // the pass, so the create_run after the loop runs without it.
    const FileSizeLimit full(16);
    try {
      store.create_run("0", "r", "u", now_ms(), {{"mlflow.runName", "r"}});
      ADD_FAILURE();
    } catch (const OSError& error) {
      EXPECT_THAT(error.message(), ::testing::StartsWith("[Errno 27] File too large: '" + (root / "0").string()));
      EXPECT_THAT(error.message(), ::testing::EndsWith("/meta.yaml'"));
    }
  }
  std::vector<std::string> left;
  // Only the experiment's own meta.yaml is left in its folder, with no run folder beside it.
  for (const fs::directory_entry& entry : fs::directory_iterator(root / "0")) left.push_back(entry.path().filename());
  EXPECT_THAT(left, ElementsAre("meta.yaml"));
  // The same store creates the run once the disk has room again.
  const RunInfo run = store.create_run("0", "r", "u", now_ms(), {});
  EXPECT_TRUE(fs::exists(root / "0" / run.run_id / "meta.yaml"));
}

// A metric line goes in whole or not at all: on a full disk a new metric leaves no empty
// file and an old one keeps its lines, with no half line after them.
TEST_F(FileStoreTest, AMetricTheDiskRefusesLeavesNoEmptyFileAndNoHalfLine) {
  TrackingClient client;
  client.set_tracking_uri(root.string());
  const RunInfo run = client.start_run();
  const fs::path metrics = root / "0" / run.run_id / "metrics";
  // An existing metric file with one line, whose content is kept for comparison after the
  // failures.
  client.log_metric("old", 1.0);
  const std::string old_lines = read_file(metrics / "old");
  // Room for part of a line: the first write() stores a few bytes, the next one fails.
  for (const auto& [key, room] : {std::pair<const char*, std::size_t>{"new", 5}, {"old", old_lines.size() + 5}}) {
    SCOPED_TRACE(key);
    const FileSizeLimit full(room);
    try {
      client.log_metric(key, 2.0);
      ADD_FAILURE();
    } catch (const OSError& error) {
      EXPECT_EQ(error.message(), "[Errno 27] File too large: '" + (metrics / key).string() + "'");
    }
  }
  // The failed new metric left no file, and old still holds exactly its earlier lines.
  EXPECT_THAT(test::files_below(metrics), ElementsAre("old"));
  EXPECT_EQ(read_file(metrics / "old"), old_lines);
  client.end_run();
}

}  // namespace
}  // namespace kalvorcore::tracking
