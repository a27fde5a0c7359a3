#pragma once
// The median of repeated measurements: the middle value (the upper of the two
// middle ones for an even count); 0 of none.
#include <algorithm>
#include <vector>

namespace bench_support {

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

}  // namespace bench_support
