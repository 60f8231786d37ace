#pragma once

#include "kalvorcore/platform/value/Value.hpp"

namespace kalvorcore::data {
struct ClassificationData;
}

namespace kalvorcore::evaluation::uncertainty {

// The calibration of a classifier's class probabilities (N samples, K classes). A new mapping
// with, in this order:
//   "ece", "mce"  the expected and maximum calibration errors in percent (fraction x 100),
//                 rounded to 4 decimals;
//   "nll"         mean negative log-likelihood of the true class, logarithms to base K
//                 (1.0 for uniform probabilities 1/K), rounded to 4 decimals;
//   "brier"       mean over samples of sum_k (p_ik - onehot_ik)^2, in [0, 2], rounded to 4;
//   "rating_homogeneity", "rating_outliers", "rating_score"  the stage-2 partial and total
//                 scores, rounded to 2 decimals;
//   "rating_reasons"  the three recommendation texts.
// The calibration errors use min(uncertainty.ece_bins, metrics.ECE.max_bins) equal-width bins and
// uncertainty.ece_sample_threshold. The problem form follows the configured classes: K = 2
// measures the probability of the second class against the ground truth, K >= 3 the highest
// probability against whether its class is the true one (top label), whichever classes the
// ground truth happens to hold. HOMOGENEITY rates the spread of accuracy - confidence of the
// predicted class over the bins that reach the sample threshold (0 for one such bin), OUTLIERS
// max(MCE - ACE, 0). With no bin at the threshold ECE, MCE and both measures are NaN (with a
// warning), and the texts say why instead of giving a band's verdict.
// Under the error wrapper; KeyError for missing configuration or settings keys, the errors of
// the calibration engine and of the rating framework.
Dict _calculate_rating_classification(const Value& config, const Value& task_settings,
                                      const data::ClassificationData& application_input);

}  // namespace kalvorcore::evaluation::uncertainty
