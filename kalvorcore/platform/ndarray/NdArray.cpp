/*
 * Implements NdArray, a row-major n-dimensional array of double, int64 or uint8, with numpy-style
 * shapes, broadcasting, reductions, sorting, numeric helpers and error messages. Each axis
 * reduction splits the shape into outer × axis × inner (AxisSplit) and passes each strided Lane to
 * a lane_* function. The whole-array reductions apply those same functions to one contiguous lane.
 * Element-wise binary operations go through broadcast_binary, which has fast paths for equal
 * shapes or a single-element operand and otherwise walks the result with the odometer in
 * for_each_broadcast; transpose and broadcast_to reuse that walker. Integer arithmetic wraps, and
 * floating-point ordering puts NaN last.
 */
#include "kalvorcore/platform/ndarray/NdArray.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "kalvorcore/errors/exceptions.hpp"
#include "kalvorcore/platform/ndarray/pairwise_sum.hpp"

namespace kalvorcore {

namespace {

// Both helpers are [[noreturn]], so a check can call them and the code after it may assume the
// check passed.
[[noreturn]] void value_error(std::string message) { throw _expected_error(ValueError(std::move(message))); }
[[noreturn]] void index_error(std::string message) { throw _expected_error(IndexError(std::move(message))); }

template <class T>
constexpr bool is_float = std::is_floating_point_v<T>;

// x != x holds only for NaN; integer types have no NaN, so for them the test is compiled down to
// false.
template <class T>
bool is_nan(T v) {
  if constexpr (is_float<T>) {
    return v != v;
  } else {
    (void)v;
    return false;
  }
}

// Floats are ordered through nan_last_less, the same rule that sort, argsort, unique and
// searchsorted use, so all of them agree on where NaN goes; integers use plain <.
template <class T>
bool less_nan_last(T a, T b) {
  if constexpr (is_float<T>) {
    return nan_last_less(a, b);
  } else {
    return a < b;
  }
}

// Maps a Python-style axis in [-ndim, ndim) to [0, ndim); for example, axis -1 with ndim 3 gives
// 2. With ndim 0 the range is empty, so a 0-d array rejects every axis with ValueError.
std::size_t normalize_axis(int axis, std::size_t ndim) {
  const auto n = static_cast<long long>(ndim);
  long long a = axis;
  if (a < -n || a >= n) value_error(fmt::format("axis {} is out of bounds for array of dimension {}", axis, ndim));
  if (a < 0) a += n;
  return static_cast<std::size_t>(a);
}

// Views a row-major shape as outer × len × inner around one axis, so element (i, k, j) sits at
// flat offset i*len*inner + k*inner + j. For shape (2,3,4) and axis 1: outer 2, len 3, inner 4.
struct AxisSplit {
  std::size_t outer;
  std::size_t len;
  std::size_t inner;
};

AxisSplit split_at(const Shape& shape, std::size_t axis) {
  AxisSplit s{1, shape[axis], 1};
  for (std::size_t d = 0; d < axis; ++d) s.outer *= shape[d];
  for (std::size_t d = axis + 1; d < shape.size(); ++d) s.inner *= shape[d];
  return s;
}

// With keepdims the axis stays as size 1, otherwise it is removed: (2,3,4) reduced on axis 1 gives
// (2,1,4) or (2,4). Either way the remaining elements keep the same flat order.
Shape reduced_shape(const Shape& shape, std::size_t axis, bool keepdims) {
  Shape out = shape;
  if (keepdims) {
    out[axis] = 1;
  } else {
    out.erase(out.begin() + static_cast<std::ptrdiff_t>(axis));
  }
  return out;
}

// A strided run of elements along one axis.
template <class T>
struct Lane {
  // Element k of the lane is p[k*stride]; for an axis lane the stride is the AxisSplit inner size,
  // so k moves along that axis only.
  const T* p;
  std::size_t n;
  std::size_t stride;
  const T& operator[](std::size_t k) const { return p[k * stride]; }
};

// Writes lane (i, j) to flat position i*inner + j, which is its row-major place in the reduced
// shape with or without keepdims. The axis is checked before the output is allocated. Example:
// shape (2,3) on axis 0 gives outer 1, len 2, inner 3, so three lanes of two elements with stride
// 3.
template <class R, class T, class F>
NdArray<R> reduce_axis(const NdArray<T>& a, int axis, bool keepdims, F f) {
  const std::size_t ax = normalize_axis(axis, a.ndim());
  const AxisSplit s = split_at(a.shape(), ax);
  NdArray<R> out(reduced_shape(a.shape(), ax, keepdims), uninitialized);
  R* o = out.data();
  for (std::size_t i = 0; i < s.outer; ++i) {
    for (std::size_t j = 0; j < s.inner; ++j) {
      o[i * s.inner + j] = f(Lane<T>{a.data() + i * s.len * s.inner + j, s.len, s.inner});
    }
  }
  return out;
}

// Treats the whole array as one contiguous lane, so the full reductions ignore the shape and
// reduce every element in flat order.
template <class T>
Lane<T> whole(const NdArray<T>& a) {
  return Lane<T>{a.data(), a.size(), 1};
}

using ::kalvorcore::detail::pairwise_sum;

// The getter form lets lanes feed transformed values (strided reads, NaN replaced by 0, squared
// deviations) into detail::pairwise_sum without building a temporary array.
template <class G>
double pairwise_sum(std::size_t n, const G& x) {
  return pairwise_sum(0, n, x);
}

// Floating lanes use the pairwise sum; integer lanes, uint8 included, are accumulated as int64 in
// unsigned arithmetic.
template <class T>
accumulator_t<T> lane_sum(const Lane<T>& l) {
  if constexpr (is_float<T>) {
    return pairwise_sum(l.n, [&](std::size_t i) { return l[i]; });
  } else {
    std::uint64_t s = 0;  // wraps like numpy's int64 sum instead of overflowing
    for (std::size_t i = 0; i < l.n; ++i) s += static_cast<std::uint64_t>(static_cast<std::int64_t>(l[i]));
    return static_cast<std::int64_t>(s);
  }
}

template <class T>
double lane_mean(const Lane<T>& l) {
  // An empty lane has mean NaN instead of raising an error. An integer sum wraps before the
  // division, so an overflowing int64 total gives a wrapped mean.
  if (l.n == 0) return std::numeric_limits<double>::quiet_NaN();
  return static_cast<double>(lane_sum(l)) / static_cast<double>(l.n);
}

// Uses two passes: the mean first, then the pairwise sum of squared deviations from it, divided by
// n - ddof. Example [1,2,3,4] with ddof 1: mean 2.5, squares 2.25+0.25+0.25+2.25 = 5, result 5/3.
// When n - ddof is 0 or less the result is NaN, so an empty lane or ddof >= n never throws.
template <class T>
double lane_var(const Lane<T>& l, int ddof) {
  const double n = static_cast<double>(l.n);
  if (n - ddof <= 0) return std::numeric_limits<double>::quiet_NaN();
  const double m = lane_mean(l);
  const double ss = pairwise_sum(l.n, [&](std::size_t i) {
    const double d = static_cast<double>(l[i]) - m;
    return d * d;
  });
  return ss / (n - ddof);
}

// An empty lane throws ValueError. The loop starts at index 0 again, so that a NaN in the first
// place is returned as well; the first NaN met is returned at once.
template <class T>
T lane_extreme(const Lane<T>& l, bool want_max) {
  if (l.n == 0) {
    value_error(fmt::format("zero-size array to reduction operation {} which has no identity",
                            want_max ? "maximum" : "minimum"));
  }
  T best = l[0];
  for (std::size_t i = 0; i < l.n; ++i) {
    const T v = l[i];
    if (is_nan(v)) return v;
    if (want_max ? (v > best) : (v < best)) best = v;
  }
  return best;
}

// Returns the index of the first NaN if there is one; otherwise the first index of the extreme,
// since ties compare strictly, so argmax of [1,3,3] is 1. An empty lane throws ValueError.
template <class T>
std::size_t lane_arg_extreme(const Lane<T>& l, bool want_max) {
  if (l.n == 0) value_error(fmt::format("attempt to get {} of an empty sequence", want_max ? "argmax" : "argmin"));
  std::size_t best = 0;
  if (is_nan(l[0])) return 0;
  for (std::size_t i = 1; i < l.n; ++i) {
    const T v = l[i];
    if (is_nan(v)) return i;
    if (want_max ? (v > l[best]) : (v < l[best])) best = i;
  }
  return best;
}

// NaN counts as true. An empty lane gives false here and true in lane_all.
template <class T>
bool lane_any(const Lane<T>& l) {
  for (std::size_t i = 0; i < l.n; ++i) {
    if (l[i] != T{0} || is_nan(l[i])) return true;
  }
  return false;
}

template <class T>
bool lane_all(const Lane<T>& l) {
  // NaN == 0 is false, so NaN counts as nonzero here too.
  for (std::size_t i = 0; i < l.n; ++i) {
    if (l[i] == T{0}) return false;
  }
  return true;
}

// NaN is summed as 0, so an all-NaN lane sums to 0; integer lanes have no NaN and reuse lane_sum.
template <class T>
accumulator_t<T> lane_nansum(const Lane<T>& l) {
  if constexpr (is_float<T>) {
    return pairwise_sum(l.n, [&](std::size_t i) { return is_nan(l[i]) ? 0.0 : l[i]; });
  } else {
    return lane_sum(l);
  }
}

// Divides by the number of non-NaN elements, not by the lane length: [1, NaN, 3] gives 2. A lane
// of only NaN, or an empty lane, gives NaN.
template <class T>
double lane_nanmean(const Lane<T>& l) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < l.n; ++i) count += is_nan(l[i]) ? 0 : 1;
  if (count == 0) return std::numeric_limits<double>::quiet_NaN();
  return static_cast<double>(lane_nansum(l)) / static_cast<double>(count);
}

template <class T>
std::int64_t lane_count_nonzero(const Lane<T>& l) {
  std::int64_t c = 0;
  // NaN is counted, since NaN != 0.
  for (std::size_t i = 0; i < l.n; ++i) c += (l[i] != T{0}) ? 1 : 0;
  return c;
}

// Index iteration over a broadcast pair: out[k] = f(a[ia], b[ib]).
struct BroadcastPlan {
  Shape out_shape;
  std::vector<std::size_t> stride_a;
  std::vector<std::size_t> stride_b;
};

// Gives row-major strides in elements: (2,3,4) gives (12,4,1). The last stride is 1, and a 0-d
// shape gives no strides.
std::vector<std::size_t> contiguous_strides(const Shape& s) {
  std::vector<std::size_t> st(s.size(), 1);
  for (std::size_t d = s.size(); d-- > 1;) st[d - 1] = st[d] * s[d];
  return st;
}

// Right-aligns `in` under `out` and gives stride 0 to every missing leading axis and every axis of
// size 1, so the walker reads the same element again along such an axis. Example: (3,1) into
// (2,3,4) gives (0,1,0).
std::vector<std::size_t> broadcast_strides(const Shape& in, const Shape& out) {
  const std::vector<std::size_t> st = contiguous_strides(in);
  std::vector<std::size_t> res(out.size(), 0);
  const std::size_t off = out.size() - in.size();
  for (std::size_t d = 0; d < in.size(); ++d) res[off + d] = in[d] == 1 ? 0 : st[d];
  return res;
}

// Calls visit(offset_a, offset_b, out_index) for every element of the broadcast result.
template <class V>
void for_each_broadcast(const Shape& out, const std::vector<std::size_t>& sa, const std::vector<std::size_t>& sb,
                        V visit) {
  // Walks the output in row-major order: the last axis by a plain loop with strides ia and ib, and
  // the outer axes by the odometer idx. It keeps running offsets oa and ob instead of recomputing
  // them from indices. An empty result visits nothing, and a 0-d result visits once.
  const std::size_t total = shape_size(out);
  if (total == 0) return;
  const std::size_t nd = out.size();
  if (nd == 0) {
    visit(0, 0, 0);
    return;
  }
  const std::size_t inner = out[nd - 1];
  const std::size_t ia = sa[nd - 1];
  const std::size_t ib = sb[nd - 1];
  std::vector<std::size_t> idx(nd, 0);
  std::size_t oa = 0;
  std::size_t ob = 0;
  // Example: out (2,3), a strides (3,1), b strides (0,1). The first pass visits (0,0,0), (1,1,1),
  // (2,2,2); then idx[0] becomes 1, oa 3, ob 0. The second pass visits (3,0,3), (4,1,4), (5,2,5),
  // and k reaches the total of 6.
  for (std::size_t k = 0; k < total; k += inner) {
    for (std::size_t j = 0; j < inner; ++j) visit(oa + j * ia, ob + j * ib, k + j);
    // advance the odometer over the outer dimensions
    for (std::size_t d = nd - 1; d-- > 0;) {
      ++idx[d];
      oa += sa[d];
      ob += sb[d];
      if (idx[d] < out[d]) break;
      // When axis d overflows, idx[d] equals out[d], so this rewinds the offsets to the start of
      // that axis before carrying into axis d-1.
      oa -= sa[d] * idx[d];
      ob -= sb[d] * idx[d];
      idx[d] = 0;
    }
  }
}

template <class R, class T, class F>
NdArray<R> broadcast_binary(const NdArray<T>& a, const NdArray<T>& b, F f) {
  // Equal shapes pair elements by flat index, with no stride work.
  if (a.shape() == b.shape()) {
    NdArray<R> out(a.shape(), uninitialized);
    R* o = out.data();
    const T* x = a.data();
    const T* y = b.data();
    for (std::size_t i = 0; i < a.size(); ++i) o[i] = f(x[i], y[i]);
    return out;
  }
  // A single-element b whose ndim does not exceed a's cannot change the result shape, so it is
  // read once and applied to every element of a. A size-1 b with more dimensions falls through, so
  // that the result gains its leading axes. The next branch mirrors this for a.
  if (b.size() == 1 && b.ndim() <= a.ndim()) {
    NdArray<R> out(a.shape(), uninitialized);
    R* o = out.data();
    const T* x = a.data();
    const T y = b.flat(0);
    for (std::size_t i = 0; i < a.size(); ++i) o[i] = f(x[i], y);
    return out;
  }
  if (a.size() == 1 && a.ndim() <= b.ndim()) {
    NdArray<R> out(b.shape(), uninitialized);
    R* o = out.data();
    const T x = a.flat(0);
    const T* y = b.data();
    for (std::size_t i = 0; i < b.size(); ++i) o[i] = f(x, y[i]);
    return out;
  }
  // General case: broadcast_shapes throws ValueError when the shapes cannot be combined.
  const Shape shape = broadcast_shapes(a.shape(), b.shape());
  NdArray<R> out(shape, uninitialized);
  R* o = out.data();
  const T* x = a.data();
  const T* y = b.data();
  for_each_broadcast(shape, broadcast_strides(a.shape(), shape), broadcast_strides(b.shape(), shape),
                     [&](std::size_t i, std::size_t j, std::size_t k) { o[k] = f(x[i], y[j]); });
  return out;
}

// Integers are added in uint64 and cast back, so overflow wraps instead of being undefined: for
// uint8, 200 + 100 gives 44, and for int64 the maximum + 1 gives the minimum.
template <class T>
T wrap_add(T a, T b) {
  if constexpr (is_float<T>) {
    return a + b;
  } else {
    return static_cast<T>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
  }
}
template <class T>
T wrap_sub(T a, T b) {
  if constexpr (is_float<T>) {
    return a - b;
  } else {
    return static_cast<T>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
  }
}
template <class T>
T wrap_mul(T a, T b) {
  // Multiplication wraps modulo 2^64 before the cast to T, as addition does.
  if constexpr (is_float<T>) {
    return a * b;
  } else {
    return static_cast<T>(static_cast<std::uint64_t>(a) * static_cast<std::uint64_t>(b));
  }
}

template <class T>
std::string number_text(T v) {
  if constexpr (std::is_same_v<T, std::uint8_t>) {
    return fmt::format("{}", static_cast<int>(v));
  } else {
    return fmt::format("{}", v);
  }
}

// Any type other than double or int64 is reported as uint8; only these three element types are
// instantiated.
template <class U>
const char* type_name() {
  if constexpr (std::is_same_v<U, double>) {
    return "float64";
  } else if constexpr (std::is_same_v<U, std::int64_t>) {
    return "int64";
  } else {
    return "uint8";
  }
}

// Conversion to the same type or to double is a plain cast. A float going to an integer type
// throws on NaN, is truncated toward zero and must then fit the target: 255.9 becomes 255 in
// uint8, while 256.0 throws. An integer going to uint8 must lie in 0..255.
template <class U, class T>
U convert(T v) {
  if constexpr (std::is_same_v<U, T> || std::is_same_v<U, double>) {
    return static_cast<U>(v);
  } else if constexpr (is_float<T>) {
    if (v != v) value_error("cannot convert float NaN to integer");
    // The bounds are exact doubles: [lo, hi) with hi = max + 1 a power of two.
    const double lo = static_cast<double>(std::numeric_limits<U>::min());
    const double hi = static_cast<double>(std::numeric_limits<U>::max()) + 1.0;
    const double t = std::trunc(v);
    // The negated test also rejects infinities, since they fail both bounds.
    if (!(t >= lo && t < hi)) value_error(fmt::format("value {} is out of range for {}", v, type_name<U>()));
    return static_cast<U>(t);
  } else {
    using Wide = std::int64_t;
    const Wide w = static_cast<Wide>(v);
    if constexpr (std::is_same_v<U, std::uint8_t>) {
      if (w < 0 || w > 255) value_error(fmt::format("value {} is out of range for uint8", w));
    }
    return static_cast<U>(w);
  }
}

}  // namespace

// ------------------------------------------------------------------ shapes

std::string shape_to_string(const Shape& shape) {
  // Formats the shape as Python tuple text: (3,) for one axis, (2,3) for several, and () for a 0-d
  // shape.
  if (shape.size() == 1) return fmt::format("({},)", shape[0]);
  return fmt::format("({})", fmt::join(shape, ","));
}

// The empty shape gives 1, so a 0-d array holds one element; any zero dimension gives 0.
std::size_t shape_size(const Shape& shape) {
  std::size_t n = 1;
  for (std::size_t d : shape) n *= d;
  return n;
}

// Right-aligns the shapes and takes, for each axis, the size that is not 1: (2,1,4) with (3,1)
// gives (2,3,4), while (2,3) with (4,3) throws ValueError.
Shape broadcast_shapes(const Shape& a, const Shape& b) {
  const std::size_t nd = std::max(a.size(), b.size());
  Shape out(nd, 1);
  for (std::size_t k = 0; k < nd; ++k) {
    const std::size_t da = k < a.size() ? a[a.size() - 1 - k] : 1;
    const std::size_t db = k < b.size() ? b[b.size() - 1 - k] : 1;
    if (da != db && da != 1 && db != 1) {
      value_error(fmt::format("operands could not be broadcast together with shapes {} {} ", shape_to_string(a),
                              shape_to_string(b)));
    }
    out[nd - 1 - k] = da == 1 ? db : da;
  }
  return out;
}

// ------------------------------------------------------------------ construction

template <class T>
NdArray<T>::NdArray() : shape_{0} {}

// Every element is set to fill; the element count is taken from shape_, not from the moved-from
// parameter.
template <class T>
NdArray<T>::NdArray(Shape shape, T fill) : shape_(std::move(shape)), data_(shape_size(shape_), fill) {}

template <class T>
NdArray<T>::NdArray(Shape shape, uninitialized_t)
    : shape_(std::move(shape)), data_(shape_size(shape_), uninitialized) {}

// A vector becomes a 1-d array of its own length.
template <class T>
NdArray<T>::NdArray(std::vector<T> values) : shape_{values.size()}, data_(std::move(values)) {}

// The values must be exactly shape_size(shape) long, else ValueError; they are laid out in
// row-major order.
template <class T>
NdArray<T>::NdArray(std::vector<T> values, Shape shape) : shape_(std::move(shape)), data_(std::move(values)) {
  if (data_.size() != shape_size(shape_)) {
    value_error(fmt::format("cannot reshape array of size {} into shape {}", data_.size(), shape_to_string(shape_)));
  }
}

template <class T>
NdArray<T>::NdArray(std::initializer_list<ListItem<T>> values) : shape_{values.size()} {
  std::vector<T> data;
  data.reserve(values.size());
  for (const ListItem<T>& v : values) data.push_back(v.value);
  data_ = detail::ArrayStorage<T>(std::move(data));
}

// Every row is checked against the first row's length, so ragged input throws ValueError; an empty
// list gives shape (0,0).
template <class T>
NdArray<T>::NdArray(std::initializer_list<std::initializer_list<T>> rows) {
  const std::size_t cols = rows.size() == 0 ? 0 : rows.begin()->size();
  shape_ = {rows.size(), cols};
  std::vector<T> data;
  data.reserve(rows.size() * cols);
  for (const auto& r : rows) {
    if (r.size() != cols) value_error("rows of a 2-D array must have equal lengths");
    data.insert(data.end(), r.begin(), r.end());
  }
  data_ = detail::ArrayStorage<T>(std::move(data));
}

// Builds a 0-d array: the empty shape holds one element. The scalar operator overloads wrap their
// value this way.
template <class T>
NdArray<T> NdArray<T>::scalar(T value) {
  return NdArray(Shape{}, value);
}

// The length is ceil((stop - start) / step), clamped at 0, so stop is excluded and a step pointing
// away from stop gives an empty array. Example: arange(0, 1, 0.3) has length ceil(3.33) = 4 and
// holds 0, 0.3, 0.6, 0.9; arange(10, 0, -3) gives 10, 7, 4, 1. A zero step throws.
template <class T>
NdArray<T> NdArray<T>::arange(T start, T stop, T step) {
  if (step == T{0}) value_error("Maximum allowed size exceeded");
  std::size_t n = 0;
  if constexpr (is_float<T>) {
    const double len = std::ceil((stop - start) / step);
    // A NaN length comes from a NaN argument or from infinities that cancel out.
    if (len != len) value_error("arange: cannot compute length");
    n = len > 0 ? static_cast<std::size_t>(len) : 0;
  } else {
    // Integer bounds are subtracted in long double, so stop - start cannot overflow the element
    // type.
    const long double len =
        std::ceil((static_cast<long double>(stop) - static_cast<long double>(start)) / static_cast<long double>(step));
    n = len > 0 ? static_cast<std::size_t>(len) : 0;
  }
  NdArray out(Shape{n}, uninitialized);
  for (std::size_t i = 0; i < n; ++i) {
    if constexpr (is_float<T>) {
      // Each element is start + i*step, not a running sum, so floating-point error does not build
      // up along the array.
      out.data_[i] = start + static_cast<T>(i) * step;
    } else {
      out.data_[i] = static_cast<T>(start + static_cast<T>(i) * step);
    }
  }
  return out;
}

// ------------------------------------------------------------------ access

template <class T>
T& NdArray<T>::at(const std::vector<std::int64_t>& index) {
  // Delegates to the const overload, so the bounds checks and their messages live in one place.
  return const_cast<T&>(std::as_const(*this).at(index));
}

// Needs exactly ndim indices; each may be negative, counting from the end of its axis, and the
// offset is built in row-major order. Example: shape (2,3) with index {-1, 1}: the first index
// becomes 1 and the offset is 1*3 + 1 = 4.
template <class T>
const T& NdArray<T>::at(const std::vector<std::int64_t>& index) const {
  if (index.size() > ndim()) {
    index_error(
        fmt::format("too many indices for array: array is {}-dimensional, but {} were indexed", ndim(), index.size()));
  }
  if (index.size() < ndim()) {
    index_error(
        fmt::format("too few indices for array: array is {}-dimensional, but {} were indexed", ndim(), index.size()));
  }
  std::size_t offset = 0;
  for (std::size_t d = 0; d < index.size(); ++d) {
    const auto n = static_cast<std::int64_t>(shape_[d]);
    std::int64_t i = index[d];
    if (i < -n || i >= n) index_error(fmt::format("index {} is out of bounds for axis {} with size {}", i, d, n));
    if (i < 0) i += n;
    offset = offset * shape_[d] + static_cast<std::size_t>(i);
  }
  return data_[offset];
}

template <class T>
T NdArray<T>::item() const {
  // Any shape holding exactly one element qualifies, whether 0-d or (1,1).
  if (size() != 1) value_error("can only convert an array of size 1 to a Python scalar");
  return data_[0];
}

// A -1 entry is inferred from the size, and at most one is allowed. Example: size 12 into {3, -1}
// gives known 3 and a missing dimension of 4. A known product of 0 combined with a -1, or one that
// does not divide the size, throws ValueError.
template <class T>
NdArray<T> NdArray<T>::reshape(const std::vector<std::int64_t>& shape) const {
  Shape out(shape.size());
  std::size_t known = 1;
  int unknown = -1;
  for (std::size_t d = 0; d < shape.size(); ++d) {
    if (shape[d] == -1) {
      if (unknown >= 0) value_error("can only specify one unknown dimension");
      unknown = static_cast<int>(d);
    } else if (shape[d] < 0) {
      value_error("negative dimensions not allowed");
    } else {
      out[d] = static_cast<std::size_t>(shape[d]);
      known *= out[d];
    }
  }
  auto fail = [&] {
    std::vector<std::string> parts;
    for (std::int64_t v : shape) parts.push_back(v == -1 ? "newaxis" : std::to_string(v));
    const std::string text = parts.size() == 1 ? "(" + parts[0] + ",)" : fmt::format("({})", fmt::join(parts, ","));
    value_error(fmt::format("cannot reshape array of size {} into shape {}", size(), text));
  };
  if (unknown >= 0) {
    if (known == 0 || size() % known != 0) fail();
    out[static_cast<std::size_t>(unknown)] = size() / known;
  } else if (known != size()) {
    fail();
  }
  // Only the shape changes; the flat order of the elements stays the same.
  NdArray res = *this;
  res.shape_ = std::move(out);
  return res;
}

// Unlike the int64 form, no dimension is inferred: the new shape's size must equal the array's.
template <class T>
NdArray<T> NdArray<T>::reshape(const Shape& shape) const {
  if (shape_size(shape) != size()) {
    value_error(fmt::format("cannot reshape array of size {} into shape {}", size(), shape_to_string(shape)));
  }
  NdArray res = *this;
  res.shape_ = shape;
  return res;
}

template <class T>
NdArray<T> NdArray<T>::ravel() const {
  // Puts every element, in row-major order, on a single axis.
  NdArray res = *this;
  res.shape_ = {size()};
  return res;
}

// Picks entry i of axis 0 (a negative i counts from the end) as an array of the remaining axes.
// stride is the element count of one entry: shape (4,3,2) gives 6, so row(-1) takes flat elements
// 18 to 23 with shape (3,2).
template <class T>
NdArray<T> NdArray<T>::row(std::int64_t i) const {
  if (ndim() == 0) index_error("too many indices for array: array is 0-dimensional, but 1 were indexed");
  const auto n = static_cast<std::int64_t>(shape_[0]);
  if (i < -n || i >= n) index_error(fmt::format("index {} is out of bounds for axis 0 with size {}", i, n));
  if (i < 0) i += n;
  const std::size_t stride = n == 0 ? 0 : size() / shape_[0];
  NdArray res;
  res.shape_.assign(shape_.begin() + 1, shape_.end());
  res.data_ = detail::ArrayStorage<T>(data_.data() + static_cast<std::size_t>(i) * stride, stride);
  return res;
}

// Takes rows [begin, end) of axis 0, clamped instead of checked: shape (5,2) with slice0(3, 10)
// gives rows 3 and 4 with shape (2,2); a begin past end gives zero rows.
template <class T>
NdArray<T> NdArray<T>::slice0(std::size_t begin, std::size_t end) const {
  if (ndim() == 0) index_error("too many indices for array: array is 0-dimensional, but 1 were indexed");
  end = std::min(end, shape_[0]);
  begin = std::min(begin, end);
  const std::size_t stride = shape_[0] == 0 ? 0 : size() / shape_[0];
  NdArray res;
  res.shape_ = shape_;
  res.shape_[0] = end - begin;
  res.data_ = detail::ArrayStorage<T>(data_.data() + begin * stride, (end - begin) * stride);
  return res;
}

// Gathers whole entries of axis 0 in the order of `indices`; repeats are allowed and negatives
// count from the end. The result's first axis has indices.size() entries, whatever shape `indices`
// has. An out-of-range index throws IndexError when the loop reaches it.
template <class T>
NdArray<T> NdArray<T>::take(const NdArray<std::int64_t>& indices) const {
  if (ndim() == 0) index_error("too many indices for array: array is 0-dimensional, but 1 were indexed");
  const auto n = static_cast<std::int64_t>(shape_[0]);
  const std::size_t stride = n == 0 ? 0 : size() / shape_[0];
  NdArray res;
  res.shape_ = shape_;
  res.shape_[0] = indices.size();
  res.data_ = detail::ArrayStorage<T>(indices.size() * stride, uninitialized);
  T* out = res.data_.data();
  for (std::int64_t i : indices) {
    if (i < -n || i >= n) index_error(fmt::format("index {} is out of bounds for axis 0 with size {}", i, n));
    if (i < 0) i += n;
    const T* first = data_.data() + static_cast<std::size_t>(i) * stride;
    out = std::copy(first, first + stride, out);
  }
  return res;
}

// Keeps, in order, the entries of axis 0 whose flag is nonzero; flags must be 1-d and as long as
// axis 0, else IndexError. The flags are counted first so the output is sized once, and a stride
// of 1 copies single elements instead of ranges.
template <class T>
NdArray<T> NdArray<T>::mask(const NdArray<std::uint8_t>& flags) const {
  if (ndim() == 0 || flags.ndim() != 1 || flags.size() != shape_[0]) {
    index_error(fmt::format(
        "boolean index did not match indexed array along dimension 0; dimension is {} but corresponding boolean "
        "dimension is {}",
        ndim() == 0 ? 0 : shape_[0], flags.ndim() == 0 ? 1 : flags.shape()[0]));
  }
  const std::size_t stride = shape_[0] == 0 ? 0 : size() / shape_[0];
  NdArray res;
  res.shape_ = shape_;
  const std::uint8_t* f = flags.data();
  std::size_t kept = 0;
  for (std::size_t i = 0; i < shape_[0]; ++i) kept += f[i] != 0 ? 1 : 0;
  res.data_ = detail::ArrayStorage<T>(kept * stride, uninitialized);
  T* out = res.data_.data();
  if (stride == 1) {
    const T* in = data_.data();
    for (std::size_t i = 0; i < shape_[0]; ++i) {
      if (f[i] != 0) *out++ = in[i];
    }
  } else {
    for (std::size_t i = 0; i < shape_[0]; ++i) {
      if (f[i] == 0) continue;
      const T* first = data_.data() + i * stride;
      out = std::copy(first, first + stride, out);
    }
  }
  res.shape_[0] = kept;
  return res;
}

// Converts element by element through convert, so a NaN or out-of-range value throws ValueError
// part way through.
template <class T>
template <class U>
NdArray<U> NdArray<T>::astype() const {
  NdArray<U> out(shape_, uninitialized);
  for (std::size_t i = 0; i < data_.size(); ++i) out.data_[i] = convert<U>(data_[i]);
  return out;
}

// Reverses all axes by walking the output with for_each_broadcast, using the input strides in
// reverse order. For shape (2,3) the output is (3,2) with strides (1,3), so output (r, c) reads
// input offset r + 3c, which is input (c, r). Arrays with fewer than two axes come back unchanged.
template <class T>
NdArray<T> NdArray<T>::transpose() const {
  const std::size_t nd = ndim();
  if (nd < 2) return *this;
  Shape out_shape(shape_.rbegin(), shape_.rend());
  const std::vector<std::size_t> in_strides = contiguous_strides(shape_);
  std::vector<std::size_t> strides(in_strides.rbegin(), in_strides.rend());
  NdArray res(out_shape, uninitialized);
  std::vector<std::size_t> zero(nd, 0);
  for_each_broadcast(out_shape, strides, zero,
                     [&](std::size_t i, std::size_t, std::size_t k) { res.data_[k] = data_[i]; });
  return res;
}

// Drops every axis of size 1, so shape (1,1) becomes 0-d.
template <class T>
NdArray<T> NdArray<T>::squeeze() const {
  NdArray res = *this;
  res.shape_.clear();
  for (std::size_t d : shape_) {
    if (d != 1) res.shape_.push_back(d);
  }
  return res;
}

// Drops only the named axis, which must have size 1.
template <class T>
NdArray<T> NdArray<T>::squeeze(int axis) const {
  const std::size_t ax = normalize_axis(axis, ndim());
  if (shape_[ax] != 1) value_error("cannot select an axis to squeeze out which has size not equal to one");
  NdArray res = *this;
  res.shape_.erase(res.shape_.begin() + static_cast<std::ptrdiff_t>(ax));
  return res;
}

template <class T>
NdArray<T> NdArray<T>::expand_dims(int axis) const {
  // The axis is normalised against ndim + 1 so the new axis can also go last: shape (3,) with axis
  // -1 becomes (3,1).
  const std::size_t ax = normalize_axis(axis, ndim() + 1);
  NdArray res = *this;
  res.shape_.insert(res.shape_.begin() + static_cast<std::ptrdiff_t>(ax), 1);
  return res;
}

// Materialises the broadcast into a new array. Each axis of this array, right-aligned, must be 1
// or equal the target's, and the target may add leading axes but not drop any: (3,1) into (2,3,4)
// passes, (3,) into (4,) throws ValueError.
template <class T>
NdArray<T> NdArray<T>::broadcast_to(const Shape& shape) const {
  if (shape == shape_) return *this;
  bool ok = shape.size() >= shape_.size();
  for (std::size_t k = 0; ok && k < shape_.size(); ++k) {
    const std::size_t d = shape_[shape_.size() - 1 - k];
    ok = d == 1 || d == shape[shape.size() - 1 - k];
  }
  if (!ok) {
    value_error(
        fmt::format("operands could not be broadcast together with remapped shapes [original->remapped]: "
                    "{} and requested shape {}",
                    shape_to_string(shape_), shape_to_string(shape)));
  }
  NdArray res(shape, uninitialized);
  std::vector<std::size_t> zero(shape.size(), 0);
  for_each_broadcast(shape, broadcast_strides(shape_, shape), zero,
                     [&](std::size_t i, std::size_t, std::size_t k) { res.data_[k] = data_[i]; });
  return res;
}

// ------------------------------------------------------------------ in-place arithmetic

namespace {
// other may broadcast into self, but the result must keep self's shape, so a (3,) array += a (2,3)
// array throws ValueError. The new values are computed into a fresh array and then assigned to
// self.
template <class T, class F>
void assign_broadcast(NdArray<T>& self, const NdArray<T>& other, F f) {
  const Shape shape = broadcast_shapes(self.shape(), other.shape());
  if (shape != self.shape()) {
    value_error(fmt::format("non-broadcastable output operand with shape {} doesn't match the broadcast shape {}",
                            shape_to_string(self.shape()), shape_to_string(shape)));
  }
  self = broadcast_binary<T>(self, other, f);
}
}  // namespace

template <class T>
NdArray<T>& NdArray<T>::operator+=(const NdArray& other) {
  assign_broadcast(*this, other, [](T a, T b) { return wrap_add(a, b); });
  return *this;
}
template <class T>
NdArray<T>& NdArray<T>::operator-=(const NdArray& other) {
  assign_broadcast(*this, other, [](T a, T b) { return wrap_sub(a, b); });
  return *this;
}
template <class T>
NdArray<T>& NdArray<T>::operator*=(const NdArray& other) {
  assign_broadcast(*this, other, [](T a, T b) { return wrap_mul(a, b); });
  return *this;
}
template <class T>
NdArray<T>& NdArray<T>::operator/=(const NdArray& other) {
  // Integer arrays always throw TypeError here, whatever other holds.
  if constexpr (is_float<T>) {
    assign_broadcast(*this, other, [](T a, T b) { return a / b; });
  } else {
    // True division cannot be stored back into integers.
    (void)other;
    throw _expected_error(TypeError("Cannot cast ufunc 'divide' output from float64 to " + std::string(type_name<T>()) +
                                    " with casting rule 'same_kind'"));
  }
  return *this;
}
template <class T>
NdArray<T>& NdArray<T>::operator+=(T value) {
  // The value becomes a 0-d array, which broadcast_binary handles in its single-element fast path.
  return *this += scalar(value);
}
template <class T>
NdArray<T>& NdArray<T>::operator-=(T value) {
  return *this -= scalar(value);
}
template <class T>
NdArray<T>& NdArray<T>::operator*=(T value) {
  return *this *= scalar(value);
}
template <class T>
NdArray<T>& NdArray<T>::operator/=(T value) {
  return *this /= scalar(value);
}

// ------------------------------------------------------------------ reductions

template <class T>
typename NdArray<T>::acc_type NdArray<T>::sum() const {
  return lane_sum(whole(*this));
}
template <class T>
NdArray<typename NdArray<T>::acc_type> NdArray<T>::sum(int axis, bool keepdims) const {
  // Each axis form applies the same lane function as its whole-array form, once per lane, through
  // reduce_axis.
  return reduce_axis<acc_type>(*this, axis, keepdims, [](const Lane<T>& l) { return lane_sum(l); });
}
template <class T>
double NdArray<T>::mean() const {
  return lane_mean(whole(*this));
}
template <class T>
NdArray<double> NdArray<T>::mean(int axis, bool keepdims) const {
  return reduce_axis<double>(*this, axis, keepdims, [](const Lane<T>& l) { return lane_mean(l); });
}
template <class T>
T NdArray<T>::min() const {
  // An empty array throws ValueError, and a NaN anywhere becomes the result.
  return lane_extreme(whole(*this), false);
}
template <class T>
NdArray<T> NdArray<T>::min(int axis, bool keepdims) const {
  return reduce_axis<T>(*this, axis, keepdims, [](const Lane<T>& l) { return lane_extreme(l, false); });
}
template <class T>
T NdArray<T>::max() const {
  return lane_extreme(whole(*this), true);
}
template <class T>
NdArray<T> NdArray<T>::max(int axis, bool keepdims) const {
  return reduce_axis<T>(*this, axis, keepdims, [](const Lane<T>& l) { return lane_extreme(l, true); });
}
template <class T>
double NdArray<T>::var(int ddof) const {
  return lane_var(whole(*this), ddof);
}
template <class T>
NdArray<double> NdArray<T>::var(int axis, int ddof, bool keepdims) const {
  return reduce_axis<double>(*this, axis, keepdims, [ddof](const Lane<T>& l) { return lane_var(l, ddof); });
}
template <class T>
double NdArray<T>::std(int ddof) const {
  // Takes the square root of var, so the result is NaN wherever var is.
  return std::sqrt(var(ddof));
}
template <class T>
NdArray<double> NdArray<T>::std(int axis, int ddof, bool keepdims) const {
  return reduce_axis<double>(*this, axis, keepdims, [ddof](const Lane<T>& l) { return std::sqrt(lane_var(l, ddof)); });
}
template <class T>
bool NdArray<T>::any() const {
  return lane_any(whole(*this));
}
template <class T>
NdArray<std::uint8_t> NdArray<T>::any(int axis, bool keepdims) const {
  return reduce_axis<std::uint8_t>(*this, axis, keepdims,
                                   [](const Lane<T>& l) { return static_cast<std::uint8_t>(lane_any(l)); });
}
template <class T>
bool NdArray<T>::all() const {
  return lane_all(whole(*this));
}
template <class T>
NdArray<std::uint8_t> NdArray<T>::all(int axis, bool keepdims) const {
  return reduce_axis<std::uint8_t>(*this, axis, keepdims,
                                   [](const Lane<T>& l) { return static_cast<std::uint8_t>(lane_all(l)); });
}
template <class T>
typename NdArray<T>::acc_type NdArray<T>::nansum() const {
  return lane_nansum(whole(*this));
}
template <class T>
NdArray<typename NdArray<T>::acc_type> NdArray<T>::nansum(int axis, bool keepdims) const {
  return reduce_axis<acc_type>(*this, axis, keepdims, [](const Lane<T>& l) { return lane_nansum(l); });
}
template <class T>
double NdArray<T>::nanmean() const {
  return lane_nanmean(whole(*this));
}
template <class T>
NdArray<double> NdArray<T>::nanmean(int axis, bool keepdims) const {
  return reduce_axis<double>(*this, axis, keepdims, [](const Lane<T>& l) { return lane_nanmean(l); });
}
template <class T>
std::int64_t NdArray<T>::count_nonzero() const {
  return lane_count_nonzero(whole(*this));
}
template <class T>
NdArray<std::int64_t> NdArray<T>::count_nonzero(int axis, bool keepdims) const {
  return reduce_axis<std::int64_t>(*this, axis, keepdims, [](const Lane<T>& l) { return lane_count_nonzero(l); });
}
template <class T>
std::size_t NdArray<T>::argmin() const {
  // Returns a flat index into the row-major data, whatever the shape.
  return lane_arg_extreme(whole(*this), false);
}
template <class T>
NdArray<std::int64_t> NdArray<T>::argmin(int axis, bool keepdims) const {
  return reduce_axis<std::int64_t>(
      *this, axis, keepdims, [](const Lane<T>& l) { return static_cast<std::int64_t>(lane_arg_extreme(l, false)); });
}
template <class T>
std::size_t NdArray<T>::argmax() const {
  return lane_arg_extreme(whole(*this), true);
}
template <class T>
NdArray<std::int64_t> NdArray<T>::argmax(int axis, bool keepdims) const {
  return reduce_axis<std::int64_t>(
      *this, axis, keepdims, [](const Lane<T>& l) { return static_cast<std::int64_t>(lane_arg_extreme(l, true)); });
}

// ------------------------------------------------------------------ order

namespace {
// Calls f(offset, length, stride) for every lane along `axis`.
template <class F>
void for_each_lane(const Shape& shape, int axis, F f) {
  // A 0-d shape is treated as one lane of one element, without checking the axis. Otherwise the
  // axis is normalised and lane (i, j) starts at i*len*inner + j with stride inner.
  if (shape.empty()) {
    f(std::size_t{0}, std::size_t{1}, std::size_t{1});
    return;
  }
  const std::size_t ax = normalize_axis(axis, shape.size());
  const AxisSplit s = split_at(shape, ax);
  for (std::size_t i = 0; i < s.outer; ++i) {
    for (std::size_t j = 0; j < s.inner; ++j) f(i * s.len * s.inner + j, s.len, s.inner);
  }
}
}  // namespace

// Copies each lane into buf, sorts it with NaN last and writes it back to the same strided places,
// so the other axes keep their order. buf is reused across lanes.
template <class T>
NdArray<T> NdArray<T>::sort(int axis) const {
  NdArray res = *this;
  std::vector<T> buf;
  for_each_lane(shape_, axis, [&](std::size_t off, std::size_t n, std::size_t stride) {
    buf.resize(n);
    for (std::size_t k = 0; k < n; ++k) buf[k] = data_[off + k * stride];
    std::sort(buf.begin(), buf.end(), [](T a, T b) { return less_nan_last(a, b); });
    for (std::size_t k = 0; k < n; ++k) res.data_[off + k * stride] = buf[k];
  });
  return res;
}

// The stable sort keeps equal values in their original order, so the indices of ties ascend. Each
// index counts positions within its lane, not flat positions.
template <class T>
NdArray<std::int64_t> NdArray<T>::argsort(int axis) const {
  NdArray<std::int64_t> res(shape_, uninitialized);
  std::vector<std::int64_t> idx;
  for_each_lane(shape_, axis, [&](std::size_t off, std::size_t n, std::size_t stride) {
    idx.resize(n);
    std::iota(idx.begin(), idx.end(), 0);
    std::stable_sort(idx.begin(), idx.end(), [&](std::int64_t a, std::int64_t b) {
      return less_nan_last(data_[off + static_cast<std::size_t>(a) * stride],
                           data_[off + static_cast<std::size_t>(b) * stride]);
    });
    for (std::size_t k = 0; k < n; ++k) res.flat(off + k * stride) = idx[k];
  });
  return res;
}

// Works on the flattened array. A stable argsort with NaN last lets one pass group equal
// neighbours, folding every NaN into one entry; inverse maps each original flat position to its
// value's index. Example [3,1,3]: order [1,0,2], values [1,3], counts [1,2], inverse [1,0,1].
template <class T>
UniqueResult<T> NdArray<T>::unique() const {
  const std::size_t n = size();
  std::vector<std::int64_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::int64_t a, std::int64_t b) {
    return less_nan_last(data_[static_cast<std::size_t>(a)], data_[static_cast<std::size_t>(b)]);
  });
  std::vector<T> values;
  std::vector<std::int64_t> counts;
  std::vector<std::int64_t> inverse(n);
  for (std::size_t k = 0; k < n; ++k) {
    const T v = data_[static_cast<std::size_t>(order[k])];
    const bool same = !values.empty() && (values.back() == v || (is_nan(values.back()) && is_nan(v)));
    if (!same) {
      values.push_back(v);
      counts.push_back(0);
    }
    ++counts.back();
    inverse[static_cast<std::size_t>(order[k])] = static_cast<std::int64_t>(values.size() - 1);
  }
  return UniqueResult<T>{NdArray(std::move(values)), NdArray<std::int64_t>(std::move(counts)),
                         NdArray<std::int64_t>(std::move(inverse))};
}

// ------------------------------------------------------------------ element-wise helpers

template <class T>
NdArray<typename NdArray<T>::acc_type> NdArray<T>::cumsum() const {
  // Flattens the array: each output element is the running total over all elements in row-major
  // order, kept in acc_type with wrapping addition.
  NdArray<acc_type> res(Shape{size()}, uninitialized);
  acc_type s{0};
  for (std::size_t i = 0; i < size(); ++i) {
    s = wrap_add<acc_type>(s, static_cast<acc_type>(data_[i]));
    res.flat(i) = s;
  }
  return res;
}

template <class T>
NdArray<typename NdArray<T>::acc_type> NdArray<T>::cumsum(int axis) const {
  NdArray<acc_type> res(shape_, uninitialized);
  // A 0-d array accepts no axis: normalize_axis with ndim 0 throws for every value, which
  // for_each_lane alone would not do.
  if (ndim() == 0) normalize_axis(axis, 0);
  for_each_lane(shape_, axis, [&](std::size_t off, std::size_t n, std::size_t stride) {
    // Each lane restarts its total at 0, and the result keeps the array's shape.
    acc_type s{0};
    for (std::size_t k = 0; k < n; ++k) {
      s = wrap_add<acc_type>(s, static_cast<acc_type>(data_[off + k * stride]));
      res.flat(off + k * stride) = s;
    }
  });
  return res;
}

template <class T>
NdArray<T> NdArray<T>::clip(T lo, T hi) const {
  return map([lo, hi](T v) {
    // NaN passes through unchanged; values below lo become lo, and other values above hi become
    // hi.
    if (is_nan(v)) return v;
    return v < lo ? lo : (v > hi ? hi : v);
  });
}

template <class T>
NdArray<std::uint8_t> NdArray<T>::isnan() const {
  return map([](T v) { return static_cast<std::uint8_t>(is_nan(v)); });
}

// ------------------------------------------------------------------ operators

template <class T>
NdArray<T> operator+(const NdArray<T>& a, const NdArray<T>& b) {
  // Integer results wrap as in wrap_add, and the shapes combine by broadcasting.
  return broadcast_binary<T>(a, b, [](T x, T y) { return wrap_add(x, y); });
}
template <class T>
NdArray<T> operator-(const NdArray<T>& a, const NdArray<T>& b) {
  return broadcast_binary<T>(a, b, [](T x, T y) { return wrap_sub(x, y); });
}
template <class T>
NdArray<T> operator*(const NdArray<T>& a, const NdArray<T>& b) {
  return broadcast_binary<T>(a, b, [](T x, T y) { return wrap_mul(x, y); });
}
template <class T>
NdArray<quotient_t<T>> operator/(const NdArray<T>& a, const NdArray<T>& b) {
  using Q = quotient_t<T>;
  // Both operands are converted to quotient_t<T> first, so the result type follows that trait
  // rather than T.
  return broadcast_binary<Q>(a, b, [](T x, T y) { return static_cast<Q>(x) / static_cast<Q>(y); });
}
template <class T>
NdArray<T> operator-(const NdArray<T>& a) {
  // Computes 0 - x with wrapping: for uint8, 1 becomes 255, and the int64 minimum stays the
  // minimum.
  return a.map([](T x) { return wrap_sub(T{0}, x); });
}

// Each comparison gives 0 or 1 per element, with broadcasting; NaN compares false under every
// operator except !=.
#define KALVOR_NDARRAY_COMPARE(op)                                                                           \
  template <class T>                                                                                         \
  NdArray<std::uint8_t> operator op(const NdArray<T>& a, const NdArray<T>& b) {                              \
    return broadcast_binary<std::uint8_t>(a, b, [](T x, T y) { return static_cast<std::uint8_t>(x op y); }); \
  }
KALVOR_NDARRAY_COMPARE(==)
KALVOR_NDARRAY_COMPARE(!=)
KALVOR_NDARRAY_COMPARE(<)
KALVOR_NDARRAY_COMPARE(<=)
KALVOR_NDARRAY_COMPARE(>)
KALVOR_NDARRAY_COMPARE(>=)
#undef KALVOR_NDARRAY_COMPARE

NdArray<std::uint8_t> logical_and(const NdArray<std::uint8_t>& a, const NdArray<std::uint8_t>& b) {
  // Any nonzero byte counts as true, and the results are 0 or 1.
  return broadcast_binary<std::uint8_t>(
      a, b, [](std::uint8_t x, std::uint8_t y) { return static_cast<std::uint8_t>(x != 0 && y != 0); });
}
NdArray<std::uint8_t> logical_or(const NdArray<std::uint8_t>& a, const NdArray<std::uint8_t>& b) {
  return broadcast_binary<std::uint8_t>(
      a, b, [](std::uint8_t x, std::uint8_t y) { return static_cast<std::uint8_t>(x != 0 || y != 0); });
}
NdArray<std::uint8_t> logical_not(const NdArray<std::uint8_t>& a) {
  return a.map([](std::uint8_t x) { return static_cast<std::uint8_t>(x == 0); });
}

template <class T>
bool array_equal(const NdArray<T>& a, const NdArray<T>& b, bool equal_nan) {
  // The shapes must match exactly, with no broadcasting; NaN equals NaN only when equal_nan is
  // set.
  if (a.shape() != b.shape()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const T x = a.flat(i);
    const T y = b.flat(i);
    if (x == y) continue;
    if (equal_nan && is_nan(x) && is_nan(y)) continue;
    return false;
  }
  return true;
}

// The test is |x - y| <= atol + rtol*|y|, so the relative tolerance scales with b alone and the
// argument order matters. Equal values pass before the test. Example: x 1.0, y 1.05, rtol 0.1,
// atol 0 gives 0.05 <= 0.105, which passes.
bool allclose(const NdArray<double>& a, const NdArray<double>& b, double rtol, double atol, bool equal_nan) {
  if (a.shape() != b.shape()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const double x = a.flat(i);
    const double y = b.flat(i);
    if (x == y) continue;
    if (is_nan(x) || is_nan(y)) {
      if (equal_nan && is_nan(x) && is_nan(y)) continue;
      return false;
    }
    if (!(std::fabs(x - y) <= atol + rtol * std::fabs(y))) return false;
  }
  return true;
}

template <class T>
NdArray<T> where(const NdArray<std::uint8_t>& condition, const NdArray<T>& a, const NdArray<T>& b) {
  // All three operands are broadcast to one shape and materialised in it, so the selection is a
  // flat loop.
  const Shape shape = broadcast_shapes(broadcast_shapes(condition.shape(), a.shape()), b.shape());
  const NdArray<std::uint8_t> c = condition.broadcast_to(shape);
  const NdArray<T> x = a.broadcast_to(shape);
  const NdArray<T> y = b.broadcast_to(shape);
  NdArray<T> out(shape, uninitialized);
  for (std::size_t i = 0; i < out.size(); ++i) out.flat(i) = c.flat(i) != 0 ? x.flat(i) : y.flat(i);
  return out;
}

// All arrays need the same ndim, and every dimension other than the axis must match; an empty list
// or 0-d arrays throw. For each outer index, the arrays' chunks of shape[ax]*inner elements are
// copied one after another. Example: (2,3) and (2,1) on axis 1 give outer 2, inner 1, so each row
// copies 3 elements and then 1.
template <class T>
NdArray<T> concatenate(const std::vector<NdArray<T>>& arrays, int axis) {
  if (arrays.empty()) value_error("need at least one array to concatenate");
  const Shape& first = arrays[0].shape();
  if (first.empty()) value_error("zero-dimensional arrays cannot be concatenated");
  const std::size_t ax = normalize_axis(axis, first.size());
  Shape out_shape = first;
  out_shape[ax] = 0;
  for (std::size_t k = 0; k < arrays.size(); ++k) {
    const Shape& s = arrays[k].shape();
    if (s.size() != first.size()) {
      value_error(
          fmt::format("all the input arrays must have same number of dimensions, but the array at index 0 "
                      "has {} dimension(s) and the array at index {} has {} dimension(s)",
                      first.size(), k, s.size()));
    }
    for (std::size_t d = 0; d < s.size(); ++d) {
      if (d != ax && s[d] != first[d]) {
        value_error(
            fmt::format("all the input array dimensions except for the concatenation axis must match "
                        "exactly, but along dimension {}, the array at index 0 has size {} and the array "
                        "at index {} has size {}",
                        d, first[d], k, s[d]));
      }
    }
    out_shape[ax] += s[ax];
  }
  NdArray<T> out(out_shape, uninitialized);
  T* o = out.data();
  const AxisSplit s = split_at(out_shape, ax);
  for (std::size_t i = 0; i < s.outer; ++i) {
    for (const NdArray<T>& a : arrays) {
      const std::size_t chunk = a.shape()[ax] * s.inner;
      o = std::copy(a.data() + i * chunk, a.data() + (i + 1) * chunk, o);
    }
  }
  return out;
}

// ------------------------------------------------------------------ numeric helpers

NdArray<double> linspace(double start, double stop, std::size_t num, bool endpoint) {
  // div is the number of steps: num - 1 with the endpoint, num without it. Example linspace(0, 1,
  // 5): div 4, step 0.25, values 0, 0.25, 0.5, 0.75, 1. With div 0 (num 1 with the endpoint, or
  // num 0), the else branch gives start alone or nothing.
  const std::size_t div = endpoint ? (num == 0 ? 0 : num - 1) : num;
  const double delta = stop - start;
  NdArray<double> y(Shape{num});
  if (div > 0) {
    const double step = delta / static_cast<double>(div);
    for (std::size_t i = 0; i < num; ++i) {
      const double fi = static_cast<double>(i);
      // numpy divides first when the step underflows to zero (denormal ranges)
      y.flat(i) = (step == 0 ? (fi / static_cast<double>(div)) * delta : fi * step) + start;
    }
  } else {
    for (std::size_t i = 0; i < num; ++i) y.flat(i) = static_cast<double>(i) * delta + start;
  }
  // The last value is set to stop exactly, so rounding in i*step cannot miss it.
  if (endpoint && num > 1) y.flat(num - 1) = stop;
  return y;
}

namespace {

void check_quantile_levels(const std::vector<double>& qs) {
  for (double q : qs) {
    // The negated test also rejects a NaN level.
    if (!(q >= 0.0 && q <= 1.0)) value_error("Quantiles must be in the range [0, 1]");
  }
}

// Linear quantile of sorted values (NaN-free) as numpy's _lerp computes it.
double sorted_quantile(const std::vector<double>& x, double q) {
  const std::size_t n = x.size();
  // h = (n-1)*q is the position among the sorted values. n 5 and q 0.3 give h 1.2, so lo 1, hi 2,
  // t 0.2 and the result x[1] + 0.2*(x[2] - x[1]). q 1 puts lo and hi both on the last value.
  const double h = static_cast<double>(n - 1) * q;
  std::size_t lo = 0;
  std::size_t hi = 0;
  if (h >= static_cast<double>(n - 1)) {
    lo = hi = n - 1;
  } else {
    lo = static_cast<std::size_t>(std::floor(h));
    hi = lo + 1;
  }
  const double t = h - std::floor(h);
  const double a = x[lo];
  const double b = x[hi];
  const double diff = b - a;
  // From t 0.5 on, the value is measured back from b, so levels near an upper neighbour land on it
  // without drift.
  return t >= 0.5 ? b - diff * (1.0 - t) : a + diff * t;
}

// Sorts the lane into `buf`; returns false when it holds a NaN.
bool sorted_lane(const double* p, std::size_t n, std::size_t stride, std::vector<double>& buf) {
  // An empty lane throws ValueError; the callers turn a false return into NaN results.
  if (n == 0) value_error("cannot compute a quantile of an empty array");
  buf.resize(n);
  bool has_nan = false;
  for (std::size_t k = 0; k < n; ++k) {
    buf[k] = p[k * stride];
    has_nan = has_nan || buf[k] != buf[k];
  }
  if (has_nan) return false;
  std::sort(buf.begin(), buf.end());
  return true;
}

}  // namespace

// Passes one level through the vector form and reads the result back as a scalar.
double quantile(const NdArray<double>& a, double q) { return quantile(a, std::vector<double>{q}).flat(0); }

NdArray<double> quantile(const NdArray<double>& a, const std::vector<double>& qs) {
  check_quantile_levels(qs);
  std::vector<double> buf;
  NdArray<double> out(Shape{qs.size()});
  // The whole array is one lane, so a NaN anywhere makes every requested quantile NaN.
  const bool ok = sorted_lane(a.data(), a.size(), 1, buf);
  for (std::size_t k = 0; k < qs.size(); ++k) {
    out.flat(k) = ok ? sorted_quantile(buf, qs[k]) : std::numeric_limits<double>::quiet_NaN();
  }
  return out;
}

NdArray<double> quantile(const NdArray<double>& a, double q, int axis, bool keepdims) {
  NdArray<double> r = quantile(a, std::vector<double>{q}, axis, keepdims);
  // Drops the leading axis of length 1 that the single level produces.
  return r.reshape(Shape(r.shape().begin() + 1, r.shape().end()));
}

// The output is qs.size() × the reduced shape: level k of lane (i, j) goes to flat position k*m +
// i*inner + j, with m = outer*inner. Example: shape (2,3,4) on axis 1 gives m 8 and an output
// shape of (qs.size(), 2, 4).
NdArray<double> quantile(const NdArray<double>& a, const std::vector<double>& qs, int axis, bool keepdims) {
  check_quantile_levels(qs);
  const std::size_t ax = normalize_axis(axis, a.ndim());
  const AxisSplit s = split_at(a.shape(), ax);
  Shape rest = reduced_shape(a.shape(), ax, keepdims);
  const std::size_t m = s.outer * s.inner;
  Shape out_shape{qs.size()};
  out_shape.insert(out_shape.end(), rest.begin(), rest.end());
  NdArray<double> out(out_shape);
  std::vector<double> buf;
  for (std::size_t i = 0; i < s.outer; ++i) {
    for (std::size_t j = 0; j < s.inner; ++j) {
      const bool ok = sorted_lane(a.data() + i * s.len * s.inner + j, s.len, s.inner, buf);
      for (std::size_t k = 0; k < qs.size(); ++k) {
        out.flat(k * m + i * s.inner + j) = ok ? sorted_quantile(buf, qs[k]) : std::numeric_limits<double>::quiet_NaN();
      }
    }
  }
  return out;
}

// Counts values into the m-1 bins between the edges. The edges must not decrease, and a NaN edge
// fails as well; fewer than two edges give no bins. Example edges [0,1,2]: 0.5 goes to bin 0, 1
// and 2 go to bin 1, and 2.5 goes nowhere.
NdArray<std::int64_t> histogram(const NdArray<double>& values, const NdArray<double>& edges) {
  const std::size_t m = edges.size();
  const double* e = edges.data();
  for (std::size_t i = 1; i < m; ++i) {
    if (!(e[i - 1] <= e[i])) value_error("`bins` must increase monotonically, when an array");
  }
  NdArray<std::int64_t> counts(Shape{m == 0 ? 0 : m - 1}, 0);
  if (m < 2) return counts;
  const std::size_t last = m - 1;
  const double lo = e[0];
  const double hi = e[last];
  std::int64_t* c = counts.data();
  for (double v : values) {
    if (!(v >= lo && v <= hi)) continue;  // also drops NaN
    // the last bin i with e_i <= v among e_0..e_{m-2}: half-open bins, last one closed
    const std::size_t bin = static_cast<std::size_t>(std::upper_bound(e, e + last, v) - e) - 1;
    ++c[bin];
  }
  return counts;
}

// sorted must already be ordered by nan_last_less. The left side gives the first position where v
// fits, the right side the position after its equals: sorted [1,2,2,3] with v 2 gives 1 or 3. The
// result has the shape of values.
NdArray<std::int64_t> searchsorted(const NdArray<double>& sorted, const NdArray<double>& values, Side side) {
  const double* b = sorted.data();
  const double* end = b + sorted.size();
  return values.map([&](double v) {
    const double* p =
        side == Side::left ? std::lower_bound(b, end, v, nan_last_less) : std::upper_bound(b, end, v, nan_last_less);
    return static_cast<std::int64_t>(p - b);
  });
}

// Bins that never decrease are searched as they are; other non-increasing bins are reversed and
// the position is mirrored as n - p. Equal bins count as increasing. right = true uses the left
// search, so x on an edge gets that edge's index. Example: bins [3,2,1], x 2.5, right false:
// reversed [1,2,3], right search 2, result 3 - 2 = 1.
NdArray<std::int64_t> digitize(const NdArray<double>& x, const NdArray<double>& bins, bool right) {
  const std::size_t n = bins.size();
  bool increasing = true;
  bool decreasing = true;
  for (std::size_t i = 1; i < n; ++i) {
    increasing = increasing && !nan_last_less(bins.flat(i), bins.flat(i - 1));
    decreasing = decreasing && !nan_last_less(bins.flat(i - 1), bins.flat(i));
  }
  if (!increasing && !decreasing) value_error("bins must be monotonically increasing or decreasing");
  const Side side = right ? Side::left : Side::right;
  if (increasing) return searchsorted(bins, x, side);
  std::vector<double> reversed(bins.begin(), bins.end());
  std::reverse(reversed.begin(), reversed.end());
  const NdArray<std::int64_t> pos = searchsorted(NdArray<double>(std::move(reversed)), x, side);
  return pos.map([n](std::int64_t p) { return static_cast<std::int64_t>(n) - p; });
}

// ------------------------------------------------------------------ instantiations

template class NdArray<double>;
// The member definitions exist only in this file, so these three element types are the ones other
// files can use.
template class NdArray<std::int64_t>;
template class NdArray<std::uint8_t>;

// Instantiates every conversion among the three element types.
#define KALVOR_NDARRAY_ASTYPE(T)                                           \
  template NdArray<double> NdArray<T>::astype<double>() const;             \
  template NdArray<std::int64_t> NdArray<T>::astype<std::int64_t>() const; \
  template NdArray<std::uint8_t> NdArray<T>::astype<std::uint8_t>() const;
// Instantiates the free templates for one element type; the result type of true division follows
// quotient_t.
#define KALVOR_NDARRAY_FREE(T)                                                                   \
  template NdArray<T> operator+(const NdArray<T>&, const NdArray<T>&);                           \
  template NdArray<T> operator-(const NdArray<T>&, const NdArray<T>&);                           \
  template NdArray<T> operator*(const NdArray<T>&, const NdArray<T>&);                           \
  template NdArray<quotient_t<T>> operator/(const NdArray<T>&, const NdArray<T>&);               \
  template NdArray<T> operator-(const NdArray<T>&);                                              \
  template NdArray<std::uint8_t> operator==(const NdArray<T>&, const NdArray<T>&);               \
  template NdArray<std::uint8_t> operator!=(const NdArray<T>&, const NdArray<T>&);               \
  template NdArray<std::uint8_t> operator<(const NdArray<T>&, const NdArray<T>&);                \
  template NdArray<std::uint8_t> operator<=(const NdArray<T>&, const NdArray<T>&);               \
  template NdArray<std::uint8_t> operator>(const NdArray<T>&, const NdArray<T>&);                \
  template NdArray<std::uint8_t> operator>=(const NdArray<T>&, const NdArray<T>&);               \
  template bool array_equal(const NdArray<T>&, const NdArray<T>&, bool);                         \
  template NdArray<T> where(const NdArray<std::uint8_t>&, const NdArray<T>&, const NdArray<T>&); \
  template NdArray<T> concatenate(const std::vector<NdArray<T>>&, int);

KALVOR_NDARRAY_ASTYPE(double)
KALVOR_NDARRAY_ASTYPE(std::int64_t)
KALVOR_NDARRAY_ASTYPE(std::uint8_t)
KALVOR_NDARRAY_FREE(double)
KALVOR_NDARRAY_FREE(std::int64_t)
KALVOR_NDARRAY_FREE(std::uint8_t)

}  // namespace kalvorcore
