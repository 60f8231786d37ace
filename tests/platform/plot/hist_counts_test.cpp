// Bars made from counts already made against the bars of hist's own pass, bit for bit.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "kalvorcore/platform/plot/Figure.hpp"
#include "kalvorcore/platform/stats/descriptive.hpp"
#include "tests/support/xorshift.hpp"

namespace plt = kalvorcore::plot;
namespace stats = kalvorcore::stats;

namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

class HistFromCounts : public ::testing::Test {
 protected:
  void SetUp() override { plt::rcdefaults(); }
  void TearDown() override { plt::rcdefaults(); }
};

// Counts, edges and every bar (position, width, height) with the same bits.
void expect_same_bars(const plt::HistResult& a, const plt::HistResult& b) {
  ASSERT_EQ(a.counts.size(), b.counts.size());
  for (std::size_t i = 0; i < a.counts.size(); ++i) EXPECT_EQ(bits(a.counts[i]), bits(b.counts[i])) << "bar " << i;
  ASSERT_EQ(a.edges.size(), b.edges.size());
  for (std::size_t i = 0; i < a.edges.size(); ++i) EXPECT_EQ(bits(a.edges[i]), bits(b.edges[i])) << "edge " << i;
  ASSERT_EQ(a.bars->size(), b.bars->size());
  for (std::size_t i = 0; i < a.bars->size(); ++i) {
    EXPECT_EQ(bits((*a.bars)[i].get_x()), bits((*b.bars)[i].get_x())) << "bar " << i;
    EXPECT_EQ(bits((*a.bars)[i].get_width()), bits((*b.bars)[i].get_width())) << "bar " << i;
    EXPECT_EQ(bits((*a.bars)[i].get_height()), bits((*b.bars)[i].get_height())) << "bar " << i;
  }
}

struct Case {
  std::string name;
  std::vector<double> x;
  double lo, hi;
  int bins;
  bool absolute = false;
};

std::vector<Case> cases() {
  std::vector<Case> out;
  std::vector<double> edges, ties, large;
  for (int k = 0; k <= 20; ++k) {
    const double e = k / 20.0;  // on the edges of 20 bins over [0, 1] and next to them
    edges.insert(edges.end(), {e, std::nextafter(e, -inf), std::nextafter(e, inf)});
  }
  for (int i = 0; i < 3001; ++i) ties.push_back(static_cast<double>(i % 7) * 0.5);
  kalvorcore::testing::XorShift64 rng;
  for (int i = 0; i < 1000003; ++i) large.push_back(static_cast<double>(rng() % 100001) / 1e4 - 2.0);
  out.push_back({"edges", edges, 0.0, 1.0, 20});
  out.push_back({"edges by counts", edges, 0.0, 1.0, 20, true});
  out.push_back({"ties", ties, 0.5, 2.5, 4});
  out.push_back({"zeros", {-0.0, 0.0, -0.0, 1.0, 0.0, -1.0}, -0.0, 1.0, 3});
  out.push_back({"zeros at the closed end", {-0.0, 0.0, -1.0, -0.5, -0.0}, -1.0, 0.0, 2});
  out.push_back({"outside", {-inf, inf, nan, -3.0, 0.25, 7.0, 1.0, -inf, 0.5}, 0.0, 1.0, 2});
  out.push_back({"one", {0.7}, 0.7, 0.7, 10});
  out.push_back({"two", {0.7, -2.0}, -2.0, 0.7, 3});
  out.push_back({"one value throughout", std::vector<double>(5000, 3.25), 3.25, 3.25, 20});
  out.push_back({"large", large, -1.75, 7.5, 20});
  out.push_back({"large, one bin", large, -2.0, 8.0, 1});
  return out;
}

std::vector<double> exact_counts(const Case& c) {
  const std::vector<std::int64_t> k = stats::histogram(c.x, static_cast<std::size_t>(c.bins), c.lo, c.hi);
  return std::vector<double>(k.begin(), k.end());
}

// Counts by e_k <= v < e_(k+1) over the same edges give the pass's bars without reading x:
// on and next to the edges, ties, zeros of both signs (also at the lower end and in the
// closed last bin), infinities and NaN outside the range, one and two values, a range of
// one value (widened by 0.5 either way), a million values.
TEST_F(HistFromCounts, BarsOfTheCountsAreTheBarsOfThePass) {
  auto fig = plt::figure();
  auto ax = fig->add_subplot();
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const double weight = c.absolute ? 1.0 : 100.0 / static_cast<double>(c.x.size());
    const auto range = std::make_pair(c.lo, c.hi);
    const plt::HistResult pass = ax->hist(c.x, {.bins = c.bins, .range = range, .weight = weight});
    const std::vector<double> counts = exact_counts(c);
    const std::vector<double> edges = stats::histogram_edges(static_cast<std::size_t>(c.bins), c.lo, c.hi);
    const plt::HistResult made = ax->hist(std::span<const double>(),
                                          {.bins = c.bins, .range = range, .weight = weight, .counts = counts,
                                           .count_edges = edges});
    expect_same_bars(pass, made);
  }
}

// Where the counts do not fit, hist bins the values itself: counts over other edges (the
// range one step of the last digit wider), weights per value, and a range of three steps of
// the last digit in ten bins, where many edges coincide and the pass's one-step settling puts
// 1 + 2^-51 into another bin than e_k <= v < e_(k+1) does.
TEST_F(HistFromCounts, CountsThatDoNotFitAreNotTaken) {
  auto fig = plt::figure();
  auto ax = fig->add_subplot();
  const std::vector<double> x{0.0, 0.25, 0.5, 0.5, 1.0};
  const std::vector<double> wrong(4, 1e6);
  const std::vector<double> edges = stats::histogram_edges(4, 0.0, 1.0);
  const std::vector<double> wider = stats::histogram_edges(4, 0.0, std::nextafter(1.0, 2.0));
  const plt::HistResult pass = ax->hist(x, {.bins = 4, .range = std::make_pair(0.0, 1.0), .weight = 20.0});
  expect_same_bars(pass, ax->hist(x, {.bins = 4, .range = std::make_pair(0.0, 1.0), .weight = 20.0,
                                      .counts = wrong, .count_edges = wider}));
  const std::vector<double> weights(x.size(), 20.0);
  expect_same_bars(pass, ax->hist(x, {.bins = 4, .range = std::make_pair(0.0, 1.0), .weights = weights,
                                      .counts = wrong, .count_edges = edges}));

  const double lo = 1.0, hi = 1.0 + 0x3p-52;
  std::vector<double> narrow{lo, 1.0 + 0x1p-52, 1.0 + 0x1p-51, hi};
  const Case c{"narrow", narrow, lo, hi, 10};
  const std::vector<double> exact = exact_counts(c);
  const plt::HistResult own = ax->hist(narrow, {.bins = 10, .range = std::make_pair(lo, hi), .weight = 1.0});
  ASSERT_NE(own.counts, exact);  // the two rules differ here
  expect_same_bars(own, ax->hist(narrow, {.bins = 10, .range = std::make_pair(lo, hi), .weight = 1.0,
                                          .counts = exact, .count_edges = stats::histogram_edges(10, lo, hi)}));
}

}  // namespace
