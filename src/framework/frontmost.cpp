/*
 * Keeps one process-wide record of what was in front, behind a lock, from the moment an overlay
 * appears until the focus is handed back. Recording asks the desktop and the main window first and
 * stores the result afterwards; restoring empties the slot before it acts on the copy. The desktop
 * and window calls therefore run without the lock held.
 */
#include "framework/frontmost.hpp"

#include <unistd.h>

#include "core/diag.hpp"
#include "core/guarded.hpp"
#include "core/text.hpp"
#include "framework/app.hpp"
#include "framework/frontmost/desktop.hpp"

namespace frontmost {

namespace {

core::Guarded<std::optional<FrontmostRestore>>& memory() {
  static core::Guarded<std::optional<FrontmostRestore>> restore;
  return restore;
}

bool main_visible(const framework::AppHandle& app) {
  auto main = app.get_window("main");
  return main && main->is_visible();
}

}  // namespace

// An empty record is stored even when no application is in front, because main_was_visible still
// matters to the restore.
void record_frontmost_application(const framework::AppHandle& app) {
  FrontmostRestore record;
  record.main_was_visible = main_visible(app);
  if (auto front = frontmost_application()) {
    record.source_pid = front->pid;
    if (front->bundle_id && text::is_valid_utf8(*front->bundle_id)) record.source_bundle_id = front->bundle_id;
  }
  if (auto lock = memory().lock()) **lock = std::move(record);
}

void record_frontmost_if_absent(const framework::AppHandle& app) {
  {
    // The inner scope ends the lock before record_frontmost_application takes it again.
    auto lock = memory().lock();
    if (lock && (*lock)->has_value()) return;
  }
  record_frontmost_application(app);
}

void restore_recorded_frontmost(const framework::AppHandle& app) {
  std::optional<FrontmostRestore> record;
  {
    auto lock = memory().lock();
    if (!lock) return;
    // Taking the record out makes a second restore do nothing.
    record = std::exchange(**lock, std::nullopt);
  }
  if (!record) return;
  if (!record->main_was_visible) {
    if (auto main = app.get_window("main"); main && main->is_visible())
      if (auto st = main->hide(); !st) diag::raw_line("[Frontmost] Failed to hide main after overlay: " + st.error());
  }
  // When this program was itself in front, there is no other application to activate.
  if (record->source_pid && *record->source_pid != static_cast<int32_t>(::getpid()))
    activate_application(*record->source_pid);
}

std::optional<std::string> recorded_source_bundle_id() {
  auto lock = memory().lock();
  if (!lock || !(*lock)->has_value()) return std::nullopt;
  return (**lock)->source_bundle_id;
}

}  // namespace frontmost
