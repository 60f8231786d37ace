#include "kalvorcore/orvik/Helper.hpp"

#include <algorithm>

namespace kalvorcore::orvik {

NdArray<double> squeeze_generic(const NdArray<double>& a, const std::vector<std::size_t>& axes_to_keep) {
  Shape out;
  for (std::size_t i = 0; i < a.ndim(); ++i) {
    const bool keep = std::find(axes_to_keep.begin(), axes_to_keep.end(), i) != axes_to_keep.end();
    if (keep || a.shape()[i] != 1) out.push_back(a.shape()[i]);
  }
  return a.reshape(out);
}

}  // namespace kalvorcore::orvik
