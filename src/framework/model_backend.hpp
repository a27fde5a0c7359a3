#pragma once
// The headless, deterministic backend: windows, tray, dock, dialogs,
// notifications and shortcuts as records. Tests inject monitors, failures and
// dialog answers and read what happened.
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/backend.hpp"

namespace framework {

class StatusNotifierItem;

class ModelBackend final : public Backend {
 public:
  struct Options {
    // Hand opened addresses to the desktop's opener program (when a display
    // is present), or else print them; tests leave this off and read the
    // record instead.
    bool use_system_opener = false;
    // Show tray icons that have a menu in the desktop panel, when the
    // session bus has a status notifier watcher.
    bool desktop_tray = false;
    // Say once on standard error when no panel can show such an icon: where
    // it is the only way to the icon (the windowed program), nothing else
    // would tell.
    bool say_unshown_tray = false;
  };
  ModelBackend();
  explicit ModelBackend(Options options);
  ~ModelBackend() override;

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

  // --- injection -----------------------------------------------------------
  void set_monitors(std::vector<Monitor> monitors);
  // Where the pointer is; nothing (the start) makes the query fail.
  void set_cursor_position(std::optional<PhysicalPosition> position);
  // What a window answers for its native handle (none: no handle) and for
  // its web content process.
  void set_native_window_id(const std::string& label, std::optional<uint32_t> id);
  void set_web_content_pid(const std::string& label, int64_t pid);
  // Runs the observers of `which` on the calling thread, as the desktop does
  // on its main thread.
  void post(DesktopNotification which);
  // The next operation named `what` fails with `error`. Names: a window verb
  // as "<label>:<verb>" ("main:show", "notch:native_overrides"),
  // "emit:<event>", "shortcut:<accelerator>", "tray:<id>" (creation),
  // "tray-update:<id>", "open_url",
  // "notify", "observe:display-change", "observe:wake".
  void fail_next(std::string what, std::string error);
  void queue_dialog_answer(std::optional<std::vector<std::filesystem::path>> answer);

  // --- records -------------------------------------------------------------
  std::vector<std::string> window_requests() const;  // "<label>:<verb>"
  // Every native override applied, with its window's label, in call order.
  std::vector<std::pair<std::string, NativeOverride>> native_overrides() const;
  std::vector<std::string> opened_urls() const;
  std::vector<std::filesystem::path> revealed_paths() const;
  std::vector<std::pair<std::string, std::string>> notifications() const;
  std::vector<std::string> shortcuts() const;
  std::vector<DialogRequest> dialogs() const;
  std::map<std::string, TrayItem> tray_items() const;
  std::optional<std::string> badge() const;
  std::vector<int> attention_requests() const;

 private:
  Status take_failure(const std::string& what);

  Options options_;
  mutable std::mutex mutex_;
  std::vector<Monitor> monitors_;
  std::optional<PhysicalPosition> cursor_;
  std::map<std::string, std::deque<std::string>> failures_;
  std::deque<std::optional<std::vector<std::filesystem::path>>> dialog_answers_;
  std::vector<std::string> window_requests_;
  std::map<std::string, uint32_t> native_ids_;
  std::map<std::string, int64_t> content_pids_;
  std::vector<std::pair<std::string, NativeOverride>> native_overrides_;
  std::vector<std::function<void()>> display_observers_, wake_observers_;
  std::vector<std::string> opened_urls_;
  std::vector<std::filesystem::path> revealed_;
  std::vector<std::pair<std::string, std::string>> notifications_;
  std::vector<std::string> shortcuts_;
  std::vector<DialogRequest> dialogs_;
  std::map<std::string, TrayItem> tray_;
  std::map<std::string, std::unique_ptr<StatusNotifierItem>> exported_;
  bool unshown_tray_said_ = false;
  std::optional<std::string> badge_;
  std::vector<int> attention_;
};

class AppHandle;

// What a bridge injection of a display change or a wake does: posts it on
// the application's main thread. Fails when the application does not run on
// the model backend.
Status post_model_notification(const AppHandle& app, DesktopNotification which);

}  // namespace framework
