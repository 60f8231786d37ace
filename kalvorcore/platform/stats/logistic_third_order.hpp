#pragma once

// The third-order first step of the logistic fits from the intercepts alone (internal to
// platform/stats).

#include <Eigen/Dense>
#include <cstddef>
#include <optional>
#include <vector>

#include "kalvorcore/platform/stats/logistic_class_sums.hpp"

namespace kalvorcore::stats::logistic {

// Where every coefficient of θ is 0, the step s that makes the gradient's expansion to
// second order vanish, g + H s + ½ T[s, s] = 0 (T the third derivatives), found from the
// Newton step s₀ by s ← −H⁻¹(g + ½ T[s, s]); empty where θ has coefficients, H does not
// factor or the correction does not settle well within the step. Every sample has the
// same probabilities p there, so T[s, s] follows from the sums of the cubes: for the
// class rows, with u_b = s_bᵀx̃ and ū = Σ_b p_b u_b, the likelihood's part of row a is
// C Σ_i p_a ((u_a − ū)² − Σ_b p_b (u_b − ū)²) x̃_i, and for one row C Σ_i σ(1 − σ)(1 − 2σ) u² x̃_i.
// The model's cubic term leaves the error of the step at third order instead of second,
// which for the usual features of a group attribute brings the first pass within the
// tolerance.
// θ holds only intercepts (every coefficient 0), laid out as the solver holds it (per model
// row its d coefficients, then the intercept); t are the problem's class sums, g and H the
// gradient and Hessian at θ, `newton` the Newton step −H⁻¹g.
std::optional<Eigen::VectorXd> third_order_step(const ClassSums& t, const std::vector<double>& theta, std::size_t d,
                                                std::size_t rows, double C, const Eigen::VectorXd& g,
                                                const Eigen::MatrixXd& H, const Eigen::VectorXd& newton);

// H + T[s]: the Hessian at θ + s to first order in s, for θ and H as above (H with the
// penalty's part, which does not depend on θ). With u_c = s_cᵀx̃ − Σ_b p_b s_bᵀx̃ the
// derivative of W = diag p − p pᵀ along s is dW_ce = δ_ce p_c u_c − p_c p_e (u_c + u_e),
// so T[s] is C Σ_i dW_i ⊗ x̃_i x̃_iᵀ, again from the sums of the cubes; for one row
// C σ(1 − σ)(1 − 2σ) Σ_i (sᵀx̃_i) x̃_i x̃_iᵀ. Its error is of second order in s: for the step
// to the first pass's point it stands in for that pass's Hessian, which the pass then
// need not sum.
Eigen::MatrixXd hessian_along(const ClassSums& t, const std::vector<double>& theta, std::size_t d, std::size_t rows,
                              double C, const Eigen::MatrixXd& H, const Eigen::VectorXd& s);

}  // namespace kalvorcore::stats::logistic
