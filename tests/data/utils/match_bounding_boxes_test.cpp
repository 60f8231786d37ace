/*
 * Exercises the bounding-box matching helpers: format key lookup, conversion between corner,
 * corner-size and centre forms, reading box columns from a table, consistency checks, clip-bound
 * parsing with a once-only warning memory, clip acceptance, pairwise IoU, and the two assignment
 * strategies that turn an IoU matrix into per-threshold match flags. Small helpers build row-major
 * NdArrays from rows, read them back as four-value rows, and turn raised library errors into
 * comparable "<kind>: <message>" text. Most tests loop over a Case table and tag each failure with
 * its input. The warning tests share a process-wide memory of recent texts, so they flush it with
 * filler warnings before capturing logs.
 */
#include "kalvorcore/data/utils/match_bounding_boxes.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "kalvorcore/errors/exceptions.hpp"
#include "tests/support/log_capture.hpp"

namespace kalvorcore::data::utils {
namespace {

using kalvorcore::testing::LogCapture;
using ::testing::ElementsAre;
using Row = std::array<double, 4>;

// Stands for a missing value or an undefined IoU (0/0); since every comparison with NaN is false,
// NaN expectations are checked with std::isnan rather than equality.
const double nan = std::numeric_limits<double>::quiet_NaN();

// Flattens the rows into one row-major buffer of shape (rows, 4), e.g. {{1,2,3,4},{5,6,7,8}}
// becomes 1..8 with shape {2,4}; an empty list gives an empty buffer with shape {0,4}.
NdArray<double> boxes(const std::vector<Row>& rows) {
  std::vector<double> v;
  for (const Row& r : rows) v.insert(v.end(), r.begin(), r.end());
  return NdArray<double>(std::move(v), Shape{rows.size(), 4});
}

// Inverse of boxes: reads the first four columns of each row so results can be compared with
// ElementsAre against Row values; it assumes at least four columns.
std::vector<Row> rows_of(const NdArray<double>& a) {
  std::vector<Row> out(a.shape(0));
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = {a(i, 0), a(i, 1), a(i, 2), a(i, 3)};
  return out;
}

// Same flattening for any width; the column count is passed in because an empty row list (no
// predictions) or zero-length rows (no objects) cannot reveal it, e.g. matrix({{},{}}, 0) gives
// shape {2,0}.
NdArray<double> matrix(const std::vector<std::vector<double>>& rows, std::size_t cols) {
  std::vector<double> v;
  for (const auto& r : rows) v.insert(v.end(), r.begin(), r.end());
  return NdArray<double>(std::move(v), Shape{rows.size(), cols});
}

// Every label pair agrees, so only the IoU decides whether a prediction and an object may match.
NdArray<std::uint8_t> all_equal_labels(std::size_t n, std::size_t m) { return NdArray<std::uint8_t>(Shape{n, m}, 1); }

// Linear search by key. A missing key records a non-fatal failure and returns an empty vector, so
// the comparison that follows also fails instead of aborting the whole test.
std::vector<std::int64_t> flags(const MatchFlags& f, const std::string& key) {
  for (const auto& [k, v] : f)
    if (k == key) return v.to_vector();
  ADD_FAILURE() << "no entry " << key;
  return {};
}

// Keys come back in the container's iteration order, which lets the threshold test check that they
// follow the order of the threshold list.
std::vector<std::string> keys(const MatchFlags& f) {
  std::vector<std::string> out;
  for (const auto& [k, v] : f) out.push_back(k);
  return out;
}

// Runs `f` and returns "<kind>: <message>" of the expected error it raises ("" when none,
// "unexpected ..." when the error is not marked expected).
std::string error_of(const std::function<void()>& f) {
  // Only Error is caught; any other exception escapes and fails the test on its own.
  try {
    f();
  } catch (const Error& e) {
    return std::string(e.expected() ? "" : "unexpected ") + e.kind() + ": " + e.message();
  }
  // No error gives "", so a case whose expected text is empty asserts that the call succeeded.
  return "";
}

// Shared by every format string outside the three exact spellings; the cases below show that
// matching is case-sensitive and does not trim spaces.
const std::string format_error = "RuntimeError: Bounding box format must be one of 'xyxy', 'xywh', or 'cxcywh'.";

// ---------------------------------------------------------------- formats and conversion

TEST(BoxFormats, KeysFollowTheFormatTable) {
  // The lookup returns an optional-like value that is empty for unknown names, so these
  // dereferences assume the three known formats.
  EXPECT_THAT(*bbox_format_keys("xyxy"), ElementsAre("xmin", "ymin", "xmax", "ymax"));
  EXPECT_THAT(*bbox_format_keys("xywh"), ElementsAre("xmin", "ymin", "width", "height"));
  EXPECT_THAT(*bbox_format_keys("cxcywh"), ElementsAre("cx", "cy", "width", "height"));
  // Case changes, leading or trailing spaces, a prefix and the empty string each give an empty
  // result.
  for (const char* bad : {"XYXY", " xyxy", "xyxy ", "xy", ""}) EXPECT_FALSE(bbox_format_keys(bad)) << bad;
}

// One box in all three formats: every conversion into corner and centre form must land on
// the same two rows (values chosen so that float arithmetic is exact).
TEST(BoxFormats, ConversionsAgreeAcrossTheThreeFormats) {
  // Each case holds one box in three encodings, e.g. xyxy {10,20,40,60} is xywh {10,20,30,40}
  // (width 40−10, height 60−20) and cxcywh {25,40,30,40} (centre 10+30/2, 20+40/2).
  struct Case {
    Row xyxy, xywh, cxcywh;
  };
  const Case cases[] = {
      {{10, 20, 40, 60}, {10, 20, 30, 40}, {25, 40, 30, 40}},
      {{7.5, 0, 12.5, 3}, {7.5, 0, 5, 3}, {10, 1.5, 5, 3}},  // odd width: fractional corners
      {{-4, -2, 0, 0}, {-4, -2, 4, 2}, {-2, -1, 4, 2}},
  };
  for (const Case& c : cases) {
    // Each encoding, including the target's own, is converted into both target forms, giving six
    // conversions per case.
    for (const auto& [name, given] : {std::pair{"xyxy", c.xyxy}, {"xywh", c.xywh}, {"cxcywh", c.cxcywh}}) {
      EXPECT_THAT(rows_of(_box_to_xyxy(boxes({given}), name)), ElementsAre(c.xyxy)) << name;
      EXPECT_THAT(rows_of(_box_to_cxcywh(boxes({given}), name)), ElementsAre(c.cxcywh)) << name;
    }
    // Corner → centre → corner and back.
    EXPECT_THAT(rows_of(_box_to_xyxy(_box_to_cxcywh(boxes({c.xyxy}), "xyxy"), "cxcywh")), ElementsAre(c.xyxy));
  }
}

// The inputs are picked so that float and double rounding give different last digits; exact
// EXPECT_EQ pins each result to the single-precision value.
TEST(BoxFormats, ConversionsComputeInSinglePrecision) {
  // Expected values from numpy float32 arithmetic; double arithmetic gives x2 = 550.9716186523438
  // and cx = 483.7743835449219.
  const auto corner = _box_to_xyxy(boxes({{549.5936889648438, 10, 2.755911350250244, 4}}), "cxcywh");
  // Corner x-min is the centre minus half the width, rounded in float.
  EXPECT_EQ(corner(0, 0), 548.2157592773438);
  EXPECT_EQ(corner(0, 2), 550.9716796875);
  const auto centre = _box_to_cxcywh(boxes({{147.9220428466797, 0, 819.626708984375, 2}}), "xyxy");
  EXPECT_EQ(centre(0, 2), 671.7046508789062);
  EXPECT_EQ(centre(0, 0), 483.77435302734375);
}

TEST(BoxFormats, ZeroRowsAndUnknownFormats) {
  // Zero rows keep the shape {0,4}, but the format name is still validated, as the last
  // expectation shows with an empty array and a trailing space.
  const NdArray<double> none(Shape{0, 4});
  EXPECT_EQ(_box_to_xyxy(none, "xywh").shape(), (Shape{0, 4}));
  EXPECT_EQ(_box_to_cxcywh(none, "xyxy").shape(), (Shape{0, 4}));
  EXPECT_EQ(error_of([] { _box_to_xyxy(boxes({{0, 0, 1, 1}}), "XYXY"); }), format_error);
  EXPECT_EQ(error_of([] { _box_to_cxcywh(boxes({{0, 0, 1, 1}}), "cxcy"); }), format_error);
  EXPECT_EQ(error_of([&] { _box_to_xyxy(none, "xyxy "); }), format_error);
}

TEST(GetBbox, ReadsTheFormatsColumnsInKeyOrderAsFloats) {
  // The xyxy keys decide which columns are read and in which order.
  const auto keys = *bbox_format_keys("xyxy");
  // Columns in reverse order, integers and texts that spell numbers.
  const Table t = Table::from_columns({{"ymax", Column(std::vector<std::int64_t>{60, 9})},
                                       {"xmax", Column(std::vector<double>{40, 0.1})},
                                       {"ymin", Column(std::vector<std::string>{"20", "1"})},
                                       {"xmin", Column(std::vector<double>{10, 0.1})}});
  // Columns are picked by name in key order, not table order, and the integer and numeric-text
  // columns are accepted; values pass through float, so 0.1 reads back as 0.10000000149011612
  // while the integers survive exactly.
  const NdArray<double> b = _get_bbox(t, keys, "xyxy");
  ASSERT_EQ(b.shape(), (Shape{2, 4}));
  EXPECT_THAT(rows_of(b), ElementsAre(Row{10, 20, 40, 60}, Row{0.10000000149011612, 1, 0.10000000149011612, 9}));

  // No rows: nothing is read, not even missing columns.
  EXPECT_EQ(_get_bbox(Table::from_columns({{"xmin", Column(std::vector<double>{})}}), keys, "xyxy").shape(),
            (Shape{0, 4}));
}

TEST(GetBbox, ReadingErrors) {
  const auto keys = *bbox_format_keys("xyxy");
  // Builds a one-row xyxy table in which only the two x corners vary.
  auto table = [](double x1, double x2) {
    return Table::from_columns({{"xmin", Column(std::vector<double>{x1})},
                                {"ymin", Column(std::vector<double>{0})},
                                {"xmax", Column(std::vector<double>{x2})},
                                {"ymax", Column(std::vector<double>{1})}});
  };
  // x_min exceeds x_max only below float resolution: equal after rounding, accepted.
  EXPECT_EQ(error_of([&] { _get_bbox(table(1.00000001, 1.0), keys, "xyxy"); }), "");
  // A gap of 0.1 survives float rounding, so the consistency check fails and names the format in
  // its message.
  EXPECT_EQ(error_of([&] { _get_bbox(table(1.1, 1.0), keys, "xyxy"); }),
            "ValueError: Found bounding boxes with xmin > xmax in 'xyxy' format.");
  // NaN is reported per column, by the column's name, before any consistency test.
  EXPECT_EQ(error_of([&] { _get_bbox(table(nan, 1.0), keys, "xyxy"); }),
            "ValueError: Found missing or NaN values in columm 'xmin' in boundingbox data set.");
  // The table has xyxy columns but cxcywh keys are requested, so the first key, 'cx', is reported
  // missing.
  EXPECT_EQ(error_of([&] { _get_bbox(table(0, 1), *bbox_format_keys("cxcywh"), "cxcywh"); }),
            "AttributeError: Could not find column 'cx' in boundingbox data set.");
}

// ---------------------------------------------------------------- consistency

TEST(BoxConsistency, FirstFailingTestRaises) {
  struct Case {
    const char* format;
    std::vector<Row> rows;
    std::string error;
  };
  // The cxcywh case with a negative height in its first row and a negative width in its second
  // expects the width error, so each test runs over all rows before the next test starts. xyxy
  // only rejects min > max, so equal corners pass, while zero width or height fails in the size
  // forms; an unknown format raises even with no rows.
  const Case cases[] = {
      {"xyxy", {{5, 5, 5, 9}}, ""},  // equal corners pass in xyxy
      {"xyxy",
       {{0, 0, 1, 1}, {8, 5, 6, 9}, {1, 9, 2, 3}},
       "ValueError: Found bounding boxes with xmin > xmax in 'xyxy' format."},
      {"xyxy", {{1, 9, 2, 3}}, "ValueError: Found bounding boxes with ymin > ymax in 'xyxy' format."},
      {"xywh", {{5, 5, 0, 4}}, "ValueError: Found zero or negative width in passed bounding boxes."},
      {"cxcywh", {{5, 5, 1, -4}, {0, 0, -1, 1}}, "ValueError: Found zero or negative width in passed bounding boxes."},
      {"cxcywh", {{5, 5, 1, 0}}, "ValueError: Found zero or negative height in passed bounding boxes."},
      {"xywh", {{-5, -5, 1, 1}}, ""},  // positions are not constrained
      {"xywh", {}, ""},
      {"xyxy", {}, ""},
      {"cxCywh", {{0, 0, 1, 1}}, format_error},
      {"cxCywh", {}, format_error},
  };
  for (const Case& c : cases) {
    // An empty case gets an explicit {0,4} array.
    const NdArray<double> b = c.rows.empty() ? NdArray<double>(Shape{0, 4}) : boxes(c.rows);
    EXPECT_EQ(error_of([&] { _bbox_consistency_check(b, c.format); }), c.error) << c.format;
  }
}

// ---------------------------------------------------------------- clipping

const std::string malformed =
    "RuntimeError: Bounding boxes clipping bounds have not been specified correctly. Please check "
    "detection_bbox_clipping parameter in the configuration.";
// Has no "<kind>:" prefix because it is compared with captured warning messages, not passed
// through error_of.
const std::string below_one =
    "Bounding box clipping is set to relative. Detected relative clip bound < 1.These values are expected to be a "
    "percentage in range[0, 100].";

// The setting is echoed verbatim, spaces included, as the "   " case shows.
std::string unknown_unit(const std::string& setting) {
  return "NotImplementedError: Unknown or unsupported unit specified for bounding box clipping: '" + setting +
         "'. Supported strategies are 'Relative percentage' or 'Absolute px'.";
}

// Pushes ten other texts through the warning memory so that `below_one` is forgotten.
void forget_remembered_warnings() {
  // Keeps the filler warnings out of any capture the calling test opens afterwards.
  LogCapture silence;
  // Ten distinct texts fill the ten-entry memory shown by the WarnOnce test, evicting everything
  // logged earlier.
  for (int i = 0; i < 10; ++i) _warn_once("filler warning " + std::to_string(i));
}

TEST(ClipBounds, SettingsGiveBoundsOrErrors) {
  struct Case {
    std::string setting;
    double w, h;
    ClipBounds bounds;
    std::string error;
  };
  // Bounds are {-dx, -dy, w+dx, h+dy}. A relative "N%" gives dx = w·N/100 and dy = h·N/100
  // truncated toward zero, e.g. 12.5% of 333 is 41.625 → 41 and of 100 is 12.5 → 12, giving
  // {-41,-12,374,112}; an absolute "Npx" uses N for both axes and must be an integer. Spaces, a
  // sign, exponents, any text after the unit and either case of "px" are accepted.
  const Case cases[] = {
      {"10%", 101, 51, {-10, -5, 111, 56}, ""},
      {"10%", 640, 480, {-64, -48, 704, 528}, ""},
      {"12.5%", 333, 100, {-41, -12, 374, 112}, ""},  // truncation toward zero
      {"0.5%", 640, 480, {-3, -2, 643, 482}, ""},
      {"0%", 640, 480, {0, 0, 640, 480}, ""},
      {" 5 % ", 200, 100, {-10, -5, 210, 105}, ""},
      {"5%px", 200, 100, {-10, -5, 210, 105}, ""},  // "%" is tested first
      {"5%anything", 200, 100, {-10, -5, 210, 105}, ""},
      {"1e1%", 100, 100, {-10, -10, 110, 110}, ""},
      {" 7.5 %", 200, 100, {-15, -7, 215, 107}, ""},
      {"+5%", 200, 100, {-10, -5, 210, 105}, ""},
      {"5% of size", 200, 100, {-10, -5, 210, 105}, ""},
      {"150%", 100, 50, {-150, -75, 250, 125}, ""},  // no upper bound
      {"1e20%", 100, 50, {-1e20, -5e19, 1e20, 5e19}, ""},
      {"1e-400%", 640, 480, {0, 0, 640, 480}, ""},  // below the double range: 0
      // A negative allowance shrinks the tolerated area into the image.
      {"-10%", 640, 480, {64, 48, 576, 432}, ""},
      {"5px", 640, 480, {-5, -5, 645, 485}, ""},
      {"5PX", 640, 480, {-5, -5, 645, 485}, ""},
      {" 7 Px ", 10, 20, {-7, -7, 17, 27}, ""},
      {"+3px", 10, 20, {-3, -3, 13, 23}, ""},
      {"0px", 10, 20, {0, 0, 10, 20}, ""},
      {"10 px", 640, 480, {-10, -10, 650, 490}, ""},
      {"10px wide", 640, 480, {-10, -10, 650, 490}, ""},
      {"-5px", 640, 480, {5, 5, 635, 475}, ""},
      {"9007199254740992px", 640, 480, {-0x1p53, -0x1p53, 0x1p53 + 640, 0x1p53 + 480}, ""},
      {"-9007199254740992px", 640, 480, {0x1p53, 0x1p53, 640 - 0x1p53, 480 - 0x1p53}, ""},
      {"2.5px", 640, 480, {}, malformed},
      {"px", 640, 480, {}, malformed},
      {"%", 640, 480, {}, malformed},
      {"abc%", 640, 480, {}, malformed},
      {"5px%", 640, 480, {}, malformed},
      {"1.2.3%", 640, 480, {}, malformed},
      // Numbers beyond the double range, and bounds that are not finite or not exact
      // integers, describe no allowance at all.
      {"inf%", 640, 480, {}, malformed},
      {"nan%", 640, 480, {}, malformed},
      {"1e999%", 640, 480, {}, malformed},
      {"1e308%", 640, 480, {}, malformed},
      {"-1e308%", 640, 480, {}, malformed},
      {"9007199254740993px", 640, 480, {}, malformed},
      {"-9007199254740993px", 640, 480, {}, malformed},
      {"99999999999999999999px", 640, 480, {}, malformed},
      {"5", 640, 480, {}, unknown_unit("5")},
      {"   ", 640, 480, {}, unknown_unit("   ")},
      {"5 Pixel", 640, 480, {}, unknown_unit("5 Pixel")},
  };
  // Collects the warnings from settings below 1%, such as 0.5% and -10%, so this table does not
  // check them.
  LogCapture capture;
  for (const Case& c : cases) {
    // Value-initialised so a call that throws leaves a defined value; the bounds are compared only
    // when no error was expected.
    ClipBounds got{};
    EXPECT_EQ(error_of([&] { got = _get_clip_bounds(c.setting, c.w, c.h); }), c.error) << "'" << c.setting << "'";
    if (c.error.empty()) {
      EXPECT_EQ(got, c.bounds) << "'" << c.setting << "'";
    }
  }
}

TEST(ClipBounds, RelativeBelowOneWarnsOncePerProcess) {
  forget_remembered_warnings();
  LogCapture capture;
  _get_clip_bounds("1%", 640, 480);  // the test is strictly below 1
  // "1%" is not below one, so nothing is logged.
  EXPECT_THAT(capture.messages(LogLevel::warning), ElementsAre());
  _get_clip_bounds("0.5%", 640, 480);
  _get_clip_bounds("0.5%", 100, 100);
  _get_clip_bounds("0.25%", 640, 480);
  // Three calls below one, with different settings and image sizes, produce a single warning
  // because the text is the same and remembered.
  EXPECT_THAT(capture.messages(LogLevel::warning), ElementsAre(below_one));
}

TEST(WarnOnce, RemembersTheTenMostRecentlyUsedTexts) {
  forget_remembered_warnings();
  LogCapture capture;
  for (int i = 0; i < 10; ++i) _warn_once("w" + std::to_string(i));
  _warn_once("w0");   // remembered; becomes the most recently used, so w1 is the oldest now
  _warn_once("w10");  // drops w1
  _warn_once("w0");
  _warn_once("w1");  // forgotten, logged again (and drops w2)
  // Still held, so it is not logged and moves to the newest position.
  _warn_once("w3");
  // The w1 entry evicted it, so it is logged a second time.
  _warn_once("w2");
  // Expected log: w0 to w10 once each from the first passes, then the two re-logged texts.
  std::vector<std::string> expected;
  for (int i = 0; i <= 10; ++i) expected.push_back("w" + std::to_string(i));
  expected.push_back("w1");
  expected.push_back("w2");
  EXPECT_EQ(capture.messages(LogLevel::warning), expected);
}

// With no bounds a box must lie within [0,w]×[0,h], border included; with bounds, minima are
// compared with the lower bounds and maxima with the upper ones, both inclusive.
TEST(ClipTest, AcceptsBoxesInsideTheImageOrTheClipBounds) {
  const std::optional<ClipBounds> off;
  // The same bounds the clip-bound table gives for 0.5% of a 640×480 image.
  const std::optional<ClipBounds> tolerant = ClipBounds{-3, -2, 643, 482};
  struct Case {
    Row box;
    std::optional<ClipBounds> bounds;
    bool accepted;
  };
  const Case cases[] = {
      {{0, 0, 640, 480}, off, true},  // touching the border is inside
      {{-3, 0, 10, 10}, off, false},
      {{-3, 0, 10, 10}, tolerant, true},
      {{-3.5, 0, 10, 10}, tolerant, false},
      {{0, -2, 10, 482}, tolerant, true},
      {{0, 0, 643.5, 10}, tolerant, false},
      {{0, 0, 10, 482.25}, tolerant, false},
      {{0, 0, 640.5, 10}, off, false},
      // Only minima meet the lower bounds and maxima the upper bounds.
      {{0, 0, 10, 490}, ClipBounds{0, 0, 1000, 485}, false},
      // Outside the image but within generous bounds.
      {{-10, -10, 700, 500}, ClipBounds{-10, -10, 700, 500}, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(_check_clip_bounds(boxes({c.box}), 640, 480, c.bounds), c.accepted)
        << c.box[0] << "," << c.box[1] << "," << c.box[2] << "," << c.box[3];
  // Zero boxes are accepted.
  EXPECT_TRUE(_check_clip_bounds(NdArray<double>(Shape{0, 4}), 640, 480, off));
  // One offending box among good ones is enough.
  EXPECT_FALSE(_check_clip_bounds(boxes({{0, 0, 1, 1}, {0, 0, 700, 1}}), 640, 480, tolerant));
}

// ---------------------------------------------------------------- IoU

TEST(IoU, HandComputedPairs) {
  // Infinite bounds make clipping a no-op, so the last case must equal the unclipped result.
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    Row a, b;
    std::optional<ClipBounds> clip;
    double iou;
  };
  const std::optional<ClipBounds> image = ClipBounds{0, 0, 100, 100};
  // First case: overlap 5×5 = 25, union 100 + 100 − 25 = 175. Clipping to the image turns
  // {-20,0,20,10} into {0,0,20,10}, identical to b (IoU 1), while unclipped the overlap is 200 of
  // a 400 union (0.5). Two zero-area boxes give 0/0, hence NaN; a box wholly outside the image
  // clips to zero area.
  const Case cases[] = {
      {"overlap 25 of union 175", {0, 0, 10, 10}, {5, 5, 15, 15}, std::nullopt, 25.0 / 175.0},
      {"identical", {1, 2, 4, 8}, {1, 2, 4, 8}, std::nullopt, 1.0},
      {"contained", {5, 5, 10, 10}, {0, 0, 20, 20}, std::nullopt, 25.0 / 400.0},
      {"touching along an edge", {0, 0, 10, 10}, {10, 0, 20, 10}, std::nullopt, 0.0},
      {"touching at a corner", {0, 0, 10, 10}, {10, 10, 20, 20}, std::nullopt, 0.0},
      {"apart", {0, 0, 1, 1}, {5, 5, 6, 6}, std::nullopt, 0.0},
      {"zero-area with positive area", {5, 0, 5, 10}, {0, 0, 10, 10}, std::nullopt, 0.0},
      {"two zero-area boxes", {5, 0, 5, 10}, {5, 0, 5, 10}, std::nullopt, nan},
      {"clipped into the image", {-20, 0, 20, 10}, {0, 0, 20, 10}, image, 1.0},
      {"same pair unclipped", {-20, 0, 20, 10}, {0, 0, 20, 10}, std::nullopt, 0.5},
      {"wholly outside, other positive", {150, 0, 160, 10}, {0, 0, 10, 10}, image, 0.0},
      {"wholly outside, other zero-area", {150, 0, 160, 10}, {120, 0, 130, 5}, image, nan},
      {"infinite default bounds", {0, 0, 2, 2}, {1, 1, 3, 3}, ClipBounds{-inf, -inf, inf, inf}, 1.0 / 7.0},
  };
  for (const Case& c : cases) {
    // An absent clip means no clipping; the next test omits the argument entirely.
    const NdArray<double> iou = _bbox_iou_xyxy(boxes({c.a}), boxes({c.b}), c.clip);
    ASSERT_EQ(iou.shape(), (Shape{1, 1})) << c.what;
    if (std::isnan(c.iou)) {
      EXPECT_TRUE(std::isnan(iou(0, 0))) << c.what;
    } else {
      EXPECT_DOUBLE_EQ(iou(0, 0), c.iou) << c.what;
    }
  }
}

TEST(IoU, RowsAreTheFirstSetAndEmptySetsGiveEmptyMatrices) {
  // Box a_i overlaps b_j by i + j + 1 unit squares of the 10 × 1 strips.
  const NdArray<double> a = boxes({{0, 0, 1, 1}, {0, 0, 2, 1}});
  const NdArray<double> b = boxes({{0, 0, 4, 1}, {0, 0, 8, 1}, {0, 0, 1, 1}});
  const NdArray<double> iou = _bbox_iou_xyxy(a, b);
  ASSERT_EQ(iou.shape(), (Shape{2, 3}));
  // Rows follow the first set and columns the second, row-major; e.g. a_1 (width 2) against b_1
  // (width 8) overlaps by 2 in a union of 8, giving 2/8.
  EXPECT_THAT(iou.values(), ElementsAre(1.0 / 4, 1.0 / 8, 1.0, 2.0 / 4, 2.0 / 8, 1.0 / 2));
  const NdArray<double> none(Shape{0, 4});
  // An empty side keeps the other side's count as the matrix dimension.
  EXPECT_EQ(_bbox_iou_xyxy(none, b).shape(), (Shape{0, 3}));
  EXPECT_EQ(_bbox_iou_xyxy(a, none).shape(), (Shape{2, 0}));
}

// ---------------------------------------------------------------- assignment

using Matcher = MatchResult (*)(const std::vector<double>&, const NdArray<double>&, const NdArray<std::uint8_t>&);

// Pairs a display name with a matcher so every table can run both strategies through the same
// call.
struct Strategy {
  const char* name;
  Matcher match;
};
// One-to-one assignment.
const Strategy exclusive{"exclusive", &_match_bboxes_exclusively};
// Each prediction is flagged against its own best object, so several predictions may claim one
// object.
const Strategy best_match{"max", &_match_bboxes_non_exclusively};

TEST(Assignment, ExamplesOfBothStrategies) {
  struct Case {
    const char* what;
    Strategy strategy;
    std::vector<std::vector<double>> iou;
    std::size_t m;
    double thr;
    std::vector<std::int64_t> pred, gt;
  };
  // Exclusive lets only one prediction keep the single object; non-exclusive flags both.
  const std::vector<std::vector<double>> two_on_one = {{0.9}, {0.8}};
  // Taking the 0.9 pair first would leave P2 only G1, already used; the optimum pairs P1–G2 (0.6)
  // and P2–G1 (0.7) for two matches. At threshold 0.8 only P1–G1 is allowed.
  const std::vector<std::vector<double>> not_greedy = {{0.9, 0.6}, {0.7, 0.0}};
  // P1–G1 0.9, P2–G1 0.6, G2 overlapped by nobody: whichever pair the solver takes with G2,
  // the one allowed pair must be the better one.
  const std::vector<std::vector<double>> one_allowed = {{0.9, 0.0}, {0.6, 0.0}};
  // "NaN row" case: P1's best is the first NaN column, so P1 is unflagged and G1 stays unflagged
  // despite its 0.9; P2 picks G3 at 0.8. In the exclusive NaN case NaN pairs are skipped and 0.6
  // plus 0.7 are taken.
  const Case cases[] = {
      {"two predictions on one object", exclusive, two_on_one, 1, 0.5, {1, 0}, {1}},
      {"two predictions on one object", best_match, two_on_one, 1, 0.5, {1, 1}, {1}},
      {"maximal total, not greedy", exclusive, not_greedy, 2, 0.5, {1, 1}, {1, 1}},
      {"only P1-G1 allowed", exclusive, not_greedy, 2, 0.8, {1, 0}, {1, 0}},
      {"best of two for one object", exclusive, one_allowed, 2, 0.5, {1, 0}, {1, 0}},
      {"best of two for one object", best_match, one_allowed, 2, 0.5, {1, 1}, {1, 0}},
      {"IoU equal to the threshold matches", exclusive, {{0.5}}, 1, 0.5, {1}, {1}},
      {"IoU equal to the threshold matches", best_match, {{0.5}}, 1, 0.5, {1}, {1}},
      {"just below", exclusive, {{0.49999999}}, 1, 0.5, {0}, {0}},
      // Both sides compare the same double value: neither is flagged.
      {"just below", best_match, {{0.49999999}}, 1, 0.5, {0}, {0}},
      // Equal IoU to two objects: the lower column is chosen; G2 is nobody's best.
      {"tie", best_match, {{0.7, 0.7}}, 2, 0.5, {1}, {1, 0}},
      {"NaN row takes the first NaN and is not flagged",
       best_match,
       {{0.9, nan, nan}, {0.2, 0.1, 0.8}},
       3,
       0.5,
       {0, 1},
       {0, 0, 1}},
      // G2 is best for P1 (NaN) and P2 (0.8): its score is NaN.
      {"NaN among the candidates", best_match, {{0.1, nan}, {0.2, 0.8}}, 2, 0.5, {0, 1}, {0, 0}},
      {"NaN never allowed", exclusive, {{nan, 0.6}, {0.7, nan}}, 2, 0.5, {1, 1}, {1, 1}},
      {"no predictions", exclusive, {}, 3, 0.5, {}, {0, 0, 0}},
      {"no predictions", best_match, {}, 3, 0.5, {}, {0, 0, 0}},
      {"no ground truth", exclusive, {{}, {}}, 0, 0.5, {0, 0}, {}},
      {"no ground truth", best_match, {{}, {}}, 0, 0.5, {0, 0}, {}},
  };
  for (const Case& c : cases) {
    const NdArray<double> iou = matrix(c.iou, c.m);
    // Thresholds, IoU matrix and label agreement all share the n×m layout.
    const MatchResult r = c.strategy.match({c.thr}, iou, all_equal_labels(c.iou.size(), c.m));
    // The key suffix is the threshold as text, e.g. 0.5 becomes "0.5000".
    const std::string t = iou_threshold_text(c.thr);
    // Prediction flags have one entry per row, object flags one per column.
    EXPECT_EQ(flags(r.matched_pred, "matched_thr_prediction_iou_" + t), c.pred) << c.strategy.name << ": " << c.what;
    EXPECT_EQ(flags(r.matched_gt, "matched_thr_groundtruth_iou_" + t), c.gt) << c.strategy.name << ": " << c.what;
  }
}

TEST(Assignment, DifferingLabelsNeverMatch) {
  // The caller zeroes the IoU of pairs with differing labels; a NaN stays NaN.
  const NdArray<double> iou = matrix({{0.0, 0.8}, {nan, 0.0}}, 2);
  // Row-major: only P1–G2 agrees (label 1), and it carries the 0.8 IoU; P2 agrees with nothing, so
  // it stays unmatched even at threshold 0.0, where its 0.0 and NaN values would otherwise be
  // compared.
  const NdArray<std::uint8_t> labels(std::vector<std::uint8_t>{0, 1, 0, 0}, Shape{2, 2});
  for (const Strategy& s : {exclusive, best_match}) {
    const MatchResult r = s.match({0.0, 0.5}, iou, labels);
    for (const char* t : {"0.0000", "0.5000"}) {
      EXPECT_THAT(flags(r.matched_pred, std::string("matched_thr_prediction_iou_") + t), ElementsAre(1, 0))
          << s.name << " " << t;
      EXPECT_THAT(flags(r.matched_gt, std::string("matched_thr_groundtruth_iou_") + t), ElementsAre(0, 1))
          << s.name << " " << t;
    }
    // With no agreeing labels nothing matches, even the 0.8 pair.
    const MatchResult none = s.match({0.5}, iou, NdArray<std::uint8_t>(Shape{2, 2}, 0));
    EXPECT_THAT(flags(none.matched_pred, "matched_thr_prediction_iou_0.5000"), ElementsAre(0, 0)) << s.name;
    EXPECT_THAT(flags(none.matched_gt, "matched_thr_groundtruth_iou_0.5000"), ElementsAre(0, 0)) << s.name;
  }
}

TEST(Assignment, KeysFollowTheThresholdList) {
  // 0.500005 passes 0.5 but fails 0.50001, which separates the two thresholds that round to one
  // key.
  const NdArray<double> iou = matrix({{0.500005}}, 1);
  for (const Strategy& s : {exclusive, best_match}) {
    // Keys follow the given order, not a sorted one, and thresholds are written to four decimals.
    const MatchResult r = s.match({0.75, 0.5, 0.1}, iou, all_equal_labels(1, 1));
    EXPECT_THAT(keys(r.matched_pred),
                ElementsAre("matched_thr_prediction_iou_0.7500", "matched_thr_prediction_iou_0.5000",
                            "matched_thr_prediction_iou_0.1000"));
    EXPECT_THAT(keys(r.matched_gt),
                ElementsAre("matched_thr_groundtruth_iou_0.7500", "matched_thr_groundtruth_iou_0.5000",
                            "matched_thr_groundtruth_iou_0.1000"));
    EXPECT_THAT(flags(r.matched_pred, "matched_thr_prediction_iou_0.5000"), ElementsAre(1));
    // 0.5 and 0.50001 share one key, which keeps the later threshold's flags.
    const MatchResult shared = s.match({0.5, 0.50001}, iou, all_equal_labels(1, 1));
    EXPECT_THAT(keys(shared.matched_pred), ElementsAre("matched_thr_prediction_iou_0.5000"));
    EXPECT_THAT(flags(shared.matched_pred, "matched_thr_prediction_iou_0.5000"), ElementsAre(0)) << s.name;
    EXPECT_THAT(flags(shared.matched_gt, "matched_thr_groundtruth_iou_0.5000"), ElementsAre(0)) << s.name;
    // An empty threshold list gives empty flag sets for both sides.
    const MatchResult nothing = s.match({}, iou, all_equal_labels(1, 1));
    EXPECT_TRUE(nothing.matched_pred.empty());
    EXPECT_TRUE(nothing.matched_gt.empty());
  }
}

// The exclusive flags must describe an optimal one-to-one matching: as many allowed pairs as
// possible and, among those, the largest IoU sum. Checked against every matching of small
// random matrices with ties, NaN and differing labels.
TEST(Assignment, ExclusiveIsOptimalAgainstBruteForce) {
  // A fixed seed makes any failing trial reproducible by its number.
  std::mt19937_64 rng(42);
  // Sizes 0 to 5 include empty sides; coin is 0 one time in six, giving a NaN value or a
  // disagreeing label, and tenths produce many ties.
  std::uniform_int_distribution<int> size(0, 5), tenth(0, 10), coin(0, 5);
  for (int trial = 0; trial < 300; ++trial) {
    const std::size_t n = size(rng), m = size(rng);
    std::vector<double> v(n * m);
    std::vector<std::uint8_t> lab(n * m);
    for (std::size_t k = 0; k < n * m; ++k) {
      v[k] = coin(rng) == 0 ? nan : tenth(rng) / 10.0;
      lab[k] = coin(rng) != 0;
    }
    const NdArray<double> iou(v, Shape{n, m});
    const NdArray<std::uint8_t> labels(lab, Shape{n, m});
    const double t = 0.4;
    // Mirrors the matching rule: labels must agree and the IoU must reach the threshold; NaN fails
    // >=, so NaN pairs are never allowed.
    auto allowed = [&](std::size_t i, std::size_t j) { return lab[i * m + j] == 1 && v[i * m + j] >= t; };
    // Best (pairs, IoU sum) over all partial matchings of rows to columns.
    std::pair<int, double> best{0, 0.0};
    std::vector<char> used(m, 0);
    // For each row, tries leaving it unmatched and pairing it with each unused allowed column;
    // more pairs wins, and among equal counts a larger sum wins only beyond 1e-12 so that rounding
    // noise between equal sums is ignored.
    std::function<void(std::size_t, int, double)> rec = [&](std::size_t i, int pairs, double sum) {
      if (i == n) {
        if (pairs > best.first || (pairs == best.first && sum > best.second + 1e-12)) best = {pairs, sum};
        return;
      }
      rec(i + 1, pairs, sum);
      for (std::size_t j = 0; j < m; ++j)
        if (!used[j] && allowed(i, j)) {
          // Marks the column for the deeper rows and clears it afterwards so sibling branches can
          // use it.
          used[j] = 1;
          rec(i + 1, pairs + 1, sum + v[i * m + j]);
          used[j] = 0;
        }
    };
    rec(0, 0, 0.0);

    const MatchResult r = _match_bboxes_exclusively({t}, iou, labels);
    const auto pred = flags(r.matched_pred, "matched_thr_prediction_iou_0.4000");
    const auto gt = flags(r.matched_gt, "matched_thr_groundtruth_iou_0.4000");
    // Flag vectors keep one entry per row and per column even when a side is empty.
    ASSERT_EQ(pred.size(), n);
    ASSERT_EQ(gt.size(), m);
    int flagged_pred = 0, flagged_gt = 0;
    for (auto f : pred) flagged_pred += static_cast<int>(f);
    for (auto f : gt) flagged_gt += static_cast<int>(f);
    // Both sides must flag exactly the maximal number of pairs.
    EXPECT_EQ(flagged_pred, best.first) << "trial " << trial;
    EXPECT_EQ(flagged_gt, best.first) << "trial " << trial;
    // The flagged rows and columns must admit a perfect allowed matching whose IoU sum is the
    // optimum (the flags alone do not say which pairs were taken).
    std::vector<std::size_t> rows, cols;
    for (std::size_t i = 0; i < n; ++i)
      if (pred[i]) rows.push_back(i);
    for (std::size_t j = 0; j < m; ++j)
      if (gt[j]) cols.push_back(j);
    // Stays -1 when the flagged rows and columns admit no perfect allowed matching, which makes
    // the comparison fail; with nothing flagged the search ends at once with 0, matching an empty
    // optimum.
    double best_sum = -1.0;
    std::vector<char> taken(cols.size(), 0);
    std::function<void(std::size_t, double)> perfect = [&](std::size_t k, double sum) {
      if (k == rows.size()) {
        best_sum = std::max(best_sum, sum);
        return;
      }
      for (std::size_t c = 0; c < cols.size(); ++c)
        if (!taken[c] && allowed(rows[k], cols[c])) {
          taken[c] = 1;
          perfect(k + 1, sum + v[rows[k] * m + cols[c]]);
          taken[c] = 0;
        }
    };
    perfect(0, 0.0);
    // Sums of tenths may differ in the last bits depending on addition order, hence the tolerance.
    EXPECT_NEAR(best_sum, best.second, 1e-9) << "trial " << trial;
  }
}

}  // namespace
}  // namespace kalvorcore::data::utils
