/*
 * Exercises NdArray and its free functions against literal expected values. It covers
 * construction, checked indexing with NumPy-style error texts, reshaping and axis-0 selection,
 * type conversion and broadcasting arithmetic. It also covers reductions, ordering, search and
 * histogram helpers, linspace and quantile. Same compares shape, then each element in flat order,
 * with NaN matching NaN. The last group runs inside a memory::BufferPool scope to check that large
 * arrays reuse dropped pages, that constructors promising values overwrite them, and that copying
 * operations give the same results as on the heap.
 */
#include "kalvorcore/platform/ndarray/NdArray.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "kalvorcore/errors/exceptions.hpp"
#include "kalvorcore/platform/memory/temporaries.hpp"
#include "tests/support/expectations.hpp"

// Expected values were computed with numpy 1.24 (np.quantile, np.linspace, np.histogram,
// np.digitize, np.unique, np.var, ...) and are committed as literals.

namespace kalvorcore {
namespace {

using kalvorcore::testing::ExpectError;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

using D = NdArray<double>;
using I = NdArray<std::int64_t>;
using B = NdArray<std::uint8_t>;

// Exact comparison of values, NaN equal to NaN.
::testing::AssertionResult Same(const D& got, const std::vector<double>& want, const Shape& shape) {
  // The shape is checked first, so a wrong shape is reported as such rather than as the first
  // differing element.
  if (got.shape() != shape) {
    return ::testing::AssertionFailure() << "shape " << shape_to_string(got.shape())
                                         << " != " << shape_to_string(shape);
  }
  for (std::size_t i = 0; i < want.size(); ++i) {
    const double g = got.flat(i);
    // The negated test lets NaN match NaN, which == alone never does; -0.0 still matches 0.0 since
    // they compare equal.
    if (!(g == want[i] || (std::isnan(g) && std::isnan(want[i])))) {
      return ::testing::AssertionFailure() << "element " << i << ": " << g << " != " << want[i];
    }
  }
  return ::testing::AssertionSuccess();
}

TEST(NdArrayConstruction, ShapesAndFactories) {
  const D a{{1, 2, 3}, {4, 5, 6}};
  EXPECT_EQ(a.shape(), (Shape{2, 3}));
  // a(1, 2) is row 1, column 2, so 6; at(-1, 0) counts the row from the end, giving row 1 and
  // value 4.
  EXPECT_EQ(a(1, 2), 6);
  EXPECT_EQ(a.at(-1, 0), 4);
  EXPECT_EQ(D().shape(), Shape{0});
  EXPECT_TRUE(D().empty());
  EXPECT_EQ(D::scalar(2.5).ndim(), 0u);
  EXPECT_EQ(D::scalar(2.5).size(), 1u);
  // arange excludes its stop, so the next step 10 is left out.
  EXPECT_TRUE(array_equal(I::arange(1, 10, 3), I{1, 4, 7}));
  EXPECT_TRUE(array_equal(D::arange(0.0, 1.0, 0.25), D{0, 0.25, 0.5, 0.75}));
  EXPECT_TRUE(array_equal(D::full({2}, 7.0), D{7, 7}));
  ExpectError<ValueError>(
      [] {
        // Three values cannot fill a 2 by 2 shape of four elements.
        D(std::vector<double>{1, 2, 3}, Shape{2, 2});
      },
      "cannot reshape array of size 3 into shape (2,2)");
  ExpectError<ValueError>([] { D({{1.0, 2.0}, {3.0}}); }, "rows of a 2-D array must have equal lengths");
}

TEST(NdArrayAccess, CheckedIndexingErrors) {
  D a{{1, 2, 3}, {4, 5, 6}};
  ExpectError<IndexError>([&] { a.at(0, 3); }, "index 3 is out of bounds for axis 1 with size 3");
  // -3 plus the axis size 2 is still negative, so it is out of bounds, while -1 and -2 would wrap.
  ExpectError<IndexError>([&] { a.at(-3, 0); }, "index -3 is out of bounds for axis 0 with size 2");
  ExpectError<IndexError>([&] { a.at(0, 0, 0); },
                          "too many indices for array: array is 2-dimensional, but 3 were indexed");
  ExpectError<IndexError>([&] { a.row(2); }, "index 2 is out of bounds for axis 0 with size 2");
  ExpectError<IndexError>([&] { a.take({0, 5}); }, "index 5 is out of bounds for axis 0 with size 2");
  ExpectError<IndexError>(
      [&] {
        a.mask(B{1, 0, 1});
      },
      "boolean index did not match indexed array along dimension 0; dimension is 2 but "
      "corresponding boolean dimension is 3");
}

TEST(NdArrayAccess, ReshapeAndAxis0Selection) {
  // The -1 is inferred as 6 / 2 = 3 rows.
  const D a = D::arange(6.0).reshape(std::vector<std::int64_t>{-1, 2});
  EXPECT_TRUE(Same(a, {0, 1, 2, 3, 4, 5}, {3, 2}));
  EXPECT_TRUE(Same(a.row(-1), {4, 5}, {2}));
  // slice0 clips the stop 10 to the 3 rows, keeping rows 1 and 2; on the next line a start past
  // the stop yields zero rows but keeps the 2 columns.
  EXPECT_TRUE(Same(a.slice0(1, 10), {2, 3, 4, 5}, {2, 2}));
  EXPECT_TRUE(Same(a.slice0(3, 1), {}, {0, 2}));
  // -3 wraps to row 0, and row 2 may be taken twice.
  EXPECT_TRUE(Same(a.take({2, -3, 2}), {4, 5, 0, 1, 4, 5}, {3, 2}));
  EXPECT_TRUE(Same(a.mask(B{0, 1, 1}), {2, 3, 4, 5}, {2, 2}));
  EXPECT_TRUE(Same(a.transpose(), {0, 2, 4, 1, 3, 5}, {2, 3}));
  // transpose reverses every axis, so element (i, j, k) of the {4, 3, 2} result is arange value
  // k*12 + j*4 + i; slicing i = 1 gives 1, 13, 5, 17, 9, 21.
  EXPECT_TRUE(Same(D::arange(24.0).reshape(Shape{2, 3, 4}).transpose().slice0(1, 2), {1, 13, 5, 17, 9, 21}, {1, 3, 2}));
  // squeeze with no axis removes every size-1 axis.
  EXPECT_EQ(a.reshape(Shape{1, 3, 1, 2}).squeeze().shape(), (Shape{3, 2}));
  EXPECT_EQ(a.expand_dims(-1).shape(), (Shape{3, 2, 1}));
  EXPECT_EQ(a.expand_dims(0).squeeze(0).shape(), (Shape{3, 2}));
  ExpectError<ValueError>(
      [&] {
        // 6 is not a multiple of 4; the unknown dimension is printed as newaxis in the message.
        a.reshape(std::vector<std::int64_t>{4, -1});
      },
      "cannot reshape array of size 6 into shape (4,newaxis)");
  ExpectError<ValueError>(
      [&] {
        a.reshape(std::vector<std::int64_t>{-1, -1});
      },
      "can only specify one unknown dimension");
  ExpectError<ValueError>([&] { a.reshape(Shape{4}); }, "cannot reshape array of size 6 into shape (4,)");
  ExpectError<ValueError>([&] { a.squeeze(1); },
                          "cannot select an axis to squeeze out which has size not equal to one");
  ExpectError<ValueError>([&] { a.sum(2); }, "axis 2 is out of bounds for array of dimension 2");
}

TEST(NdArrayConversion, AstypeRefusesWhatDoesNotFit) {
  // Floating values are truncated toward zero: -1.7 becomes -1 and 2.9 becomes 2.
  EXPECT_TRUE(array_equal(D{-1.7, 0.0, 2.9}.astype<std::int64_t>(), I{-1, 0, 2}));
  EXPECT_TRUE(array_equal(I{0, 255}.astype<std::uint8_t>(), B{0, 255}));
  EXPECT_TRUE(array_equal(B{0, 1}.astype<double>(), D{0, 1}));
  ExpectError<ValueError>([] { D{1.0, nan}.astype<std::int64_t>(); }, "cannot convert float NaN to integer");
  // 1e19 exceeds the int64 maximum of about 9.22e18.
  ExpectError<ValueError>([] { D{1e19}.astype<std::int64_t>(); }, "value 1e+19 is out of range for int64");
  ExpectError<ValueError>([] { D{inf}.astype<std::int64_t>(); }, "value inf is out of range for int64");
  ExpectError<ValueError>([] { I{300}.astype<std::uint8_t>(); }, "value 300 is out of range for uint8");
  ExpectError<ValueError>([] { D{-1.0}.astype<std::uint8_t>(); }, "value -1 is out of range for uint8");
}

TEST(NdArrayBroadcasting, ShapesValuesAndMessage) {
  const D m{{1, 2, 3}, {4, 5, 6}};
  EXPECT_TRUE(Same(m + D{10, 20, 30}, {11, 22, 33, 14, 25, 36}, {2, 3}));
  EXPECT_TRUE(Same(D{{1}, {2}} * D{{1, 10, 100}}, {1, 10, 100, 2, 20, 200}, {2, 3}));
  // Shapes align from the right: {2, 1, 4} against {3, 1} gives {2, 3, 4}, and c(1, 2, 3) is 0
  // minus row 2's value 3.
  const D c = D::zeros({2, 1, 4}) - D{{1}, {2}, {3}};
  EXPECT_EQ(c.shape(), (Shape{2, 3, 4}));
  EXPECT_EQ(c(1, 2, 3), -3);
  EXPECT_TRUE(Same(1.0 - m, {0, -1, -2, -3, -4, -5}, {2, 3}));
  EXPECT_TRUE(Same(m / 2.0, {0.5, 1, 1.5, 2, 2.5, 3}, {2, 3}));
  EXPECT_TRUE(Same(D::scalar(2) * D::scalar(3), {6}, {}));
  // A zero-length axis broadcasts to zero, giving an empty {0, 3} result.
  EXPECT_TRUE(Same(D::zeros({0, 3}) + D{1, 2, 3}, {}, {0, 3}));
  // integer division is true division
  EXPECT_TRUE(Same(I{1, 3} / I{2, 0}, {0.5, inf}, {2}));
  // Row 0 compares 1, 2, 3 with 2 and row 1 compares 4, 5, 6 with 5, so only the last column is 1.
  EXPECT_TRUE(array_equal(m > D{{2}, {5}}, B{{0, 0, 1}, {0, 0, 1}}));
  // NaN is never equal to itself, so its == flag is 0, and on the next line its != flag is 1.
  EXPECT_TRUE(array_equal(D{1, nan} == D{1, nan}, B{1, 0}));
  EXPECT_TRUE(array_equal(D{1, nan} != 1.0, B{0, 1}));
  ExpectError<ValueError>(
      [&] {
        (void)(m + D{1, 2, 3, 4});
      },
      "operands could not be broadcast together with shapes (2,3) (4,) ");
  ExpectError<ValueError>(
      [&] {
        (void)(m * D::zeros({3, 2}));
      },
      "operands could not be broadcast together with shapes (2,3) (3,2) ");
  D inplace = m;
  inplace += D{1, 1, 1};
  EXPECT_TRUE(Same(inplace, {2, 3, 4, 5, 6, 7}, {2, 3}));
  D small{1, 2, 3};
  // An in-place operation cannot grow the left shape {3} to the broadcast {2, 3}.
  ExpectError<ValueError>([&] { small += m; },
                          "non-broadcastable output operand with shape (3,) doesn't match the broadcast shape (2,3)");
}

TEST(NdArrayWhere, BroadcastsAllThree) {
  // The flags {1, 0, 1} broadcast over both rows, and the scalar -1 fills every false position.
  const D r = where(B{1, 0, 1}, D{{1, 2, 3}, {4, 5, 6}}, D::scalar(-1));
  EXPECT_TRUE(Same(r, {1, -1, 3, 4, -1, 6}, {2, 3}));
  EXPECT_TRUE(array_equal(logical_and(B{1, 1, 0}, B{1, 0, 0}), B{1, 0, 0}));
  // Any nonzero flag counts as true, so 2 gives 1.
  EXPECT_TRUE(array_equal(logical_or(B{1, 2, 0}, B{0, 0, 0}), B{1, 1, 0}));
  EXPECT_TRUE(array_equal(logical_not(B{3, 0}), B{0, 1}));
}

TEST(NdArrayReductions, TotalsAndAxes) {
  const D w{{1.5, 2, -3}, {0, 1, 1}};
  // With axis 0 and ddof 0, column 2 holds -3 and 1 with mean -1, so the variance is (4 + 4) / 2 =
  // 4.
  EXPECT_TRUE(Same(w.var(0, 0), {0.5625, 0.25, 4.0}, {3}));
  // With axis 1 and ddof 1, row 1 holds 0, 1, 1 with mean 2/3; squared deviations sum to 6/9, and
  // divided by 2 give 1/3, whose root is 0.57735.
  EXPECT_TRUE(Same(w.std(1, 1), {2.7537852736430506, 0.5773502691896258}, {2}));
  EXPECT_DOUBLE_EQ(w.var(), 2.701388888888889);
  // keepdims true leaves a size-1 axis, so the shape is {2, 1}.
  EXPECT_TRUE(Same(w.sum(1, true), {0.5, 2}, {2, 1}));
  EXPECT_TRUE(Same(w.mean(0), {0.75, 1.5, -1}, {3}));
  EXPECT_TRUE(Same(w.min(0), {0, 1, -3}, {3}));
  EXPECT_EQ(w.max(), 2);
  EXPECT_TRUE(std::isnan(D{1}.var(1)));  // n - ddof = 0
  EXPECT_TRUE(std::isnan(D().mean()));

  const D g{{1.5, 2, -3}, {4, nan, 6}, {0, 1, 1}};
  // nanmean skips the NaN: column 0 is (1.5 + 4 + 0) / 3 and column 1 is (2 + 1) / 2 = 1.5.
  EXPECT_TRUE(Same(g.nanmean(0), {1.8333333333333333, 1.5, 1.3333333333333333}, {3}));
  EXPECT_TRUE(Same(g.nansum(1), {0.5, 10, 2}, {3}));
  // sum without the nan prefix lets NaN through, so row 1 gives NaN.
  EXPECT_TRUE(Same(g.sum(1), {0.5, nan, 2}, {3}));
  EXPECT_TRUE(std::isnan(g.max()));
  EXPECT_TRUE(std::isnan(D{nan, nan}.nanmean()));
  EXPECT_EQ(g.count_nonzero(), 8);  // NaN counts as nonzero
  // Column 0 has one zero, so 2; the NaN in column 1 counts, giving 3.
  EXPECT_TRUE(array_equal(g.count_nonzero(0), I{2, 3, 3}));
  EXPECT_TRUE(array_equal(g.any(1), B{1, 1, 1}));
  EXPECT_TRUE(array_equal(D{{0, 1}, {2, 3}}.all(1), B{0, 1}));
  EXPECT_EQ((B{1, 1, 0, 1}.sum()), 3);  // flags sum as integers
  // 300 ones would not fit in uint8, so this sum shows flags are not summed in their own type.
  EXPECT_EQ(B(Shape{300}, 1).sum(), 300);
  // min and max on zero elements have no identity and throw instead of returning a value.
  ExpectError<ValueError>([] { D().min(); }, "zero-size array to reduction operation minimum which has no identity");
  ExpectError<ValueError>(
      [] {
        D::zeros({0, 2}).max(0);
      },
      "zero-size array to reduction operation maximum which has no identity");
}

TEST(NdArrayReductions, SumIsAccurateOnLongArrays) {
  // 0.1 summed 10^6 times: pairwise summation stays within a few ulps of 100000.
  const D a(Shape{1000000}, 0.1);
  EXPECT_NEAR(a.sum(), 100000.0, 1e-8);
  // Summing 1000 rows along axis 0 gives each column 1000 * 0.1 = 100, checked with a tighter
  // bound than the total.
  EXPECT_NEAR(a.reshape(Shape{1000, 1000}).sum(0).flat(7), 100.0, 1e-11);
}

TEST(NdArrayArgExtreme, FirstOnTiesAndNaNWins) {
  struct Case {
    std::vector<double> values;
    std::size_t argmin;
    std::size_t argmax;
  };
  // Ties return the first index, and the first NaN wins both argmin and argmax: in {2, nan, 5,
  // nan, -1} both are 1.
  const std::vector<Case> cases = {
      {{1, 3, 3, 1}, 0, 1}, {{2, nan, 5, nan, -1}, 1, 1}, {{nan}, 0, 0}, {{-inf, inf, -inf}, 0, 1}, {{4, 4, 4}, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(D(c.values).argmin(), c.argmin);
    EXPECT_EQ(D(c.values).argmax(), c.argmax);
  }
  // Row 1 {nan, 5, nan} gives 0 for its first NaN; on the next line row 1 {4, nan, 0} gives 1 for
  // argmin though 0 is smaller.
  EXPECT_TRUE(array_equal(D{{1, 3, 3}, {nan, 5, nan}}.argmax(1), I{1, 0}));
  EXPECT_TRUE(array_equal(D{{2, 1, 1}, {4, nan, 0}}.argmin(1), I{1, 1}));
  // Along axis 0 the columns {2, 4}, {1, nan} and {1, 0} give 0, 1 and 1.
  EXPECT_TRUE(array_equal(D{{2, 1, 1}, {4, nan, 0}}.argmin(0), I{0, 1, 1}));
  ExpectError<ValueError>([] { D().argmax(); }, "attempt to get argmax of an empty sequence");
  ExpectError<ValueError>([] { D().argmin(); }, "attempt to get argmin of an empty sequence");
}

TEST(NdArrayOrder, SortPutsNaNLastAndArgsortIsStable) {
  const D a{3, nan, 1, -inf, nan, 2, 1};
  EXPECT_TRUE(Same(a.sort(), {-inf, 1, 1, 2, 3, nan, nan}, {7}));
  // Equal values keep input order: the two 1.0 at indices 2 and 6 come in that order, and the NaNs
  // at 1 and 4 come last.
  EXPECT_TRUE(array_equal(a.argsort(), I{3, 2, 6, 5, 0, 1, 4}));
  const D m{{3, 1, 2}, {nan, 0, 5}};
  // With no axis each row is sorted, NaN last in row 1; sort(0) sorts each column instead.
  EXPECT_TRUE(Same(m.sort(), {1, 2, 3, 0, 5, nan}, {2, 3}));
  EXPECT_TRUE(Same(m.sort(0), {3, 0, 2, nan, 1, 5}, {2, 3}));
  EXPECT_TRUE(array_equal(I{2, 1, 2, 1}.argsort(), I{1, 3, 0, 2}));
}

TEST(NdArrayOrder, UniqueWithCountsAndInverse) {
  // Values come back sorted with NaN last, and both NaNs merge into one entry counted twice;
  // inverse gives each input's index in values, so the first 3 maps to 2.
  const UniqueResult<double> u = D{3, 1, nan, 1, nan, 2, 3, 3}.unique();
  EXPECT_TRUE(Same(u.values, {1, 2, 3, nan}, {4}));
  EXPECT_TRUE(array_equal(u.counts, I{2, 1, 3, 2}));
  EXPECT_TRUE(array_equal(u.inverse, I{2, 0, 3, 0, 3, 1, 2, 2}));
  const UniqueResult<std::int64_t> e = I().unique();
  EXPECT_EQ(e.values.size(), 0u);
}

TEST(NdArrayElementwise, CumsumClipIsnanMap) {
  // With no axis cumsum runs over the flattened elements: 1, 3, 6, 10.
  EXPECT_TRUE(array_equal(I{{1, 2}, {3, 4}}.cumsum(), I{1, 3, 6, 10}));
  EXPECT_TRUE(array_equal(I{{1, 2}, {3, 4}}.cumsum(0), I{{1, 2}, {4, 6}}));
  EXPECT_TRUE(array_equal(I{{1, 2}, {3, 4}}.cumsum(1), I{{1, 3}, {3, 7}}));
  // clip leaves NaN in place.
  EXPECT_TRUE(Same(D{-1, 0.5, 2, nan}.clip(0, 1), {0, 0.5, 1, nan}, {4}));
  EXPECT_TRUE(array_equal(D{nan, 1}.isnan(), B{1, 0}));
  // map may change the element type: 1.5 * 2 and 2.5 * 2 become int64 3 and 5.
  EXPECT_TRUE(array_equal(D{1.5, 2.5}.map([](double v) { return static_cast<std::int64_t>(v * 2); }), I{3, 5}));
}

TEST(NdArrayConcatenate, AlongAxesAndErrors) {
  const D a{{1, 2}, {3, 4}};
  EXPECT_TRUE(Same(concatenate<double>({a, D{{5, 6}}}), {1, 2, 3, 4, 5, 6}, {3, 2}));
  // Along axis 1 the single-column array is appended to each row, giving {1, 2, 7} and {3, 4, 8}.
  EXPECT_TRUE(Same(concatenate<double>({a, D{{7}, {8}}}, 1), {1, 2, 7, 3, 4, 8}, {2, 3}));
  ExpectError<ValueError>([] { concatenate<double>({}); }, "need at least one array to concatenate");
  ExpectError<ValueError>(
      [&] {
        concatenate<double>({a, D{{1, 2, 3}}});
      },
      "all the input array dimensions except for the concatenation axis must match exactly, "
      "but along dimension 1, the array at index 0 has size 2 and the array at index 1 has "
      "size 3");
  ExpectError<ValueError>(
      [&] {
        concatenate<double>({a, D{1, 2}});
      },
      "all the input arrays must have same number of dimensions, but the array at index 0 has 2 "
      "dimension(s) and the array at index 1 has 1 dimension(s)");
}

TEST(NdArrayLinspace, MatchesNumpyBitForBit) {
  struct Case {
    double start, stop;
    std::size_t num;
    bool endpoint;
    std::vector<double> want;
  };
  // Each expected list is compared bit for bit, so a change in how the points are formed shows in
  // the last digits, such as 0.6000000000000001. num 1 gives only the start, and num 0 an empty
  // array.
  const std::vector<Case> cases = {
      {0, 1, 5, true, {0.0, 0.25, 0.5, 0.75, 1.0}},
      {0, 1, 5, false, {0.0, 0.2, 0.4, 0.6000000000000001, 0.8}},
      {1, 0, 4, true, {1.0, 0.6666666666666667, 0.33333333333333337, 0.0}},
      {0.1, 0.7, 7, true, {0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7}},
      {-2.5,
       3.3,
       11,
       true,
       {-2.5, -1.92, -1.34, -0.7600000000000002, -0.18000000000000016, 0.3999999999999999, 0.9799999999999995,
        1.5599999999999996, 2.1399999999999997, 2.7199999999999998, 3.3}},
      {0, 1, 1, true, {0.0}},
      {0, 1, 1, false, {0.0}},
      {2, 2, 3, true, {2.0, 2.0, 2.0}},
      {0, 1, 0, true, {}},
  };
  for (const Case& c : cases) {
    // The expected shape is {want.size()}, so the num 0 case checks for shape {0}.
    EXPECT_TRUE(Same(linspace(c.start, c.stop, c.num, c.endpoint), c.want, {c.want.size()}))
        << c.start << " " << c.stop << " " << c.num;
  }
}

TEST(NdArrayQuantile, LinearMethod) {
  const D x{0.3, -1.2, 5.5, 2.25, 0.3, 7.0, -3.5};
  // The linear method works on the sorted data -3.5, -1.2, 0.3, 0.3, 2.25, 5.5, 7. q = 0.25 sits
  // at position 0.25 * 6 = 1.5, halfway between -1.2 and 0.3, giving -0.45; q = 0.75 at 4.5 gives
  // 3.875.
  const std::vector<std::pair<double, double>> cases = {
      {0, -3.5},     {0.1, -2.1199999999999997}, {0.25, -0.45}, {0.5, 0.3}, {0.6, 1.4699999999999993},
      {0.75, 3.875}, {0.9, 6.1000000000000005},  {1, 7.0},
  };
  for (const auto& [q, want] : cases) EXPECT_EQ(quantile(x, q), want) << q;
  const D m{{1, 4, 2}, {8, -1, 0.5}};
  // The leading axis of the result is the quantile: for column 0 {1, 8}, q = 0.25 gives 1 + 0.25 *
  // 7 = 2.75.
  EXPECT_TRUE(Same(quantile(m, {0.25, 0.5}, 0), {2.75, 0.25, 0.875, 4.5, 1.5, 1.25}, {2, 3}));
  // Row 1 sorts to -1, 0.5, 8; position 0.3 * 2 = 0.6 gives -1 + 0.6 * 1.5 = -0.1. On the next
  // line keepdims keeps the shape {2, 1}.
  EXPECT_TRUE(Same(quantile(m, 0.3, 1), {1.6, -0.10000000000000009}, {2}));
  EXPECT_TRUE(Same(quantile(m, 0.3, 1, true), {1.6, -0.10000000000000009}, {2, 1}));
  // A NaN in the data makes the result NaN.
  EXPECT_TRUE(std::isnan(quantile(D{1, nan, 2}, 0.5)));
  EXPECT_EQ(quantile(D{4}, 0.7), 4);
  ExpectError<ValueError>([&] { quantile(x, 1.5); }, "Quantiles must be in the range [0, 1]");
  ExpectError<ValueError>([&] { quantile(x, nan); }, "Quantiles must be in the range [0, 1]");
  ExpectError<ValueError>([] { quantile(D(), 0.5); }, "cannot compute a quantile of an empty array");
}

TEST(NdArrayHistogram, LastBinClosedOthersHalfOpen) {
  const D v{0, 1, 1, 2, 3, 3, nan, -1, 4, 2.5, 0.999};
  struct Case {
    std::vector<double> edges;
    std::vector<std::int64_t> counts;
  };
  // NaN, -1 and 4 fall in no bin and are not counted; with edges 0, 1, 2, 3 the last bin [2, 3]
  // takes 2, 2.5, 3, 3. Edges {1, 1} make one closed bin holding both 1s, and a single edge makes
  // no bins.
  const std::vector<Case> cases = {
      {{0, 1, 2, 3}, {2, 2, 4}},
      {{0, 1, 1, 2}, {2, 0, 3}},  // a repeated edge makes an empty half-open bin
      {{0, 1, 2, 2}, {2, 2, 1}},  // ... and a closed last bin holding only the edge value
      {{1, 1}, {2}},
      {{0, 0.5, 3}, {1, 7}},
      {{0}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(array_equal(histogram(v, D(c.edges)), I(c.counts))) << c.edges.size();
  }
  ExpectError<ValueError>([&] { histogram(v, D{0, 2, 1}); }, "`bins` must increase monotonically, when an array");
}

TEST(NdArraySearch, DigitizeAndSearchsorted) {
  const D bins{0, 1, 1, 2};
  const D x{-1, 0, 0.5, 1, 1.5, 2, 3, nan};
  // By default x lands at index i with bins[i-1] <= x < bins[i]: 1 passes both 1s and gives 3, and
  // NaN lands past the end at 4.
  EXPECT_TRUE(array_equal(digitize(x, bins), I{0, 1, 1, 3, 3, 4, 4, 4}));
  // With right true the test is bins[i-1] < x <= bins[i], so 0 gives 0 and 2 gives 3.
  EXPECT_TRUE(array_equal(digitize(x, bins, true), I{0, 0, 1, 1, 3, 3, 4, 4}));
  const D down{2, 1, 1, 0};
  EXPECT_TRUE(array_equal(digitize(x, down), I{4, 3, 3, 1, 1, 0, 0, 0}));
  EXPECT_TRUE(array_equal(digitize(x, down, true), I{4, 4, 3, 3, 1, 1, 0, 0}));
  // For increasing bins, searchsorted left matches digitize with right true, and right matches the
  // default.
  EXPECT_TRUE(array_equal(searchsorted(bins, x, Side::left), I{0, 0, 1, 1, 3, 3, 4, 4}));
  EXPECT_TRUE(array_equal(searchsorted(bins, x, Side::right), I{0, 1, 1, 3, 3, 4, 4, 4}));
  ExpectError<ValueError>([&] { digitize(x, D{0, 2, 1}); }, "bins must be monotonically increasing or decreasing");
}

TEST(NdArrayText, ShapeText) {
  // An empty shape prints as () and a 1-D shape keeps a trailing comma.
  EXPECT_EQ(shape_to_string({}), "()");
  EXPECT_EQ(shape_to_string({4}), "(4,)");
  EXPECT_EQ(shape_to_string({2, 3, 1}), "(2,3,1)");
}

// ---- storage from the evaluation's buffer pool

constexpr std::size_t big = std::size_t{1} << 18;  // 2 MB of doubles, past the pooling size

// Every element equal to `want`, counted so that a failure says how many are not.
template <class T>
std::size_t count_other(const NdArray<T>& a, T want) {
  std::size_t other = 0;
  // -0.0 != 0.0 is false, so a -0.0 fill counts as zero here and its sign must be checked
  // separately with signbit.
  for (const T v : a) other += v != want ? 1 : 0;
  return other;
}

TEST(NdArrayPool, ALargeArrayReusesThePagesOfOneDroppedBefore) {
  memory::BufferPool pool;
  const memory::PoolScope scope(pool);
  const double* first = nullptr;
  {
    // uninitialized asks for no fill, so the block's pages are left as they are.
    D a(Shape{big}, uninitialized);
    ASSERT_TRUE(a.pooled());
    first = a.data();
  }
  const std::size_t reused = pool.reused();
  // b has big / 2 * 2 = big doubles, the same bytes as a, so it takes a's kept block.
  D b(Shape{big / 2, 2}, uninitialized);
  EXPECT_TRUE(b.pooled());
  EXPECT_EQ(b.data(), first);
  EXPECT_EQ(pool.reused(), reused + 1);
  // Small arrays stay on the heap even within the scope.
  EXPECT_FALSE(D(Shape{1000}, uninitialized).pooled());
}

TEST(NdArrayPool, NothingIsPooledOutsideAScope) {
  memory::BufferPool pool;
  {
    const memory::PoolScope scope(pool);
    (void)D(Shape{big}, 1.0);
  }
  // Counters are captured after the scope, so the checks below show that arrays made outside it
  // leave the pool untouched.
  const std::size_t fresh = pool.fresh(), reused = pool.reused();
  const D a(Shape{big}, uninitialized);
  EXPECT_FALSE(a.pooled());
  EXPECT_FALSE(D(Shape{big}, 2.0).pooled());
  // Outside a scope an array made by shape is zeroed, as it always was.
  EXPECT_EQ(count_other(a, 0.0), 0u);
  EXPECT_EQ(pool.fresh(), fresh);
  EXPECT_EQ(pool.reused(), reused);
}

// The reused pages hold what the last array wrote; the constructors that promise values
// must not show it.
TEST(NdArrayPool, ZerosAndFillsAreWrittenOverReusedPages) {
  memory::BufferPool pool;
  const memory::PoolScope scope(pool);
  // Fills a pooled array with 7.25 and drops it, returning its address, so the next array of big
  // doubles gets those dirty pages.
  const auto dirty = [] {
    D a(Shape{big}, uninitialized);
    for (double& v : a) v = 7.25;
    return a.data();
  };
  const double* at = dirty();
  const D zeros = D::zeros(Shape{big});
  // zeros takes the dirty block, so every 7.25 must have been overwritten.
  EXPECT_EQ(zeros.data(), at);
  EXPECT_EQ(count_other(zeros, 0.0), 0u);

  (void)dirty();
  // count_other treats -0.0 as 0.0; signbit shows the fill value itself was written, not a plain
  // zeroing.
  const D fill(Shape{big}, -0.0);
  EXPECT_EQ(count_other(fill, 0.0), 0u);
  EXPECT_TRUE(std::signbit(fill.flat(big - 1)));

  (void)dirty();
  const I ints = I::full(Shape{big}, 3);
  EXPECT_EQ(count_other(ints, std::int64_t{3}), 0u);

  (void)dirty();
  const I arange = I::arange(static_cast<std::int64_t>(big));
  EXPECT_EQ(arange.flat(0), 0);
  EXPECT_EQ(arange.flat(big - 1), static_cast<std::int64_t>(big) - 1);
  (void)dirty();
  // Reductions and histograms start from zero on reused pages too.
  const D ones(Shape{big / 4, 4}, 1.0);
  // Each row of four ones sums to 4; any 7.25 left in the result would show.
  const NdArray<double> sums = ones.sum(1);
  EXPECT_EQ(count_other(sums, 4.0), 0u);
  EXPECT_EQ(ones.count_nonzero(), static_cast<std::int64_t>(big));
}

// Copies are deep wherever the elements live, and a copy made in a scope is pooled too;
// a move hands the same elements over.
TEST(NdArrayPool, CopiesAreDeepAndMovesHandOver) {
  memory::BufferPool pool;
  D copy_outside;
  {
    const memory::PoolScope scope(pool);
    D a = I::arange(static_cast<std::int64_t>(big)).astype<double>();
    ASSERT_TRUE(a.pooled());
    // A copy made in the scope gets its own pooled block.
    D b = a;
    EXPECT_TRUE(b.pooled());
    EXPECT_NE(b.data(), a.data());
    a.flat(5) = -1.0;
    EXPECT_EQ(b.flat(5), 5.0);
    b = a;
    EXPECT_EQ(b.flat(5), -1.0);
    const double* at = a.data();
    // Moving keeps the same block, and the moved-from array is left empty.
    D moved = std::move(a);
    EXPECT_EQ(moved.data(), at);
    EXPECT_TRUE(moved.pooled());
    EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): a moved-from array is empty
    D from_vector(std::vector<double>(big, 2.0));
    EXPECT_FALSE(from_vector.pooled());  // a vector moved in stays a vector
    // Copy-assigning a pooled array inside the scope makes the target pooled, though it held a
    // vector before.
    from_vector = moved;
    EXPECT_TRUE(from_vector.pooled());
    EXPECT_EQ(from_vector.flat(big - 1), static_cast<double>(big - 1));
    // reshape's result is assigned to an array declared outside the scope, so it must keep its
    // values after the scope ends.
    copy_outside = moved.reshape(Shape{big / 2, 2});
  }
  // Made inside the scope, it outlives the pool and still holds its values.
  EXPECT_EQ(copy_outside.flat(big - 1), static_cast<double>(big - 1));
  EXPECT_EQ(copy_outside.flat(5), -1.0);
  const D copy = copy_outside;
  // A copy made after the scope comes from the heap.
  EXPECT_FALSE(copy.pooled());
  EXPECT_EQ(copy.flat(big - 1), static_cast<double>(big - 1));
}

// The operations that fill their results without zeroing them first give the same as on
// the heap.
TEST(NdArrayPool, OperationsOnPooledArraysMatchTheHeap) {
  const auto run = [] {
    // (v * 7919) % 13 gives codes from 0 to 12; keep marks codes 7 to 12.
    const I codes = I::arange(static_cast<std::int64_t>(big)).map([](std::int64_t v) { return (v * 7919) % 13; });
    const D x = codes.astype<double>() * 0.5;
    const B keep = codes > std::int64_t{6};
    std::vector<D> out;
    out.push_back(x.mask(keep));
    // arange(big - 1, -1, -3) counts down from the last index by 3, stopping before -1.
    out.push_back(x.take(I::arange(static_cast<std::int64_t>(big) - 1, -1, -3)));
    out.push_back(concatenate(std::vector<D>{x, x.slice0(0, 1000)}));
    out.push_back(x.reshape(Shape{big / 4, 4}).transpose().ravel());
    out.push_back(where(keep, x, -x));
    out.push_back(x.cumsum());
    out.push_back(x.argsort().astype<double>());
    return out;
  };
  // run is called once here, before any scope, to give the heap results, and again below inside
  // the scope over dirty pages.
  const std::vector<D> heap = run();
  {
    // The copying operations against the elements picked one by one.
    const auto code = [](std::size_t v) { return static_cast<double>((v * 7919) % 13); };
    std::vector<double> kept, taken, joined;
    for (std::size_t i = 0; i < big; ++i) {
      if (code(i) > 6) kept.push_back(code(i) * 0.5);
      joined.push_back(code(i) * 0.5);
    }
    // Walking i down from big - 1 and keeping every third step reproduces the indices of the take
    // above.
    for (std::size_t i = big; i-- > 0;) {
      if ((big - 1 - i) % 3 == 0) taken.push_back(code(i) * 0.5);
    }
    for (std::size_t i = 0; i < 1000; ++i) joined.push_back(code(i) * 0.5);
    EXPECT_EQ(heap[0].to_vector(), kept);
    EXPECT_EQ(heap[1].to_vector(), taken);
    EXPECT_EQ(heap[2].to_vector(), joined);
  }
  memory::BufferPool pool;
  const memory::PoolScope scope(pool);
  {
    // dirty pages for every size the operations ask for
    std::vector<D> dirt;
    // Sizes go from big / 8 to 2 * big in steps of big / 8. The sixteen NaN-filled arrays are
    // dropped at the block's end, so reused pages hold NaN rather than zeros.
    for (std::size_t n = big / 8; n <= 2 * big; n += big / 8) dirt.emplace_back(Shape{n}, nan);
  }
  const std::vector<D> pooled = run();
  ASSERT_EQ(pooled.size(), heap.size());
  for (std::size_t k = 0; k < heap.size(); ++k) {
    EXPECT_TRUE(array_equal(pooled[k], heap[k])) << k;
  }
  // A reuse count above zero shows that at least some results were placed on those pages.
  EXPECT_GT(pool.reused(), 0u);
}

}  // namespace
}  // namespace kalvorcore
