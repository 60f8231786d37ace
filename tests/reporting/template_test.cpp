// The report text before layout: every case of cases/ against its golden text, which
// Debian's python3-jinja2 rendered from the same templates (render_goldens.py) and which
// was read against the report's description before it was committed.

#include <gtest/gtest.h>

#include "report_fixture.hpp"

namespace kalvorcore::reporting {
namespace {

using namespace testing;

class Golden : public ::testing::TestWithParam<const char*> {};

TEST_P(Golden, RenderedTextEqualsTheGolden) {
  const std::string name = GetParam();
  const std::string got = fill(load_case(name));
  const std::string want = read_text(golden_dir / (name + ".rst"));
  if (got != want) write_text(fs::path(KALVOR_BINARY_DIR) / ("report_golden_" + name + ".rst"), got);
  EXPECT_EQ(got, want) << "the rendered text is in build/report_golden_" << name << ".rst";
}

INSTANTIATE_TEST_SUITE_P(Cases, Golden, ::testing::Values("no_aspect", "classification_performance"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace kalvorcore::reporting
