// The quick-start scripts' --help: the usage and the variables they read, and nothing else
// (no set-up, no build), so that reading it on a fresh machine costs nothing.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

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

}  // namespace
