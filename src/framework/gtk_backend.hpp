#pragma once
// The desktop backend: each window is a GTK 3 window holding a WebKitGTK web
// view, on GDK's X11 backend, and the GLib main loop is the main thread's
// loop; dialogs are GTK's, notifications go to the session's notification
// server. What is not native here yet (the opener, the dock) is answered as
// the model backend does.
#include <chrono>
#include <memory>

#include "framework/invoke.hpp"
#include "framework/model_backend.hpp"

namespace framework {

class GtkBackend final : public Backend {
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

  // The pages' bridge. Calls of every page go to `deliver` (from the main
  // thread); set before windows are created. An event the application
  // emits (any thread) reaches the pages of every window through
  // emit_to_pages.
  void deliver_calls_to(std::function<void(Invocation)> deliver);
  void emit_to_pages(std::string_view event, const json::Value& payload);

  // Whether web content processes run confined by bubblewrap. Set before
  // the first window: WebKit decides when it starts its first process.
  void confine_web_processes(bool confine);
  bool web_processes_confined() const;

  // Presses and releases of the registered global shortcuts go to
  // `listener`, on the main thread, with the accelerator as registered.
  void deliver_shortcuts_to(std::function<void(const std::string&, ShortcutState)> listener);

  // The application's name, as notifications and dialogs name it; set
  // before either is shown (main thread).
  void set_application_name(std::string name);

  // Test-only: runs `body` as the body of an async function in the page of
  // the window labelled `label` and answers the awaited result as JSON text
  // ("" when undefined), or fails with the error. The GLib loop turns, with
  // `between` (the application's queue) run between turns, until the answer
  // or `limit`. Main thread.
  Result<std::string> run_script_for_tests(const std::string& label, const std::string& body,
                                           std::chrono::milliseconds limit, const std::function<void()>& between);
  // Test-only: the window labelled `label` loads `url` once past the
  // navigation policy (which still holds for every other navigation).
  Status load_for_tests(const std::string& label, const std::string& url);
  // Test-only: whether the window's view has developer extras (the
  // inspector) on.
  Result<bool> developer_extras_for_tests(const std::string& label);

  // Test-only: turns the GLib loop, with `between` run between turns, until
  // `done` answers true (true) or `limit` passes (false). Main thread.
  bool run_until_for_tests(const std::function<bool()>& done, std::chrono::milliseconds limit,
                           const std::function<void()>& between);

  struct Impl;

 private:
  GtkBackend();
  std::unique_ptr<Impl> impl_;
  ModelBackend model_;
  std::string application_name_;
};

}  // namespace framework
