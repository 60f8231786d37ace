// A runtime facility that cannot be initialised fails an entry as ModuleNotFoundError with
// the facility's message. Each facility initialises once per process, so every case runs
// in a fresh process (a death test in the "threadsafe" style re-executes the program).

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "kalvorcore/kalvorcore.hpp"
#include "kalvorcore/platform/rstpdf/FontSet.hpp"
#include "kalvorcore/platform/tracking/http.hpp"

namespace kalvorcore {
namespace {

// Runs `entry` and ends the process: status 0 after printing the message of a
// ModuleNotFoundError, 1 for any other outcome (printed as well).
[[noreturn]] void run_and_exit(const std::function<void()>& entry) {
  int status = 1;
  try {
    entry();
    std::cerr << "the entry returned\n";
  } catch (const ModuleNotFoundError& e) {
    std::cerr << "ModuleNotFoundError: " << e.message() << '\n';
    status = 0;
  } catch (const Error& e) {
    std::cerr << e.kind() << ": " << e.message() << '\n';
  }
  std::cerr.flush();
  std::_Exit(status);  // no exit handlers: the half-initialised font stack stays as it is
}

// A fontconfig configuration that lists no font directory: no face at all.
void use_a_configuration_without_fonts() {
  const auto file = std::filesystem::temp_directory_path() / ("kalvor-no-fonts-" + std::to_string(getpid()) + ".conf");
  std::ofstream(file)
      << "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n<fontconfig></fontconfig>\n";
  setenv("FONTCONFIG_FILE", file.c_str(), 1);
}

std::string renderer_without_freetype() {
  return "The report renderer found no FreeType font support in cairo and pango.";
}

int failing_curl_init() { return 2; }  // CURLE_FAILED_INIT

void kalvor_call() {
  // The facilities load before the arguments are looked at.
  kalvor({.config = std::filesystem::path("never-read.yaml"), .predictions = Table(), .annotations = Table()});
}

void kalvor_mlflow_call() {
  kalvor_mlflow({.config = std::filesystem::path("never-read.yaml"), .predictions = Table(), .annotations = Table()});
}

TEST(FacilityLoad, AFailedInitialisationReachesTheCallerAsModuleNotFound) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    std::function<void()> break_facility;
    std::function<void()> entry;
    std::string message;
  };
  const std::vector<Case> cases{
      {"chart fonts", use_a_configuration_without_fonts, kalvor_call,
       "The charting facility found no font for 'sans-serif' \\(fontconfig, pango\\)\\."},
      {"report renderer", [] { rstpdf::detail::probe_font_stack = renderer_without_freetype; }, kalvor_call,
       "The report renderer found no FreeType font support in cairo and pango\\."},
      {"HTTP client", [] { tracking::detail::http_global_init = failing_curl_init; }, kalvor_mlflow_call,
       "The HTTP client \\(libcurl\\) could not be initialised: Failed initialization"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          c.break_facility();
          run_and_exit(c.entry);
        },
        ::testing::ExitedWithCode(0), "ModuleNotFoundError: " + c.message);
  }
}

}  // namespace
}  // namespace kalvorcore
