/*
 * Keeps the desktop side of the application in memory: requests are appended to records, queries
 * are answered from injected values. Operations that can be made to fail first ask take_failure,
 * which consumes one queued error, and then take mutex_ to record; an operation failed this way
 * leaves no record. Two paths may reach the real desktop, open_url and tray_create, both behind
 * options that are off by default. mutex_ guards the records and the injected values; observers
 * and the opener run with it released.
 */
#include "framework/model_backend.hpp"

#include <chrono>
#include <cstdlib>
#include <utility>

#include "core/diag.hpp"
#include "core/process.hpp"
#include "framework/app.hpp"
#include "framework/status_notifier.hpp"

namespace framework {

ModelBackend::ModelBackend() : ModelBackend(Options{}) {}

ModelBackend::ModelBackend(Options options) : options_(options) {
  monitors_.push_back(Monitor{"Built-in Display", {0, 0}, {2560, 1600}, 2.0});
}

ModelBackend::~ModelBackend() = default;

// Failures queue per name and are consumed oldest first: after fail_next("notify", "a") and
// fail_next("notify", "b"), two notify calls fail with a and then b, and the third succeeds. It
// locks mutex_ itself, and std::mutex is not recursive, so callers must call it before taking the
// lock.
Status ModelBackend::take_failure(const std::string& what) {
  std::lock_guard lock(mutex_);
  auto it = failures_.find(what);
  if (it == failures_.end() || it->second.empty()) return {};
  std::string error = std::move(it->second.front());
  it->second.pop_front();
  return fail(std::move(error));
}

std::vector<Monitor> ModelBackend::monitors() {
  std::lock_guard lock(mutex_);
  return monitors_;
}

Result<PhysicalPosition> ModelBackend::cursor_position() {
  std::lock_guard lock(mutex_);
  if (!cursor_) return fail("pointer position unknown");
  return *cursor_;
}

void ModelBackend::set_cursor_position(std::optional<PhysicalPosition> position) {
  std::lock_guard lock(mutex_);
  cursor_ = position;
}

Status ModelBackend::window_request(Window& window, const WindowRequest& request) {
  // One string serves as failure key and as record; it is moved only after take_failure has read
  // it.
  std::string what = window.label() + ":" + std::string(request.verb);
  TRY_STATUS(take_failure(what));
  std::lock_guard lock(mutex_);
  window_requests_.push_back(std::move(what));
  return {};
}

Result<uint32_t> ModelBackend::native_window_id(Window& window) {
  std::lock_guard lock(mutex_);
  auto it = native_ids_.find(window.label());
  if (it == native_ids_.end()) return fail("window has no native handle");
  return it->second;
}

int64_t ModelBackend::web_content_pid(Window& window) {
  std::lock_guard lock(mutex_);
  auto it = content_pids_.find(window.label());
  // 0 stands for an unknown process here, unlike native_window_id, which fails for a label without
  // an entry.
  return it == content_pids_.end() ? 0 : it->second;
}

Status ModelBackend::apply_native_overrides(Window& window, std::span<const NativeOverride> overrides) {
  TRY_STATUS(take_failure(window.label() + ":native_overrides"));
  std::lock_guard lock(mutex_);
  for (const auto& o : overrides) native_overrides_.emplace_back(window.label(), o);
  return {};
}

namespace {
const char* notification_name(DesktopNotification which) {
  return which == DesktopNotification::DisplayChanged ? "display-change" : "wake";
}
}  // namespace

Status ModelBackend::observe(DesktopNotification which, std::function<void()> handler) {
  TRY_STATUS(take_failure(std::string("observe:") + notification_name(which)));
  std::lock_guard lock(mutex_);
  (which == DesktopNotification::DisplayChanged ? display_observers_ : wake_observers_).push_back(std::move(handler));
  return {};
}

void ModelBackend::post(DesktopNotification which) {
  std::vector<std::function<void()>> observers;
  {
    std::lock_guard lock(mutex_);
    // Copying the list lets observers run unlocked, so a handler may call back into this backend,
    // even observe(), without deadlock; one added meanwhile runs from the next post on.
    observers = which == DesktopNotification::DisplayChanged ? display_observers_ : wake_observers_;
  }
  for (const auto& o : observers) o();
}

Status post_model_notification(const AppHandle& app, DesktopNotification which) {
  auto* model = dynamic_cast<ModelBackend*>(&app.backend());
  if (!model) return fail(std::string(notification_name(which)) + " comes from the desktop on this backend");
  // model is a bare pointer to the application's backend; keep holds the result of app.shared()
  // for as long as the task waits.
  return app.run_on_main_thread([model, which, keep = app.shared()] { model->post(which); });
}

Status ModelBackend::emit_failure(std::string_view event) { return take_failure("emit:" + std::string(event)); }

Status ModelBackend::open_url(const std::string& url) {
  TRY_STATUS(take_failure("open_url"));
  {
    std::lock_guard lock(mutex_);
    // Recorded before an opener is tried, so opened_urls() lists the address even when it was only
    // printed.
    opened_urls_.push_back(url);
  }
  if (!options_.use_system_opener) return {};
  bool display = std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY");
  if (display) {
    proc::Command cmd("xdg-open", {url});
    cmd.env = proc::inherit_env({"PATH", "HOME", "DISPLAY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR",
                                 "DBUS_SESSION_BUS_ADDRESS", "XAUTHORITY", "LANG"});
    // A failed spawn falls through to the printed address, so the user still has a way to open it.
    if (auto child = proc::spawn(cmd)) {
      proc::reap_in_background(std::move(*child));
      return {};
    }
  }
  // The query and fragment may carry a sign-in state or a token: standard
  // error is no place for them.
  std::string shown = url.substr(0, url.find_first_of("?#"));
  // A length difference means something was cut: "x:cb?s=1" is shown as "x:cb (query not shown)",
  // and a lone fragment gets the same note.
  if (shown.size() != url.size()) shown += " (query not shown)";
  diag::raw_line("[Opener] open this address in a browser: " + shown);
  return {};
}

Status ModelBackend::reveal_path(const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  revealed_.push_back(path);
  return {};
}

Status ModelBackend::notify(const std::string& title, const std::string& body) {
  TRY_STATUS(take_failure("notify"));
  std::lock_guard lock(mutex_);
  notifications_.emplace_back(title, body);
  return {};
}

std::optional<std::vector<std::filesystem::path>> ModelBackend::dialog(const DialogRequest& request) {
  std::lock_guard lock(mutex_);
  dialogs_.push_back(request);
  // This is the same answer as a queued nullopt, so a test that queues nothing sees its dialogs
  // cancelled, though still recorded.
  if (dialog_answers_.empty()) return std::nullopt;  // cancelled
  auto answer = std::move(dialog_answers_.front());
  dialog_answers_.pop_front();
  return answer;
}

Status ModelBackend::register_shortcut(const std::string& accelerator) {
  TRY_STATUS(take_failure("shortcut:" + accelerator));
  std::lock_guard lock(mutex_);
  shortcuts_.push_back(accelerator);
  return {};
}

Status ModelBackend::tray_create(const TrayItem& item, TrayListener listener) {
  TRY_STATUS(take_failure("tray:" + item.id));
  // Starts as a success holding null, meaning that no export was tried. Afterwards it holds null,
  // an exported item or an error, and only the error can lead to the message below.
  Result<std::unique_ptr<StatusNotifierItem>> exported = nullptr;
  // An icon without a menu has nothing for a panel user to do.
  if (options_.desktop_tray && item.menu)
    exported = StatusNotifierItem::export_item(item, std::move(listener), std::chrono::seconds(2));
  bool say = false;
  {
    std::lock_guard lock(mutex_);
    // Recorded whether or not the export worked, so a missing panel does not make the creation
    // fail.
    tray_[item.id] = item;
    if (exported && *exported) exported_[item.id] = std::move(*exported);
    // The order of the && chain matters: exchange sets the flag only when a message is really due,
    // so a failed export with say_unshown_tray off does not use up the one message.
    say = !exported && options_.say_unshown_tray && !std::exchange(unshown_tray_said_, true);
  }
  if (say) diag::line("Tray", "The tray icon and its popover are not shown", exported.error());
  return {};
}

Status ModelBackend::tray_update(const TrayItem& item) {
  TRY_STATUS(take_failure("tray-update:" + item.id));
  std::lock_guard lock(mutex_);
  // Checked first because operator[] below would otherwise create an icon that tray_create never
  // saw.
  if (!tray_.contains(item.id)) return fail("tray icon " + item.id + " does not exist");
  tray_[item.id] = item;
  if (auto it = exported_.find(item.id); it != exported_.end()) it->second->update(item);
  return {};
}

void ModelBackend::set_badge(std::optional<std::string> label) {
  std::lock_guard lock(mutex_);
  badge_ = std::move(label);
}

void ModelBackend::request_attention(int kind) {
  std::lock_guard lock(mutex_);
  attention_.push_back(kind);
}

void ModelBackend::set_monitors(std::vector<Monitor> monitors) {
  std::lock_guard lock(mutex_);
  monitors_ = std::move(monitors);
}

void ModelBackend::set_native_window_id(const std::string& label, std::optional<uint32_t> id) {
  std::lock_guard lock(mutex_);
  if (id) native_ids_[label] = *id;
  else native_ids_.erase(label);
}

void ModelBackend::set_web_content_pid(const std::string& label, int64_t pid) {
  std::lock_guard lock(mutex_);
  content_pids_[label] = pid;
}

void ModelBackend::fail_next(std::string what, std::string error) {
  std::lock_guard lock(mutex_);
  failures_[std::move(what)].push_back(std::move(error));
}

void ModelBackend::queue_dialog_answer(std::optional<std::vector<std::filesystem::path>> answer) {
  std::lock_guard lock(mutex_);
  dialog_answers_.push_back(std::move(answer));
}

// The getters from here on return copies made under the lock, so a caller can walk the result
// while other threads keep recording.
std::vector<std::string> ModelBackend::window_requests() const {
  std::lock_guard lock(mutex_);
  return window_requests_;
}
std::vector<std::pair<std::string, NativeOverride>> ModelBackend::native_overrides() const {
  std::lock_guard lock(mutex_);
  return native_overrides_;
}
std::vector<std::string> ModelBackend::opened_urls() const {
  std::lock_guard lock(mutex_);
  return opened_urls_;
}
std::vector<std::filesystem::path> ModelBackend::revealed_paths() const {
  std::lock_guard lock(mutex_);
  return revealed_;
}
std::vector<std::pair<std::string, std::string>> ModelBackend::notifications() const {
  std::lock_guard lock(mutex_);
  return notifications_;
}
std::vector<std::string> ModelBackend::shortcuts() const {
  std::lock_guard lock(mutex_);
  return shortcuts_;
}
std::vector<DialogRequest> ModelBackend::dialogs() const {
  std::lock_guard lock(mutex_);
  return dialogs_;
}
std::map<std::string, TrayItem> ModelBackend::tray_items() const {
  std::lock_guard lock(mutex_);
  return tray_;
}
std::optional<std::string> ModelBackend::badge() const {
  std::lock_guard lock(mutex_);
  return badge_;
}
std::vector<int> ModelBackend::attention_requests() const {
  std::lock_guard lock(mutex_);
  return attention_;
}

}  // namespace framework
