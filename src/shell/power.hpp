#pragma once
// The keep-awake power assertion held while custody leases are live: none
// held and no lease at start-up.
#include <set>
#include <string>

#include "core/guarded.hpp"

namespace power {
struct PowerAssertion {
  bool held = false;
  std::set<std::string> leases;
};
struct LocalCustodyPowerState {
  core::Guarded<PowerAssertion> inner;
};
}  // namespace power
