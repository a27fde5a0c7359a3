#pragma once
// The three system-wide shortcuts and the runtime tick.
#include "core/result.hpp"
#include "framework/types.hpp"

namespace framework {
class AppHandle;
}

namespace shortcuts {

inline constexpr const char* kToggleRecording = "CmdOrCtrl+Shift+R";
inline constexpr const char* kToggleCapture = "CmdOrCtrl+Shift+J";
inline constexpr const char* kSearch = "CmdOrCtrl+Shift+B";

// Registers the three shortcuts in order; a failed registration is written to
// standard error and the next one is registered all the same.
void register_global_shortcuts(const framework::AppHandle& app);

void on_toggle_recording(const framework::AppHandle& app, framework::ShortcutState state);
void on_toggle_capture(const framework::AppHandle& app, framework::ShortcutState state);
void on_search(const framework::AppHandle& app, framework::ShortcutState state);

// Emits "execution-runtime:tick" every 15 s, the first one 15 s after it starts.
void start_runtime_tick(const framework::AppHandle& app);

}  // namespace shortcuts
