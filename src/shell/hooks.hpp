#pragma once
// The application hooks: the setup sequence, window events of the main
// window, every IPC call, and application-level events.
#include "core/result.hpp"
#include "framework/application.hpp"

namespace shell {

Status setup_app(const framework::AppHandle& app);
void handle_window_event(const framework::AppHandle& app, framework::Window& window, framework::WindowEvent& event);
bool handle_invoke(const framework::AppHandle& app, framework::Invocation invocation);
void handle_run_event(const framework::AppHandle& app, const framework::RunEvent& event);

}  // namespace shell
