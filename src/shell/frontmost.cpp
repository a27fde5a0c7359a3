/*
 * Both calls do nothing and share no state, so callers may use them in any order.
 */
#include "shell/frontmost.hpp"

namespace frontmost {

void record_frontmost_application() {}
void restore_recorded_frontmost(const framework::AppHandle&) {}

}  // namespace frontmost
