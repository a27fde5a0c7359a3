#pragma once
// The desktop backend: each window is a GTK 3 window holding a WebKitGTK web
// view, on GDK's X11 backend, and the GLib main loop is the main thread's
// loop; dialogs are GTK's, notifications go to the session's notification
// server. What is not native here yet (the opener, the dock) is answered as
// the model backend does. Part of the window module: only its units include
// this header; the program sees framework/desktop_backend.hpp.
#include <chrono>
#include <memory>

#include "framework/desktop_backend.hpp"
#include "framework/invoke.hpp"
#include "framework/model_backend.hpp"

namespace framework {

class GtkBackend final : public DesktopBackend {
 public:
  // Starts GTK on the X display named by DISPLAY, on the calling thread (it
  // becomes the main thread). Fails when there is no display or it does not
  // open. Once per process.
  static Result<std::shared_ptr<GtkBackend>> open();
  ~GtkBackend() override;

  std::vector<Monitor> monitors() override;
  Result<PhysicalPosition> cursor_position() override;
  Status window_request(Window& window, const WindowRequest& request) override;
  Result<uint32_t> native_window_id(Window& window) override;
  int64_t web_content_pid(Window& window) override;
  Status apply_native_overrides(Window& window, std::span<const NativeOverride> overrides) override;
  Status observe(DesktopNotification which, std::function<void()> handler) override;
  Status emit_failure(std::string_view event) override;
  Status open_url(const std::string& url) override;
  Status reveal_path(const std::filesystem::path& path) override;
  Status notify(const std::string& title, const std::string& body) override;
  std::optional<std::vector<std::filesystem::path>> dialog(const DialogRequest& request) override;
  Status register_shortcut(const std::string& accelerator) override;
  Status tray_create(const TrayItem& item, TrayListener listener) override;
  Status tray_update(const TrayItem& item) override;
  void set_badge(std::optional<std::string> label) override;
  void request_attention(int kind) override;
  void serve_pages(PageServer server) override;
  void window_created(Window& window) override;
  bool has_event_loop() const override { return true; }
  void run_event_loop(const std::function<bool()>& step) override;
  void wake_event_loop() override;

  void deliver_calls_to(std::function<void(Invocation)> deliver) override;
  void emit_to_pages(std::string_view event, const json::Value& payload) override;
  void confine_web_processes(bool confine) override;
  bool web_processes_confined() const override;
  void deliver_shortcuts_to(std::function<void(const std::string&, ShortcutState)> listener) override;
  void set_application_name(std::string name) override;

  Result<std::string> run_script_for_tests(const std::string& label, const std::string& body,
                                           std::chrono::milliseconds limit,
                                           const std::function<void()>& between) override;
  Status load_for_tests(const std::string& label, const std::string& url) override;
  Result<bool> developer_extras_for_tests(const std::string& label) override;
  bool run_until_for_tests(const std::function<bool()>& done, std::chrono::milliseconds limit,
                           const std::function<void()>& between) override;
  std::vector<std::vector<std::string>> open_dialogs_for_tests() override;
  void cancel_dialogs_for_tests() override;

  struct Impl;

 private:
  GtkBackend();
  std::unique_ptr<Impl> impl_;
  ModelBackend model_;
  std::string application_name_;
};

}  // namespace framework
