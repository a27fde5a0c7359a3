/*
 * Does nothing when called: no observer is registered here.
 */
#include "meetings/meeting_startup.hpp"

namespace notch_window::platform {
void register_display_change_observer(const framework::AppHandle&) {}
}  // namespace notch_window::platform
