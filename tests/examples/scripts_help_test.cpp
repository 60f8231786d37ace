// The scripts' --help: the usage (and, for the quick starts, the variables they read), and
// nothing else (no set-up, no build, no import of a module that may be missing), so that
// reading it on a fresh machine costs nothing.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct Outcome {
  int status;
  std::string output;
};

Outcome run(const std::string& command) {
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return {-1, ""};
  std::string output;
  std::array<char, 4096> buffer{};
  while (std::fgets(buffer.data(), buffer.size(), pipe)) output += buffer.data();
  const int status = ::pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

// The KALVOR_* variables a script reads (`${KALVOR_...`).
std::set<std::string> variables_read(const std::string& script) {
  std::set<std::string> names;
  const std::string open = "${KALVOR_";
  for (std::size_t at = script.find(open); at != std::string::npos; at = script.find(open, at + 1)) {
    const std::size_t end = script.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ_", at + open.size());
    names.insert(script.substr(at + 2, end - at - 2));
  }
  return names;
}

TEST(QuickStartScripts, HelpPrintsTheUsageAndRunsNothing) {
  const fs::path source(KALVOR_SOURCE_DIR);
  const fs::path sandbox = fs::path(KALVOR_BINARY_DIR) / "scripts_help";
  fs::remove_all(sandbox);
  const fs::path fake_bin = sandbox / "bin";
  fs::create_directories(fake_bin);
  // Every program the set-up and the build would start records that it was started.
  const fs::path started = sandbox / "started";
  for (const char* tool : {"apt-get", "sudo", "dpkg-query", "cmake", "ninja", "ctest"}) {
    const fs::path fake = fake_bin / tool;
    std::ofstream(fake) << "#!/bin/sh\necho " << tool << " >> '" << started.string() << "'\n";
    fs::permissions(fake, fs::perms::owner_all);
  }
  const std::string readme = read_text(source / "README.md");
  const struct {
    const char* script;
    const char* build_dir_variable;
  } cases[] = {{"scripts/example.sh", "KALVOR_RELEASE_BUILD_DIR"}, {"scripts/test.sh", "KALVOR_TEST_BUILD_DIR"}};
  for (const auto& c : cases) {
    const std::set<std::string> variables = variables_read(read_text(source / c.script));
    EXPECT_TRUE(variables.count(c.build_dir_variable)) << c.script;
    EXPECT_TRUE(variables.count("KALVOR_JOBS")) << c.script;
    for (const char* flag : {"--help", "-h"}) {
      const fs::path build_dir = sandbox / "build";
      const Outcome r = run("cd / && PATH='" + fake_bin.string() + "':\"$PATH\" " + c.build_dir_variable + "='" +
                            build_dir.string() + "' bash '" + (source / c.script).string() + "' " + flag);
      EXPECT_EQ(r.status, 0) << c.script << " " << flag << "\n" << r.output;
      EXPECT_EQ(r.output.rfind(std::string("usage: ") + c.script + " [--help]\n", 0), 0u) << r.output;
      EXPECT_FALSE(fs::exists(started)) << c.script << " " << flag << " started " << read_text(started);
      EXPECT_FALSE(fs::exists(build_dir)) << c.script << " " << flag;
      fs::remove(started);
      // The help and the README name every variable the script reads.
      for (const std::string& variable : variables) {
        EXPECT_NE(r.output.find("\n  " + variable + " "), std::string::npos) << c.script << ": " << variable;
        EXPECT_NE(readme.find("`" + variable + "`"), std::string::npos) << "the README does not name " << variable;
      }
    }
  }
}

// Every script of the repository: scripts/*.sh, bench/*.sh and the peer programs bench/*.py,
// as paths relative to the source root, so that a new one is covered when it is added.
std::vector<std::string> scripts_in(const fs::path& source, const std::string& folder, const std::string& ext) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(source / folder))
    if (entry.path().extension() == ext) found.push_back(folder + "/" + entry.path().filename().string());
  std::sort(found.begin(), found.end());
  return found;
}

// A sandbox where every program the scripts start records that it was started: the set-up
// and build tools, the PDF tools and, for the peers, the Python modules they import (which
// need not be installed for --help).
struct Recorder {
  fs::path root, bin, python, work, started;

  explicit Recorder(const std::string& name)
      : root(fs::path(KALVOR_BINARY_DIR) / name),
        bin(root / "bin"),
        python(root / "python"),
        work(root / "work"),
        started(root / "started") {
    fs::remove_all(root);
    fs::create_directories(bin);
    fs::create_directories(work);
    for (const char* tool : {"apt-get", "sudo", "dpkg-query", "cmake", "ninja", "ctest", "pdftoppm", "pdfinfo", "bc"}) {
      const fs::path fake = bin / tool;
      std::ofstream(fake) << "#!/bin/sh\necho " << tool << " >> '" << started.string() << "'\n";
      fs::permissions(fake, fs::perms::owner_all);
    }
    for (const char* module : {"numpy", "pandas", "scipy", "sklearn", "matplotlib", "faster_coco_eval"}) {
      fs::create_directories(python / module);
      std::ofstream(python / module / "__init__.py")
          << "with open('" << started.string() << "', 'a') as f:\n    f.write('" << module << "\\n')\n";
    }
  }

  // Runs `interpreter script flag` from the empty work folder.
  Outcome help(const std::string& interpreter, const fs::path& script, const char* flag) const {
    return run("cd '" + work.string() + "' && PATH='" + bin.string() + "':\"$PATH\" PYTHONPATH='" + python.string() +
               "' " + interpreter + " '" + script.string() + "' " + flag);
  }

  // What ran or was written: empty when the help did nothing else.
  std::string side_effects() const {
    std::string seen = fs::exists(started) ? "started: " + read_text(started) : "";
    for (const auto& entry : fs::directory_iterator(work)) seen += "wrote: " + entry.path().filename().string() + "\n";
    return seen;
  }

  void clear() const {
    fs::remove(started);
    for (const auto& entry : fs::directory_iterator(work)) fs::remove_all(entry.path());
  }
};

void expect_usage_only(const Recorder& sandbox, const std::string& interpreter, const std::string& script) {
  const fs::path source(KALVOR_SOURCE_DIR);
  for (const char* flag : {"--help", "-h"}) {
    const Outcome r = sandbox.help(interpreter, source / script, flag);
    EXPECT_EQ(r.status, 0) << script << " " << flag << "\n" << r.output;
    EXPECT_EQ(r.output.rfind("usage: " + script + " ", 0), 0u) << script << " " << flag << "\n" << r.output;
    EXPECT_EQ(r.output.find("Traceback"), std::string::npos) << script << " " << flag << "\n" << r.output;
    EXPECT_EQ(sandbox.side_effects(), "") << script << " " << flag;
    sandbox.clear();
  }
}

TEST(ScriptsHelp, EveryShellScriptPrintsItsUsageAndRunsNothing) {
  const fs::path source(KALVOR_SOURCE_DIR);
  const Recorder sandbox("scripts_help_shell");
  std::vector<std::string> scripts = scripts_in(source, "scripts", ".sh");
  for (const std::string& script : scripts_in(source, "bench", ".sh")) scripts.push_back(script);
  ASSERT_GE(scripts.size(), 4u);
  for (const std::string& script : scripts) expect_usage_only(sandbox, "bash", script);
}

TEST(ScriptsHelp, EveryPeerProgramPrintsItsUsageAndImportsNothing) {
  if (run("command -v python3").status != 0) GTEST_SKIP() << "python3 is not installed (scripts/setup.sh does not need it)";
  const fs::path source(KALVOR_SOURCE_DIR);
  const Recorder sandbox("scripts_help_python");
  const std::vector<std::string> peers = scripts_in(source, "bench", ".py");
  ASSERT_FALSE(peers.empty());
  for (const std::string& peer : peers) expect_usage_only(sandbox, "python3", peer);
}

}  // namespace
