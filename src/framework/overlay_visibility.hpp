#pragma once
// What the floating panels (the menubar popover, the quick-capture window)
// share: the arbiter between a hide and the focus loss or click that comes
// with it, and whole-pixel placement.
#include <cstdint>
#include <optional>

#include "core/guarded.hpp"
#include "core/time.hpp"

namespace overlay {

struct VisibilityState {
  std::optional<timeutil::Instant> last_hidden_at;
  bool explicit_hide = false;
};

// Every method locks for a few field accesses only; a poisoned lock changes
// nothing and never stops a show.
class VisibilityController {
 public:
  // A hide has happened now: remember when, and it is no longer under way.
  void record_hidden();
  void cancel_explicit_hide();
  // A hide the caller asked for is under way.
  void mark_explicit_hide();
  // Whether `now` is less than 300 ms after the last hide (an instant later
  // than now does not count).
  bool is_within_race_guard(timeutil::Instant now);
  // Whether a focus loss at `t` is to hide the panel: not when it is the one
  // an explicit hide caused (that is absorbed); otherwise `t` is recorded.
  bool should_handle_focus_loss_at(timeutil::Instant t);

  core::Guarded<VisibilityState> state;
};

}  // namespace overlay
