#pragma once

// NdArray<T>: the one numeric array type that crosses module boundaries.
//
// Dynamic rank (0 upwards), contiguous row-major storage, value semantics (copies are deep).
// Element types: double, std::int64_t and std::uint8_t (flags: 0 false, anything else true).
// The operations follow numpy's rules wherever callers rely on them:
//   * broadcasting for element-wise operations (trailing dimensions aligned, size-1 stretched);
//   * sort places NaN last; argsort is stable;
//   * argmin/argmax return the first index on ties, and the first NaN when a NaN is present;
//   * min/max/sum/mean propagate NaN; var/std are population forms with a `ddof` parameter;
//   * linspace, linear quantile (h = (n-1)q) and the histogram edge rule as numpy computes them.
// Errors use the library's kinds (ValueError, IndexError) with numpy's wording, marked expected.
//
// Axis parameters accept negative values (counted from the end). An axis out of range raises
// ValueError "axis 2 is out of bounds for array of dimension 2".

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "kalvorcore/export.hpp"
#include "kalvorcore/platform/memory/temporaries.hpp"

namespace kalvorcore {

using Shape = std::vector<std::size_t>;

// The shape as numpy prints it in messages: "(2,3)", "(4,)", "()".
KALVOR_API std::string shape_to_string(const Shape& shape);
// Product of the dimensions (1 for rank 0).
KALVOR_API std::size_t shape_size(const Shape& shape);
// numpy's broadcast result of two shapes; ValueError
// "operands could not be broadcast together with shapes (2,3) (4,) " when incompatible.
KALVOR_API Shape broadcast_shapes(const Shape& a, const Shape& b);

template <class T>
class NdArray;

// The type sums and cumulative sums accumulate in: double for double, int64 for integers.
template <class T>
using accumulator_t = std::conditional_t<std::is_floating_point_v<T>, double, std::int64_t>;

template <class T>
struct UniqueResult;

// Tag of the constructors whose elements the caller writes before anything reads them.
struct uninitialized_t {
  explicit uninitialized_t() = default;
};
inline constexpr uninitialized_t uninitialized{};

namespace detail {

// An array's elements. Arrays of 1 MB or more made while a buffer pool is current on the
// thread (an evaluation) take their pages from it, so that a temporary reuses the pages of
// one dropped before instead of a fresh mapping the kernel must fault in and zero. Every
// other array, and a vector moved in, keeps its elements in a std::vector.
template <class T>
class ArrayStorage {
 public:
  ArrayStorage() = default;
  ArrayStorage(std::size_t n, uninitialized_t) { allocate(n); }
  ArrayStorage(std::size_t n, T fill) {
    if (pooled(n)) {
      allocate(n);
      for (std::size_t i = 0; i < n; ++i) ptr_[i] = fill;
    } else {
      vector_.assign(n, fill);
      ptr_ = vector_.data();
      n_ = n;
    }
  }
  explicit ArrayStorage(std::vector<T>&& values) noexcept
      : vector_(std::move(values)), ptr_(vector_.data()), n_(vector_.size()) {}
  ArrayStorage(const T* first, std::size_t n) {
    if (pooled(n)) {
      allocate(n);
      if (n != 0) std::memcpy(ptr_, first, n * sizeof(T));
    } else {
      vector_.assign(first, first + n);
      ptr_ = vector_.data();
      n_ = n;
    }
  }
  ArrayStorage(const ArrayStorage& other) : ArrayStorage(other.ptr_, other.n_) {}
  ArrayStorage(ArrayStorage&& other) noexcept
      : vector_(std::move(other.vector_)),
        pool_block_(std::move(other.pool_block_)),
        ptr_(std::exchange(other.ptr_, nullptr)),
        n_(std::exchange(other.n_, 0)) {}
  ArrayStorage& operator=(const ArrayStorage& other) {
    if (this != &other) ArrayStorage(other).swap(*this);
    return *this;
  }
  ArrayStorage& operator=(ArrayStorage&& other) noexcept {
    ArrayStorage(std::move(other)).swap(*this);
    return *this;
  }
  ~ArrayStorage() = default;

  void swap(ArrayStorage& other) noexcept {
    vector_.swap(other.vector_);
    pool_block_.swap(other.pool_block_);
    std::swap(ptr_, other.ptr_);
    std::swap(n_, other.n_);
  }

  T* data() noexcept { return ptr_; }
  const T* data() const noexcept { return ptr_; }
  std::size_t size() const noexcept { return n_; }
  bool empty() const noexcept { return n_ == 0; }
  T& operator[](std::size_t i) noexcept { return ptr_[i]; }
  const T& operator[](std::size_t i) const noexcept { return ptr_[i]; }
  // Whether the elements live in a pooled block (for tests).
  bool from_pool() const noexcept { return pool_block_.data() != nullptr; }

 private:
  static bool pooled(std::size_t n) noexcept {
    return n >= memory::pooled_min_bytes / sizeof(T) && memory::current_pool() != nullptr;
  }
  // Pooled elements are left as they are; elsewhere they are zeroed (as a vector makes them).
  void allocate(std::size_t n) {
    if (pooled(n)) {
      pool_block_ = memory::TemporaryBuffer(n * sizeof(T));
      ptr_ = static_cast<T*>(pool_block_.data());
    } else {
      vector_.resize(n);
      ptr_ = vector_.data();
    }
    n_ = n;
  }

  std::vector<T> vector_;
  memory::TemporaryBuffer pool_block_;
  T* ptr_ = nullptr;
  std::size_t n_ = 0;
};

}  // namespace detail

// One element of a 1-D initializer list. Converting through it ranks below a nested list, so
// that {{1}, {2}} chooses the 2-D constructor.
template <class T>
struct ListItem {
  ListItem(T v) : value(v) {}  // NOLINT(google-explicit-constructor)
  T value;
};

template <class T>
class KALVOR_API NdArray {
  static_assert(std::is_same_v<T, double> || std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint8_t>,
                "NdArray holds double, std::int64_t or std::uint8_t");

 public:
  using value_type = T;
  using acc_type = accumulator_t<T>;

  // An empty 1-D array, shape (0,).
  NdArray();
  // An array of `shape` with every element `fill`.
  explicit NdArray(Shape shape, T fill = T{});
  // An array of `shape` whose elements the caller writes, every one, before reading any
  // (their values are unspecified until then).
  NdArray(Shape shape, uninitialized_t);
  // A 1-D array holding `values`.
  NdArray(std::vector<T> values);  // NOLINT(google-explicit-constructor): a list is an array
  // `values` (row-major) viewed as `shape`; ValueError when the sizes differ.
  NdArray(std::vector<T> values, Shape shape);
  // A 1-D array from a list: NdArray<double>{1, 2.5}.
  NdArray(std::initializer_list<ListItem<T>> values);
  // A 2-D array from rows: NdArray<double>{{1, 2}, {3, 4}}, {{1}, {2}} is a column (2, 1).
  // ValueError when the rows differ in length.
  NdArray(std::initializer_list<std::initializer_list<T>> rows);

  static NdArray scalar(T value);
  static NdArray zeros(Shape shape) { return NdArray(std::move(shape), T{}); }
  static NdArray full(Shape shape, T value) { return NdArray(std::move(shape), value); }
  // numpy's arange: ceil((stop - start) / step) elements start + i*step; ValueError when step is 0.
  static NdArray arange(T start, T stop, T step = T{1});
  static NdArray arange(T stop) { return arange(T{0}, stop); }

  const Shape& shape() const noexcept { return shape_; }
  std::size_t shape(std::size_t dim) const { return shape_.at(dim); }
  std::size_t ndim() const noexcept { return shape_.size(); }
  std::size_t size() const noexcept { return data_.size(); }
  bool empty() const noexcept { return data_.empty(); }
  T* data() noexcept { return data_.data(); }
  const T* data() const noexcept { return data_.data(); }
  T* begin() noexcept { return data_.data(); }
  T* end() noexcept { return data_.data() + data_.size(); }
  const T* begin() const noexcept { return data_.data(); }
  const T* end() const noexcept { return data_.data() + data_.size(); }
  std::span<const T> values() const noexcept { return {data_.data(), data_.size()}; }
  // The elements as a vector of their own.
  std::vector<T> to_vector() const { return std::vector<T>(begin(), end()); }
  // Whether the elements came from the evaluation's buffer pool.
  bool pooled() const noexcept { return data_.from_pool(); }

  // Unchecked element access by one index per dimension (precondition: in range).
  template <class... I>
  T& operator()(I... index) noexcept {
    return data_[offset_of(index...)];
  }
  template <class... I>
  const T& operator()(I... index) const noexcept {
    return data_[offset_of(index...)];
  }
  // Checked access; negative indices count from the end. IndexError
  // "index 5 is out of bounds for axis 0 with size 3", or when the count of indices differs
  // from ndim.
  T& at(const std::vector<std::int64_t>& index);
  const T& at(const std::vector<std::int64_t>& index) const;
  template <class... I>
  T& at(I... index) {
    return at(std::vector<std::int64_t>{static_cast<std::int64_t>(index)...});
  }
  template <class... I>
  const T& at(I... index) const {
    return at(std::vector<std::int64_t>{static_cast<std::int64_t>(index)...});
  }
  // Element `i` of the row-major storage (unchecked).
  T& flat(std::size_t i) noexcept { return data_[i]; }
  const T& flat(std::size_t i) const noexcept { return data_[i]; }
  // The single element of a size-1 array; ValueError otherwise.
  T item() const;

  // Same elements in a new shape; at most one dimension may be -1 (inferred). ValueError
  // "cannot reshape array of size 6 into shape (4,)" / "can only specify one unknown dimension".
  NdArray reshape(const std::vector<std::int64_t>& shape) const;
  NdArray reshape(const Shape& shape) const;
  NdArray ravel() const;
  // Sub-array at index `i` of axis 0 (rank one less); IndexError when out of range.
  NdArray row(std::int64_t i) const;
  // Rows [begin, end) of axis 0, clamped to the extent like a Python slice (non-negative bounds).
  NdArray slice0(std::size_t begin, std::size_t end) const;
  // Rows picked by index along axis 0 (negative counts from the end); IndexError when out of range.
  NdArray take(const NdArray<std::int64_t>& indices) const;
  // Rows where the 1-D flag array is set (boolean indexing on axis 0); IndexError when its length
  // differs from shape[0].
  NdArray mask(const NdArray<std::uint8_t>& flags) const;
  // Element conversion. Into an integer type, doubles are truncated toward zero; NaN raises
  // ValueError "cannot convert float NaN to integer", values outside the target's range raise
  // ValueError "value 300 is out of range for uint8" (numbers as their shortest text).
  template <class U>
  NdArray<U> astype() const;
  // Axes reversed (the usual 2-D transpose).
  NdArray transpose() const;
  // Without every size-1 dimension / without `axis` (ValueError
  // "cannot select an axis to squeeze out which has size not equal to one").
  NdArray squeeze() const;
  NdArray squeeze(int axis) const;
  // A size-1 dimension inserted at `axis` (in [-ndim-1, ndim]).
  NdArray expand_dims(int axis) const;
  // The array materialised at a shape it broadcasts to; ValueError otherwise.
  NdArray broadcast_to(const Shape& shape) const;

  // f applied to every element, same shape.
  template <class F>
  auto map(F f) const -> NdArray<std::decay_t<std::invoke_result_t<F, T>>> {
    using R = std::decay_t<std::invoke_result_t<F, T>>;
    NdArray<R> out(shape_, uninitialized);
    R* o = out.data();
    for (std::size_t i = 0; i < data_.size(); ++i) o[i] = f(data_[i]);
    return out;
  }

  // In-place element-wise arithmetic; `other` must broadcast to this shape.
  NdArray& operator+=(const NdArray& other);
  NdArray& operator-=(const NdArray& other);
  NdArray& operator*=(const NdArray& other);
  NdArray& operator/=(const NdArray& other);
  NdArray& operator+=(T value);
  NdArray& operator-=(T value);
  NdArray& operator*=(T value);
  NdArray& operator/=(T value);

  // ---- reductions. Totals reduce every element; the axis forms drop `axis` (or keep it with
  // size 1 when `keepdims`). NaN propagates through sum, mean, min, max, var and std.
  acc_type sum() const;
  NdArray<acc_type> sum(int axis, bool keepdims = false) const;
  // NaN for an empty array (numpy warns and returns NaN).
  double mean() const;
  NdArray<double> mean(int axis, bool keepdims = false) const;
  // ValueError "zero-size array to reduction operation minimum which has no identity" when empty.
  T min() const;
  NdArray min(int axis, bool keepdims = false) const;
  T max() const;
  NdArray max(int axis, bool keepdims = false) const;
  // sum((x - mean)^2) / (n - ddof); NaN when n - ddof <= 0.
  double var(int ddof = 0) const;
  NdArray<double> var(int axis, int ddof, bool keepdims = false) const;
  double std(int ddof = 0) const;
  NdArray<double> std(int axis, int ddof, bool keepdims = false) const;
  bool any() const;
  NdArray<std::uint8_t> any(int axis, bool keepdims = false) const;
  bool all() const;
  NdArray<std::uint8_t> all(int axis, bool keepdims = false) const;
  // NaN counted as zero; nanmean is NaN when no element is a number.
  acc_type nansum() const;
  NdArray<acc_type> nansum(int axis, bool keepdims = false) const;
  double nanmean() const;
  NdArray<double> nanmean(int axis, bool keepdims = false) const;
  // NaN counts as nonzero.
  std::int64_t count_nonzero() const;
  NdArray<std::int64_t> count_nonzero(int axis, bool keepdims = false) const;
  // Flat index of the extreme; first on ties; the first NaN if any. ValueError
  // "attempt to get argmin of an empty sequence" when empty.
  std::size_t argmin() const;
  NdArray<std::int64_t> argmin(int axis, bool keepdims = false) const;
  std::size_t argmax() const;
  NdArray<std::int64_t> argmax(int axis, bool keepdims = false) const;

  // ---- order
  // Sorted copy along `axis` (default: the last), NaN last.
  NdArray sort(int axis = -1) const;
  // Stable sorting permutation along `axis` (NaN last).
  NdArray<std::int64_t> argsort(int axis = -1) const;
  // Distinct values of the flattened array with their counts and the inverse mapping.
  UniqueResult<T> unique() const;

  // ---- element-wise helpers
  // Running sum over the flattened array / along `axis`.
  NdArray<acc_type> cumsum() const;
  NdArray<acc_type> cumsum(int axis) const;
  // Limited to [lo, hi]; NaN stays NaN.
  NdArray clip(T lo, T hi) const;
  NdArray<std::uint8_t> isnan() const;

 private:
  template <class U>
  friend class NdArray;

  template <class... I>
  std::size_t offset_of(I... index) const noexcept {
    std::size_t offset = 0;
    std::size_t dim = 0;
    ((offset = offset * shape_[dim++] + static_cast<std::size_t>(index)), ...);
    return offset;
  }

  Shape shape_;
  detail::ArrayStorage<T> data_;
};

template <class T>
struct UniqueResult {
  NdArray<T> values;              // sorted distinct values (all NaNs collapse into one, last)
  NdArray<std::int64_t> counts;   // occurrences of each value
  NdArray<std::int64_t> inverse;  // for each input element (flattened), its index in `values`
};

// ---- element-wise arithmetic with numpy broadcasting. Division of integer arrays is true
// division (double), as in numpy.
template <class T>
using quotient_t = std::conditional_t<std::is_floating_point_v<T>, T, double>;

template <class T>
KALVOR_API NdArray<T> operator+(const NdArray<T>& a, const NdArray<T>& b);
template <class T>
KALVOR_API NdArray<T> operator-(const NdArray<T>& a, const NdArray<T>& b);
template <class T>
KALVOR_API NdArray<T> operator*(const NdArray<T>& a, const NdArray<T>& b);
template <class T>
KALVOR_API NdArray<quotient_t<T>> operator/(const NdArray<T>& a, const NdArray<T>& b);
template <class T>
KALVOR_API NdArray<T> operator-(const NdArray<T>& a);

#define KALVOR_NDARRAY_SCALAR_OP(op, R)                                    \
  template <class T>                                                       \
  NdArray<R> operator op(const NdArray<T>& a, std::type_identity_t<T> b) { \
    return a op NdArray<T>::scalar(b);                                     \
  }                                                                        \
  template <class T>                                                       \
  NdArray<R> operator op(std::type_identity_t<T> a, const NdArray<T>& b) { \
    return NdArray<T>::scalar(a) op b;                                     \
  }
KALVOR_NDARRAY_SCALAR_OP(+, T)
KALVOR_NDARRAY_SCALAR_OP(-, T)
KALVOR_NDARRAY_SCALAR_OP(*, T)
KALVOR_NDARRAY_SCALAR_OP(/, quotient_t<T>)

// ---- comparisons (element-wise, broadcasting) giving flags. NaN compares unequal to everything.
template <class T>
KALVOR_API NdArray<std::uint8_t> operator==(const NdArray<T>& a, const NdArray<T>& b);
template <class T>
KALVOR_API NdArray<std::uint8_t> operator!=(const NdArray<T>& a, const NdArray<T>& b);
template <class T>
KALVOR_API NdArray<std::uint8_t> operator<(const NdArray<T>& a, const NdArray<T>& b);
template <class T>
KALVOR_API NdArray<std::uint8_t> operator<=(const NdArray<T>& a, const NdArray<T>& b);
template <class T>
KALVOR_API NdArray<std::uint8_t> operator>(const NdArray<T>& a, const NdArray<T>& b);
template <class T>
KALVOR_API NdArray<std::uint8_t> operator>=(const NdArray<T>& a, const NdArray<T>& b);
KALVOR_NDARRAY_SCALAR_OP(==, std::uint8_t)
KALVOR_NDARRAY_SCALAR_OP(!=, std::uint8_t)
KALVOR_NDARRAY_SCALAR_OP(<, std::uint8_t)
KALVOR_NDARRAY_SCALAR_OP(<=, std::uint8_t)
KALVOR_NDARRAY_SCALAR_OP(>, std::uint8_t)
KALVOR_NDARRAY_SCALAR_OP(>=, std::uint8_t)
#undef KALVOR_NDARRAY_SCALAR_OP

// Element-wise logic on flags (broadcasting); results are 0 or 1.
KALVOR_API NdArray<std::uint8_t> logical_and(const NdArray<std::uint8_t>& a, const NdArray<std::uint8_t>& b);
KALVOR_API NdArray<std::uint8_t> logical_or(const NdArray<std::uint8_t>& a, const NdArray<std::uint8_t>& b);
KALVOR_API NdArray<std::uint8_t> logical_not(const NdArray<std::uint8_t>& a);

// Same shape and equal elements; NaN equals NaN only with `equal_nan`.
template <class T>
KALVOR_API bool array_equal(const NdArray<T>& a, const NdArray<T>& b, bool equal_nan = false);
// Same shape and |a - b| <= atol + rtol*|b| everywhere (NaN equal to NaN when `equal_nan`).
KALVOR_API bool allclose(const NdArray<double>& a, const NdArray<double>& b, double rtol = 1e-05, double atol = 1e-08,
                         bool equal_nan = false);

// `a` where `condition` is set, else `b`; the three broadcast together.
template <class T>
KALVOR_API NdArray<T> where(const NdArray<std::uint8_t>& condition, const NdArray<T>& a, const NdArray<T>& b);

// Arrays joined along `axis`; every other dimension must match (numpy's ValueError messages;
// "need at least one array to concatenate" for none).
template <class T>
KALVOR_API NdArray<T> concatenate(const std::vector<NdArray<T>>& arrays, int axis = 0);

// numpy's linspace: step = (stop - start)/div with div = num - 1 (endpoint) or num;
// y_i = start + i*step, and y_{num-1} = stop exactly when `endpoint` and num > 1.
KALVOR_API NdArray<double> linspace(double start, double stop, std::size_t num, bool endpoint = true);

// Linear quantile (numpy's default method): on the sorted values x_0..x_{n-1}, h = (n-1)q,
// result = lerp(x_floor(h), x_floor(h)+1, h - floor(h)), computed as numpy does
// (a + (b-a)t for t < 0.5, b - (b-a)(1-t) otherwise). NaN when the values hold a NaN.
// ValueError "Quantiles must be in the range [0, 1]"; ValueError
// "cannot compute a quantile of an empty array" when there are no values.
KALVOR_API double quantile(const NdArray<double>& a, double q);
// One result per level, shape (len(qs),).
KALVOR_API NdArray<double> quantile(const NdArray<double>& a, const std::vector<double>& qs);
// Along `axis`: shape = shape without `axis` (kept as 1 with keepdims).
KALVOR_API NdArray<double> quantile(const NdArray<double>& a, double q, int axis, bool keepdims = false);
// Along `axis` for several levels: shape (len(qs),) + reduced shape, as numpy.
KALVOR_API NdArray<double> quantile(const NdArray<double>& a, const std::vector<double>& qs, int axis,
                                    bool keepdims = false);

// Counts of the (flattened) values per bin of the 1-D `edges` (numpy's rule): bin i is
// [e_i, e_{i+1}) except the last, which is closed [e_{m-2}, e_{m-1}]; values outside the edges
// and NaN are not counted; repeated edges give empty half-open bins. ValueError
// "`bins` must increase monotonically, when an array" when edges decrease.
KALVOR_API NdArray<std::int64_t> histogram(const NdArray<double>& values, const NdArray<double>& edges);

enum class Side { left, right };
// For each value, the insertion index into the sorted 1-D `sorted` (NaN ordered last):
// left = first position with sorted[i] >= v, right = first position with sorted[i] > v.
KALVOR_API NdArray<std::int64_t> searchsorted(const NdArray<double>& sorted, const NdArray<double>& values,
                                              Side side = Side::left);
// numpy's digitize: for increasing bins, i with bins[i-1] <= x < bins[i] (right = false) or
// bins[i-1] < x <= bins[i] (right = true); mirrored for decreasing bins. ValueError
// "bins must be monotonically increasing or decreasing".
KALVOR_API NdArray<std::int64_t> digitize(const NdArray<double>& x, const NdArray<double>& bins, bool right = false);

// The comparator sort uses: a strict weak order with every NaN after every number.
inline bool nan_last_less(double a, double b) noexcept {
  if (b != b) return a == a;
  return a < b;
}

extern template class NdArray<double>;
extern template class NdArray<std::int64_t>;
extern template class NdArray<std::uint8_t>;

}  // namespace kalvorcore
