#pragma once
// The platform half of the framework: what a window, the tray, the dock, the
// opener, dialogs, notifications and global shortcuts do on the desktop. The
// model backend (model_backend.hpp) is headless and deterministic.
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "framework/config.hpp"
#include "framework/types.hpp"

namespace framework {

class Window;

// The origin of the application's own pages.
inline constexpr std::string_view kOwnOrigin = "app://localhost";

// One answer of the own pages' protocol.
struct PageResponse {
  int status = 200;
  std::string mime_type;
  std::vector<std::pair<std::string, std::string>> headers;  // besides the content type
  std::string body;
};
// Answers one request of the own pages by its path ("/index.html"); main
// thread.
using PageServer = std::function<PageResponse(std::string_view path)>;

enum class DialogKind { Message, Open, Save };

// How a message dialog presents itself.
enum class MessageKind { Info, Warning, Error };

// A file dialog's filter: its name and the extensions it shows (without the
// dot, any case).
struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
  bool operator==(const FileFilter&) const = default;
};

struct DialogRequest {
  DialogKind kind = DialogKind::Open;
  std::string title;
  std::string message;  // what a message dialog says
  bool directory = false;
  bool multiple = false;
  std::optional<std::filesystem::path> default_path;
  // A message's look and buttons: an OK button, and a cancelling one when
  // `cancel_button`; empty labels are the desktop's own ("OK", "Cancel").
  MessageKind message_kind = MessageKind::Info;
  bool cancel_button = false;
  std::string ok_label;
  std::string cancel_label;
  std::vector<FileFilter> filters;  // a file dialog's, in order; none shows every file
};

struct TrayItem {
  std::string id;
  std::optional<std::string> title;  // drawn beside the image
  std::optional<std::string> tooltip;
  bool icon_as_template = false;
  std::optional<RgbaImage> image;    // what the icon shows
  std::optional<Menu> menu;
  bool menu_on_left_click = true;
  bool visible = true;
};

// Where a tray icon's user events go; both may be called from any thread.
struct TrayListener {
  std::string application_name;  // how a desktop panel names the icon
  std::function<void(TrayEvent)> on_tray_event;
  std::function<void(MenuEvent)> on_menu_event;
};

// One window operation, named by its verb: "create", "show", "hide",
// "focus", "close", "set_title", "set_position", "set_size",
// "set_always_on_top", "set_ignore_cursor_events", "minimize", "maximize",
// "unmaximize", "internal_toggle_maximize", "start_dragging". Only the field
// of the verb's value is meaningful.
struct WindowRequest {
  // A verb without a value.
  WindowRequest(std::string_view verb) : verb(verb) {}
  WindowRequest(const char* verb) : verb(verb) {}
  std::string_view verb;
  std::string_view title;     // set_title
  PhysicalPosition position;  // set_position: the outer position, physical pixels
  LogicalSize size;           // set_size: the inner size, logical, within the window's bounds
  bool on = false;            // set_always_on_top, set_ignore_cursor_events
};

class Backend {
 public:
  virtual ~Backend() = default;

  virtual std::vector<Monitor> monitors() = 0;
  // The mouse pointer, physical pixels of the desktop; fails when unknown.
  virtual Result<PhysicalPosition> cursor_position() = 0;

  // A window operation and the value it sets. The window's own record takes
  // the value once the desktop accepted it.
  virtual Status window_request(Window& window, const WindowRequest& request) = 0;

  // The window's native (X11) window id; fails with "window has no native
  // handle" while it has none. Main thread.
  virtual Result<uint32_t> native_window_id(Window& window) = 0;
  // The process id of the window's web content process, 0 when there is
  // none. Main thread.
  virtual int64_t web_content_pid(Window& window) = 0;

  // Applies native-window settings in order (window level, workspace
  // behaviour, shadow, dragging).
  virtual Status apply_native_overrides(Window& window, std::span<const NativeOverride> overrides) = 0;

  // Calls `handler` on every such notification, on the thread that posts it,
  // for the life of the process. Fails when this desktop cannot report them.
  virtual Status observe(DesktopNotification which, std::function<void()> handler) = 0;

  virtual Status emit_failure(std::string_view event) = 0;

  virtual Status open_url(const std::string& url) = 0;
  virtual Status reveal_path(const std::filesystem::path& path) = 0;
  virtual Status notify(const std::string& title, const std::string& body) = 0;
  // The chosen paths; nothing when the user cancelled.
  virtual std::optional<std::vector<std::filesystem::path>> dialog(const DialogRequest& request) = 0;

  virtual Status register_shortcut(const std::string& accelerator) = 0;

  // A status-area icon; its user events go to `listener`. tray_update
  // replaces what an existing icon shows.
  virtual Status tray_create(const TrayItem& item, TrayListener listener) = 0;
  virtual Status tray_update(const TrayItem& item) = 0;

  // The dock badge label (nothing removes it) and an attention request.
  virtual void set_badge(std::optional<std::string> label) = 0;
  virtual void request_attention(int kind) = 0;

  // Where the own pages (kOwnOrigin) come from; set before windows are
  // created. A desktop without pages ignores it.
  virtual void serve_pages(PageServer server) { (void)server; }

  // A window now exists in the application (configured at start or created
  // later); a desktop builds its native window here. Main thread.
  virtual void window_created(Window& window) { (void)window; }

  // A desktop with an event loop of its own runs it on the main thread:
  // `step` runs the application's queued work and answers false once the
  // loop should end; it is called at the start and after every wake (any
  // thread may wake the loop).
  virtual bool has_event_loop() const { return false; }
  virtual void run_event_loop(const std::function<bool()>& step) { (void)step; }
  virtual void wake_event_loop() {}
};

}  // namespace framework
