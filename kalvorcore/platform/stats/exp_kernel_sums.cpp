/*
 * Computes, per target q and channel c, Σ_s w_cs·exp(log_weights_s + p_s·q) over sources p in one
 * or two dimensions, returned as out[c·nt + t] times e^{scale[t]} so no exponential overflows.
 * plan_of measures the extents, builds an Axis of boxes and Chebyshev nodes per dimension and
 * prices both ways. exp_kernel_sums either sums term by term in direct_sums or sorts targets by
 * box and, per occupied box, forms node sums G once by matrix product and gives each target its
 * barycentric row times G. exp_kernel_sums_interpolate reports the choice from the same plan.
 */
#include "kalvorcore/platform/stats/exp_kernel_sums.hpp"

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <utility>
#include <vector>

#include "kalvorcore/platform/memory/pooled_vector.hpp"
#include "kalvorcore/platform/stats/vector_math.hpp"

namespace kalvorcore::stats {

namespace {

using RowMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// The largest ±c a term may vary by across a box, per dimension.
constexpr double c_max = 2.0;
// Cap on nodes per axis; nodes_for returns it when the error bound is still above 1e-16 at m = 19,
// as for c = 2, where it is about 9e-16.
constexpr std::size_t max_nodes = 20;
// Sources and targets handled at a time (bounds the scratch matrices).
constexpr std::size_t chunk = 2048;

// Chebyshev nodes (first kind) on [−1, 1] for exp(c·t), |c| ≤ c_max, to 1e-16 of its
// smallest value: 2 (c/2)^m e^{2c} / m! ≤ 1e-16.
std::size_t nodes_for(double c) {
  // A c of zero, negative or NaN means no variation to follow, so one node.
  if (!(c > 0.0)) return 1;
  double bound = 2.0 * std::exp(2.0 * c);
  // After step m, bound equals 2 (c/2)^m e^{2c} / m!. Example: c = 0.5 starts at 2e ≈ 5.44 and
  // first falls below 1e-16 at m = 13 (about 1.3e-17), giving 13 nodes.
  for (std::size_t m = 1; m < max_nodes; ++m) {
    bound *= (c / 2.0) / static_cast<double>(m);
    // At least two nodes once c > 0, since a single node cannot follow any variation.
    if (bound <= 1e-16) return std::max<std::size_t>(m, 2);
  }
  return max_nodes;
}

// Points are held as one pointer per dimension with a shared stride, so coordinate j of point s
// sits at column[j][s·stride].
double coordinate(const ExpSumPoints& points, std::size_t j, std::size_t s) {
  return points.column[j][s * points.stride];
}

// Term by term: for each target, the exponents, their largest as the scale, and the
// sums of their exponentials.
void direct_sums(const ExpSumPoints& sources, std::span<const double> log_weights, std::span<const double> weights,
                 std::size_t channels, const ExpSumPoints& targets, std::size_t dims, std::span<double> out,
                 std::span<double> scale) {
  const std::size_t ns = sources.count, nt = targets.count;
  memory::PooledVector<double> z(ns);
  for (std::size_t t = 0; t < nt; ++t) {
    // With one dimension the second coordinate is set to 0 and not read.
    double q[2] = {coordinate(targets, 0, t), dims > 1 ? coordinate(targets, 1, t) : 0.0};
    double largest = -std::numeric_limits<double>::infinity();
    for (std::size_t s = 0; s < ns; ++s) {
      double e = log_weights[s] + coordinate(sources, 0, s) * q[0];
      if (dims > 1) e += coordinate(sources, 1, s) * q[1];
      z[s] = e;
      largest = std::max(largest, e);
    }
    // Subtracting the largest exponent makes the largest term e^0 = 1, so nothing overflows; the
    // true sum is out · e^{largest}.
    for (std::size_t s = 0; s < ns; ++s) z[s] -= largest;
    vmath::exp(z, z);
    for (std::size_t c = 0; c < channels; ++c) {
      // Weights are channel-major: channel c's weights for all sources start at c·ns.
      const double* w = weights.data() + c * ns;
      double sum = 0.0;
      for (std::size_t s = 0; s < ns; ++s) sum += z[s] * w[s];
      out[c * nt + t] = sum;
    }
    scale[t] = largest;
  }
}

// One dimension's boxes over the targets' range, sharing one set of interpolation nodes; lo is the
// targets' low end and half is half a box width.
struct Axis {
  double lo = 0.0, width = 0.0, half = 0.0;  // the boxes along this dimension
  std::size_t boxes = 1, nodes = 1;
  std::vector<double> node;    // Chebyshev nodes on [−1, 1]
  std::vector<double> weight;  // their barycentric weights
};

Axis axis_of(double source_half_range, double target_lo, double target_hi) {
  Axis a;
  a.lo = target_lo;
  const double range = target_hi - target_lo;
  if (source_half_range > 0.0 && range > 0.0) {
    // Boxes are chosen so that half_range · half ≤ c_max, the bound nodes_for assumes. Example:
    // target range 10 and source half range 3 give ⌈30/4⌉ = 8 boxes of width 1.25, half 0.625, c =
    // 1.875.
    const double boxes = std::ceil(range * source_half_range / (2.0 * c_max));
    // Far more boxes than any target count are never the cheaper way; the caller then sums directly.
    a.boxes = boxes < 1e12 ? std::max<std::size_t>(1, static_cast<std::size_t>(boxes)) : std::size_t{1} << 40;
    a.width = range / static_cast<double>(a.boxes);
    a.half = a.width / 2.0;
    a.nodes = nodes_for(source_half_range * a.half);
  } else {
    // With no source spread or no target range, one box with one node covers the range, whose
    // width may be 0.
    a.width = range;
    a.half = range / 2.0;
  }
  const std::size_t m = a.nodes;
  a.node.resize(m);
  a.weight.resize(m);
  for (std::size_t u = 0; u < m; ++u) {
    const double angle = (2.0 * static_cast<double>(u) + 1.0) * std::numbers::pi / (2.0 * static_cast<double>(m));
    // A single node is set to exactly 0 rather than cos(π/2), which is only near 0 in floating
    // point.
    a.node[u] = m == 1 ? 0.0 : std::cos(angle);
    // (−1)^u sin(θ_u) are the barycentric weights of first-kind Chebyshev nodes, up to a common
    // factor that cancels in barycentric.
    a.weight[u] = ((u % 2 == 0) ? 1.0 : -1.0) * std::sin(angle);
  }
  return a;
}

std::size_t box_index(const Axis& a, double q) {
  if (!(a.width > 0.0) || a.boxes == 1) return 0;
  const double f = std::floor((q - a.lo) / a.width);
  // Clamped to [0, boxes − 1]: a NaN or negative quotient goes to box 0, a target at the high end
  // to the last box. Example: lo 0, width 1.25, 8 boxes, q = 10 gives f = 8, box 7.
  if (!(f > 0.0)) return 0;
  return std::min(a.boxes - 1, static_cast<std::size_t>(f));
}

// λ_u(x) of the barycentric formula on the axis's nodes.
void barycentric(const Axis& a, double x, double* lambda) {
  const std::size_t m = a.nodes;
  if (m == 1) {
    lambda[0] = 1.0;
    return;
  }
  for (std::size_t u = 0; u < m; ++u) {
    // A target exactly on a node would divide by zero below, so it takes that node's value alone.
    if (x == a.node[u]) {
      std::fill(lambda, lambda + m, 0.0);
      lambda[u] = 1.0;
      return;
    }
  }
  double total = 0.0;
  for (std::size_t u = 0; u < m; ++u) {
    lambda[u] = a.weight[u] / (x - a.node[u]);
    total += lambda[u];
  }
  // Normalising by the total makes the λ_u sum to 1.
  for (std::size_t u = 0; u < m; ++u) lambda[u] /= total;
}

// The grid of the targets' boxes and what the two ways cost.
struct Plan {
  bool bounded = true;  // every range finite (a NaN or infinity is summed term by term, and stays what it gives)
  double centre[2] = {0.0, 0.0}, half_range[2] = {0.0, 0.0};  // the sources'
  Axis axes[2];
  std::size_t nodes = 1;  // per box
  double grid = 1.0;      // boxes in the grid
  // Rough operation counts: direct is ns·nt terms; each occupied box costs every source its node
  // exponentials and node sums; each target its interpolation.
  double direct_cost = 0.0, per_box_cost = 0.0, per_target_cost = 0.0;
  // Whether interpolating over `boxes` occupied boxes costs less than the terms one by one.
  bool cheaper_with(std::size_t boxes) const {
    return bounded && static_cast<double>(boxes) * per_box_cost + per_target_cost < direct_cost;
  }
};

Plan plan_of(const ExpSumPoints& sources, const ExpSumPoints& targets, std::size_t dims, std::size_t channels) {
  const std::size_t ns = sources.count, nt = targets.count;
  Plan plan;
  for (std::size_t j = 0; j < dims; ++j) {
    double lo = coordinate(sources, j, 0), hi = lo;
    for (std::size_t s = 1; s < ns; ++s) {
      const double v = coordinate(sources, j, s);
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
    // Centre as lo + (hi − lo)/2, with half_range the larger distance to either end, so every
    // source lies within half_range of the centre despite rounding.
    plan.centre[j] = lo + (hi - lo) / 2.0;
    plan.half_range[j] = std::max(hi - plan.centre[j], plan.centre[j] - lo);
    double tlo = coordinate(targets, j, 0), thi = tlo;
    for (std::size_t t = 1; t < nt; ++t) {
      const double v = coordinate(targets, j, t);
      tlo = std::min(tlo, v);
      thi = std::max(thi, v);
    }
    // A non-finite source or target extent marks the plan unbounded, and the remaining axes stay
    // default.
    plan.bounded = plan.bounded && std::isfinite(hi - lo) && std::isfinite(thi - tlo);
    plan.axes[j] = plan.bounded ? axis_of(plan.half_range[j], tlo, thi) : Axis{};
  }
  if (!plan.bounded) return plan;
  const Axis* a = plan.axes;
  plan.nodes = a[0].nodes * (dims > 1 ? a[1].nodes : 1);
  plan.grid = static_cast<double>(a[0].boxes) * static_cast<double>(dims > 1 ? a[1].boxes : 1);
  const double node_cost =
      static_cast<double>(a[0].nodes + (dims > 1 ? a[1].nodes : 0)) + static_cast<double>(plan.nodes * channels);
  // Example: ns = nt = 10000, one dimension, one channel, 8 boxes of 20 nodes: direct 4e8, per box
  // 10000·42, per target 10000·28, so interpolating costs about 3.6e6.
  plan.direct_cost = static_cast<double>(ns) * static_cast<double>(nt) * static_cast<double>(dims + 2 + channels);
  plan.per_box_cost = static_cast<double>(ns) * (node_cost + 2.0);
  plan.per_target_cost = static_cast<double>(nt) * static_cast<double>(plan.nodes * channels + 8);
  return plan;
}

}  // namespace

bool exp_kernel_sums_interpolate(const ExpSumPoints& sources, const ExpSumPoints& targets, std::size_t dims,
                                 std::size_t channels) {
  if (dims < 1 || dims > 2 || sources.count == 0 || targets.count == 0) return false;
  const Plan plan = plan_of(sources, targets, dims, channels);
  // The occupied boxes are not known before sorting; at most min(grid, nt) can be occupied, and
  // that count is priced here.
  const double boxes = std::min(plan.grid, static_cast<double>(targets.count));
  return plan.bounded && boxes < 1e18 && plan.cheaper_with(static_cast<std::size_t>(boxes));
}

void exp_kernel_sums(const ExpSumPoints& sources, std::span<const double> log_weights, std::span<const double> weights,
                     std::size_t channels, const ExpSumPoints& targets, std::size_t dims, std::span<double> out,
                     std::span<double> scale) {
  const std::size_t ns = sources.count, nt = targets.count;
  if (dims < 1 || dims > 2) throw std::invalid_argument("exp_kernel_sums: dims must be 1 or 2");
  if (log_weights.size() != ns || weights.size() != channels * ns || out.size() != channels * nt ||
      scale.size() != nt) {
    throw std::invalid_argument("exp_kernel_sums: sizes do not match");
  }
  // With no targets there is nothing to write, even when there are no sources.
  if (nt == 0) return;
  // An empty sum is 0, and a scale of −inf goes with it.
  if (ns == 0) {
    std::fill(out.begin(), out.end(), 0.0);
    std::fill(scale.begin(), scale.end(), -std::numeric_limits<double>::infinity());
    return;
  }
  const Plan plan = plan_of(sources, targets, dims, channels);
  if (!plan.bounded) {
    direct_sums(sources, log_weights, weights, channels, targets, dims, out, scale);
    return;
  }
  const Axis* const axes = plan.axes;
  const double* const centre = plan.centre;

  // The targets in box order: a counting sort by box where the grid is no larger than
  // the targets, a sort of the (box, target) pairs otherwise.
  memory::PooledVector<std::pair<std::uint64_t, std::uint32_t>> order(nt);
  const double grid = plan.grid;
  const bool countable = grid < 1e18;
  std::size_t boxes = 0;
  if (countable) {
    const auto box_of = [&](std::size_t t) {
      std::uint64_t id = box_index(axes[0], coordinate(targets, 0, t));
      if (dims > 1) id += axes[0].boxes * box_index(axes[1], coordinate(targets, 1, t));
      return id;
    };
    // Counting sort: start[b + 1] first counts box b, prefix sums turn it into box b's first slot,
    // and targets are placed stably, keeping index order within a box; nonempty boxes are counted
    // on the way.
    if (grid <= static_cast<double>(nt)) {
      std::vector<std::uint32_t> start(static_cast<std::size_t>(grid) + 1, 0);
      memory::PooledVector<std::uint64_t> id(nt);
      for (std::size_t t = 0; t < nt; ++t) ++start[(id[t] = box_of(t)) + 1];
      for (std::size_t b = 0; b + 1 < start.size(); ++b) {
        boxes += start[b + 1] > 0;
        start[b + 1] += start[b];
      }
      for (std::size_t t = 0; t < nt; ++t) order[start[id[t]]++] = {id[t], static_cast<std::uint32_t>(t)};
    } else {
      // When boxes outnumber targets, sorting the (box, target) pairs groups them instead, and
      // distinct ids are counted.
      for (std::size_t t = 0; t < nt; ++t) order[t] = {box_of(t), static_cast<std::uint32_t>(t)};
      std::sort(order.begin(), order.end());
      for (std::size_t t = 0; t < nt; ++t) boxes += (t == 0 || order[t].first != order[t - 1].first);
    }
  }
  // Falls back to direct sums when box ids were not formed, target indices do not fit 32 bits, or
  // the occupied boxes make interpolation dearer.
  if (!countable || nt > std::numeric_limits<std::uint32_t>::max() || !plan.cheaper_with(boxes)) {
    direct_sums(sources, log_weights, weights, channels, targets, dims, out, scale);
    return;
  }

  const Axis& a0 = axes[0];
  const Axis& a1 = axes[1];
  const std::size_t m0 = a0.nodes, m1 = dims > 1 ? a1.nodes : 1;
  const std::size_t width = m1 * channels;  // columns of a box's node sums G (m0 × m1·channels)
  // G holds one box's node sums; F0, R, L and H hold at most chunk sources or targets, so scratch
  // does not grow with ns or nt.
  RowMatrix G(m0, width), F0(m0, chunk), R(chunk, width), L(chunk, m0), H(chunk, width);
  memory::PooledVector<double> base(ns);
  std::vector<double> e(chunk), lambda1(m1);
  for (std::size_t first = 0; first < nt;) {
    std::size_t last = first;
    while (last < nt && order[last].first == order[first].first) ++last;
    // A run of equal ids is one box; the id decodes to i0 on the first axis and i1 on the second,
    // as box_of encoded it.
    const std::uint64_t id = order[first].first;
    const std::size_t i0 = id % a0.boxes, i1 = dims > 1 ? id / a0.boxes : 0;
    const double qc[2] = {a0.lo + (static_cast<double>(i0) + 0.5) * a0.width,
                          dims > 1 ? a1.lo + (static_cast<double>(i1) + 0.5) * a1.width : 0.0};
    // σ: the largest exponent at the box's centre, less the sources' centre's part
    // (centreᵀq, added back through the scale); every term is then at most e^{c0 + c1}.
    double sigma = -std::numeric_limits<double>::infinity();
    // log w_s + p_s·q splits into [log w_s + (p_s − centre)·qc] + (p_s − centre)·(q − qc) +
    // centre·q; base holds the bracket, less sigma, exponentiated.
    for (std::size_t s = 0; s < ns; ++s) {
      double v = log_weights[s] + (coordinate(sources, 0, s) - centre[0]) * qc[0];
      if (dims > 1) v += (coordinate(sources, 1, s) - centre[1]) * qc[1];
      base[s] = v;
      sigma = std::max(sigma, v);
    }
    for (std::size_t s = 0; s < ns; ++s) base[s] -= sigma;
    vmath::exp(base, base);
    // G[u][v·channels + c] = Σ_s exp(δp_s0·h0·t_u) exp(δp_s1·h1·t_v) base_s w_cs, by chunks of sources.
    G.setZero();
    for (std::size_t s0 = 0; s0 < ns; s0 += chunk) {
      const std::size_t len = std::min(chunk, ns - s0);
      for (std::size_t u = 0; u < m0; ++u) {
        for (std::size_t s = 0; s < len; ++s)
          e[s] = (coordinate(sources, 0, s0 + s) - centre[0]) * a0.half * a0.node[u];
        // Row u of F0 receives e^{(p_s − centre)·half·t_u} for this chunk, written straight into
        // the row-major matrix row.
        vmath::exp(std::span<const double>(e.data(), len),
                   std::span<double>(&F0(static_cast<Eigen::Index>(u), 0), len));
      }
      for (std::size_t v = 0; v < m1; ++v) {
        if (dims > 1) {
          for (std::size_t s = 0; s < len; ++s)
            e[s] = (coordinate(sources, 1, s0 + s) - centre[1]) * a1.half * a1.node[v];
          vmath::exp(std::span<const double>(e.data(), len), std::span<double>(e.data(), len));
        } else {
          // With one dimension m1 is 1 and the second factor is 1, so R is base times weights.
          std::fill(e.begin(), e.begin() + static_cast<std::ptrdiff_t>(len), 1.0);
        }
        for (std::size_t s = 0; s < len; ++s) {
          const double f = e[s] * base[s0 + s];
          double* row = &R(static_cast<Eigen::Index>(s), static_cast<Eigen::Index>(v * channels));
          for (std::size_t c = 0; c < channels; ++c) row[c] = f * weights[c * ns + s0 + s];
        }
      }
      const auto n = static_cast<Eigen::Index>(len);
      // G += F0 · R adds this chunk's sources to every node and channel.
      G.noalias() += F0.leftCols(n) * R.topRows(n);
    }
    // Each target: H = Λ0·G by chunks of the box's targets, then Σ_v λ1_v H[v·channels + c].
    for (std::size_t t0 = first; t0 < last; t0 += chunk) {
      const std::size_t len = std::min(chunk, last - t0);
      for (std::size_t r = 0; r < len; ++r) {
        const std::size_t t = order[t0 + r].second;
        // x0 is the offset from the box centre in half widths; a zero half only occurs with a
        // single node, at 0.
        const double x0 = a0.half > 0.0 ? (coordinate(targets, 0, t) - qc[0]) / a0.half : 0.0;
        barycentric(a0, x0, &L(static_cast<Eigen::Index>(r), 0));
      }
      const auto n = static_cast<Eigen::Index>(len);
      // One product contracts the first axis's nodes for every target in the chunk.
      H.topRows(n).noalias() = L.topRows(n) * G;
      for (std::size_t r = 0; r < len; ++r) {
        const std::size_t t = order[t0 + r].second;
        const double q0 = coordinate(targets, 0, t), q1 = dims > 1 ? coordinate(targets, 1, t) : 0.0;
        const double* h = &H(static_cast<Eigen::Index>(r), 0);
        if (dims > 1) {
          barycentric(a1, a1.half > 0.0 ? (q1 - qc[1]) / a1.half : 0.0, lambda1.data());
          for (std::size_t c = 0; c < channels; ++c) {
            double sum = 0.0;
            // The second axis's nodes are contracted per target with that target's own λ.
            for (std::size_t v = 0; v < m1; ++v) sum += lambda1[v] * h[v * channels + c];
            out[c * nt + t] = sum;
          }
        } else {
          for (std::size_t c = 0; c < channels; ++c) out[c * nt + t] = h[c];
        }
        // Adds back sigma and centre·q, factored out above, so the sum is out · e^{scale} as in
        // direct_sums.
        scale[t] = sigma + centre[0] * q0 + (dims > 1 ? centre[1] * q1 : 0.0);
      }
    }
    first = last;
  }
}

}  // namespace kalvorcore::stats
