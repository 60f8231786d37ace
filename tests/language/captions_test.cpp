#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kalvorcore/language/Language.hpp"

namespace {

using kalvorcore::Value;
using kalvorcore::language::Language;

// A caption tells the reader what the figure shows, so it names the series the detection
// bar chart draws (its legend: "Precision", "Recall", "AP") and no metric it leaves out.
TEST(Captions, DetectionBarChartNamesTheDrawnSeriesOnly) {
  struct Case {
    std::string code;
    std::vector<std::string> drawn;
  };
  const std::vector<Case> cases{
      {"en", {"Precision", "recall", "average precision (AP)"}},
      {"de", {"Precision", "Recall", "Average Precision (AP)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    const std::string caption =
        Language(Value(c.code)).get("performance", "diagrams", "bar_chart_detection_performance", "caption");
    for (const auto& series : c.drawn) EXPECT_THAT(caption, ::testing::HasSubstr(series));
    EXPECT_THAT(caption, ::testing::Not(::testing::HasSubstr("F1")));
  }
}

}  // namespace
