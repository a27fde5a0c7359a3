/*
 * Checks how a numeric microphone authorisation status becomes two flags: 0 is the sole
 * undetermined value, 3 the sole granted one, 1 and 2 neither.
 */
#include <gtest/gtest.h>

#include "shell/permissions.hpp"

namespace {

TEST(Permissions, AuthorisationStatusesMapToGrantedAndNotDetermined) {
  struct Case {
    int64_t status;
    bool granted, not_determined;
  };
  for (auto c : {Case{0, false, true}, Case{1, false, false}, Case{2, false, false}, Case{3, true, false}}) {
    auto s = permissions::microphone_status_from(c.status);
    EXPECT_EQ(s.granted, c.granted) << c.status;
    EXPECT_EQ(s.not_determined, c.not_determined) << c.status;
  }
}

}  // namespace
