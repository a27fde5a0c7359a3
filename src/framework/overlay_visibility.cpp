/*
 * Tells a panel's own hide apart from the focus loss that follows it, using one time stamp and one
 * flag in the guarded state.
 */
#include "framework/overlay_visibility.hpp"

namespace overlay {

namespace {
constexpr auto kRaceGuard = std::chrono::milliseconds(300);
}

void VisibilityController::record_hidden() {
  auto now = timeutil::instant();
  if (auto lock = state.lock()) {
    (*lock)->last_hidden_at = now;
    (*lock)->explicit_hide = false;
  }
}

void VisibilityController::cancel_explicit_hide() {
  if (auto lock = state.lock()) (*lock)->explicit_hide = false;
}

void VisibilityController::mark_explicit_hide() {
  if (auto lock = state.lock()) (*lock)->explicit_hide = true;
}

bool VisibilityController::is_within_race_guard(timeutil::Instant now) {
  auto lock = state.lock();
  if (!lock) return false;
  auto hidden = (*lock)->last_hidden_at;
  if (!hidden || *hidden > now) return false;
  // Strictly less: 299 ms after the hide is inside the guard, 300 ms is outside.
  return now - *hidden < kRaceGuard;
}

bool VisibilityController::should_handle_focus_loss_at(timeutil::Instant t) {
  auto lock = state.lock();
  // Without the state, a focus loss still hides the panel.
  if (!lock) return true;
  if ((*lock)->explicit_hide) {
    (*lock)->explicit_hide = false;
    return false;
  }
  (*lock)->last_hidden_at = t;
  return true;
}

}  // namespace overlay
