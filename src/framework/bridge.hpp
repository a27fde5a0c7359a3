#pragma once
// The headless IPC bridge: one JSON object per line on standard input,
//   {"id": …, "cmd": "name", "args": {…}, "window": "main"}
// answered on standard output with {"id": …, "ok": value} or
// {"id": …, "error": "text"}; events go out as {"event": "name", "payload": …}.
// The end of input ends the process with status 0 once the calls in flight are
// answered (at most a minute later).
//
// Lines with "inject" instead of "cmd" drive the model backend like a user
// would: {"inject": "close-requested", "window": "main"},
// {"inject": "drop", "window": "main", "paths": [...]}, {"inject": "reopen"},
// {"inject": "shortcut", "accelerator": "CmdOrCtrl+Shift+B"}.
#include "framework/application.hpp"

namespace framework {

[[noreturn]] void run_headless_bridge(App& app, RunEventHook on_run_event);

// Further injections offered by other modules, by name: the handler gets the
// whole request line and answers null or its error.
using BridgeInjection = std::function<Status(const json::Value& request)>;
void register_bridge_injection(std::string name, BridgeInjection handler);

// Reads one request line and delivers it (exposed for tests).
void deliver_bridge_line(const App& app, std::string_view line,
                         const std::function<void(const json::Value&)>& write_message);

}  // namespace framework
