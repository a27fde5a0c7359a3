/*
 * Turns global key presses into application events or window changes, and starts a periodic event
 * for the execution runtime. Registration binds each accelerator to a handler; emit and
 * registration failures are logged and go no further.
 */
#include "shell/shortcuts.hpp"

#include "capture/capture_window.hpp"
#include "core/diag.hpp"
#include "framework/app.hpp"
#include "framework/frontmost.hpp"
#include "framework/plugins.hpp"
#include "framework/runtime.hpp"

namespace shortcuts {

using framework::AppHandle;
using framework::ShortcutState;

void on_toggle_recording(const AppHandle& app, ShortcutState state) {
  // Handlers receive other key states too; acting on the press alone keeps one keystroke from
  // firing twice.
  if (state != ShortcutState::Pressed) return;
  if (auto st = app.emit("hotkey:toggle-recording"); !st)
    diag::raw_line("[Hotkeys] Cmd+Shift+R emit failed: " + st.error());
}

void on_toggle_capture(const AppHandle& app, ShortcutState state) {
  if (state != ShortcutState::Pressed) return;
  // Recorded before the capture window is toggled, since opening it could change which application
  // is in front.
  frontmost::record_frontmost_application(app);
  (void)capture_window::toggle_capture_window(app);
}

void on_search(const AppHandle& app, ShortcutState state) {
  if (state != ShortcutState::Pressed) return;
  frontmost::record_frontmost_application(app);
  // The event goes out even when there is no main window to raise.
  if (auto main = app.get_window("main")) {
    (void)main->show();
    (void)main->set_focus();
  }
  if (auto st = app.emit("brain:search-requested"); !st)
    diag::raw_line("[Hotkeys] Cmd+Shift+B emit failed: " + st.error());
}

void register_global_shortcuts(const AppHandle& app) {
  struct Entry {
    const char* accelerator;
    const char* shown;
    void (*handler)(const AppHandle&, ShortcutState);
  } entries[] = {{kToggleRecording, "Cmd+Shift+R", on_toggle_recording},
                 {kToggleCapture, "Cmd+Shift+J", on_toggle_capture},
                 {kSearch, "Cmd+Shift+B", on_search}};
  auto& plugin = app.plugin<framework::GlobalShortcutPlugin>();
  for (const auto& e : entries) {
    // Copies the function pointer, because `entries` is gone by the time a shortcut fires.
    auto handler = e.handler;
    auto st = plugin.register_shortcut(app, e.accelerator,
                                       [handler](const AppHandle& a, ShortcutState s) { handler(a, s); });
    if (!st) diag::raw_line(std::string("[Hotkeys] Failed to register ") + e.shown + ": " + st.error());
  }
}

void start_runtime_tick(const AppHandle& app) {
  constexpr std::chrono::seconds period(15);
  // The callback holds its own copy of the handle, and a failed emit does not change its return
  // value.
  app.runtime().every(period, period, [app] {
    if (auto st = app.emit("execution-runtime:tick"); !st)
      diag::raw_line("[ExecutionRuntime] Native tick emit failed: " + st.error());
    return true;
  });
}

}  // namespace shortcuts
