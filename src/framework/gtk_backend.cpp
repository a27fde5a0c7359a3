#include "framework/gtk_backend.hpp"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <map>

#include "framework/app.hpp"

// Xlib's macro, from gdkx.h, would rename our Status.
#undef Status

namespace framework {

namespace {

int points(double v) { return static_cast<int>(std::lround(v)); }

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  // The application decides: it hides the window or closes it.
  WindowEvent e;
  e.kind = WindowEvent::Kind::CloseRequested;
  static_cast<Window*>(data)->deliver(std::move(e));
  return TRUE;
}

gboolean on_focus(GtkWidget*, GdkEventFocus* event, gpointer data) {
  WindowEvent e;
  e.kind = WindowEvent::Kind::Focused;
  e.focused = event->in != 0;
  static_cast<Window*>(data)->deliver(std::move(e));
  return FALSE;
}

}  // namespace

struct GtkBackend::Impl {
  std::map<std::string, GtkWidget*> windows;  // by label; main thread only
  GMainLoop* loop = nullptr;
  const std::function<bool()>* step = nullptr;
  std::atomic<bool> wake_pending{false};

  GtkWidget* find(const Window& window) const {
    auto it = windows.find(window.label());
    return it == windows.end() ? nullptr : it->second;
  }

  static gboolean on_wake(gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->wake_pending = false;
    if (self->step && !(*self->step)()) g_main_loop_quit(self->loop);
    return G_SOURCE_REMOVE;
  }
};

GtkBackend::GtkBackend()
    : impl_(std::make_unique<Impl>()),
      model_(ModelBackend::Options{.use_system_opener = true, .desktop_tray = true}) {}

GtkBackend::~GtkBackend() = default;

Result<std::shared_ptr<GtkBackend>> GtkBackend::open() {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return fail("no display");
  // Without a GPU, WebKit's accelerated paths abort or paint nothing.
  ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(nullptr, nullptr)) return fail(std::string("cannot open display ") + display);
  return std::shared_ptr<GtkBackend>(new GtkBackend());
}

// --- the loop ----------------------------------------------------------------------------

void GtkBackend::run_event_loop(const std::function<bool()>& step) {
  impl_->loop = g_main_loop_new(nullptr, FALSE);
  impl_->step = &step;
  if (step()) g_main_loop_run(impl_->loop);
  impl_->step = nullptr;
  g_main_loop_unref(impl_->loop);
  impl_->loop = nullptr;
}

void GtkBackend::wake_event_loop() {
  // One pending wake is enough: it runs everything queued by then.
  if (!impl_->wake_pending.exchange(true)) g_idle_add(&Impl::on_wake, impl_.get());
}

// --- windows -----------------------------------------------------------------------------

void GtkBackend::window_created(Window& window) {
  const WindowSettings& s = window.settings();
  GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(widget);
  gtk_window_set_title(win, s.title.c_str());
  gtk_window_set_default_size(win, std::max(1, points(s.inner_size.width)), std::max(1, points(s.inner_size.height)));
  GdkGeometry hints{};
  int mask = 0;
  if (s.min_inner_size) {
    hints.min_width = points(s.min_inner_size->width);
    hints.min_height = points(s.min_inner_size->height);
    mask |= GDK_HINT_MIN_SIZE;
  }
  if (s.max_inner_size) {
    hints.max_width = points(s.max_inner_size->width);
    hints.max_height = points(s.max_inner_size->height);
    mask |= GDK_HINT_MAX_SIZE;
  }
  if (mask) gtk_window_set_geometry_hints(win, nullptr, &hints, static_cast<GdkWindowHints>(mask));
  gtk_window_set_resizable(win, s.resizable);
  gtk_window_set_decorated(win, s.decorations);
  gtk_window_set_keep_above(win, s.always_on_top);
  gtk_window_set_keep_below(win, s.always_on_bottom);
  gtk_window_set_skip_taskbar_hint(win, s.skip_taskbar);
  gtk_window_set_accept_focus(win, s.focusable);
  gtk_window_set_focus_on_map(win, s.focus);
  if (s.visible_on_all_workspaces) gtk_window_stick(win);
  if (s.center) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  else if (s.x && s.y) gtk_window_move(win, points(*s.x), points(*s.y));
  if (s.maximized) gtk_window_maximize(win);
  if (s.fullscreen) gtk_window_fullscreen(win);

  WebKitWebView* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_enable_javascript(settings, !s.javascript_disabled);
  if (s.transparent) {
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(widget))) gtk_widget_set_visual(widget, rgba);
    gtk_widget_set_app_paintable(widget, TRUE);
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
  }
  gtk_container_add(GTK_CONTAINER(widget), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));

  g_signal_connect(widget, "delete-event", G_CALLBACK(on_delete), &window);
  g_signal_connect(widget, "focus-in-event", G_CALLBACK(on_focus), &window);
  g_signal_connect(widget, "focus-out-event", G_CALLBACK(on_focus), &window);
  impl_->windows[s.label] = widget;
  if (s.visible) gtk_widget_show(widget);
}

Status GtkBackend::window_request(Window& window, std::string_view verb) {
  if (verb == "create") return {};
  GtkWidget* widget = impl_->find(window);
  if (!widget) return fail("window not found");
  if (verb == "show") {
    gtk_widget_show(widget);
  } else if (verb == "hide") {
    gtk_widget_hide(widget);
  } else if (verb == "focus") {
    gtk_window_present(GTK_WINDOW(widget));
  } else if (verb == "close") {
    impl_->windows.erase(window.label());
    gtk_widget_destroy(widget);
  }
  return {};
}

Result<uint32_t> GtkBackend::native_window_id(Window& window) {
  GtkWidget* widget = impl_->find(window);
  GdkWindow* native = widget ? gtk_widget_get_window(widget) : nullptr;
  if (!native) return fail("window has no native handle");
  return static_cast<uint32_t>(gdk_x11_window_get_xid(native));
}

int64_t GtkBackend::web_content_pid(Window&) { return 0; }  // WebKitGTK does not expose it

Status GtkBackend::apply_native_overrides(Window& window, std::span<const NativeOverride> overrides) {
  GtkWidget* widget = impl_->find(window);
  if (!widget) return fail("window not found");
  GtkWindow* win = GTK_WINDOW(widget);
  for (const auto& o : overrides) {
    switch (o.kind) {
      case NativeOverride::Kind::Level:
        gtk_window_set_keep_above(win, o.value > 0);
        break;
      case NativeOverride::Kind::CollectionBehavior:
        if (o.value & 0x1) gtk_window_stick(win);
        if (o.value & 0x40) {
          gtk_window_set_skip_taskbar_hint(win, TRUE);
          gtk_window_set_skip_pager_hint(win, TRUE);
        }
        break;
      case NativeOverride::Kind::Shadow:
      case NativeOverride::Kind::Movable:
        break;  // no X11 form
    }
  }
  return {};
}

// --- the desktop -------------------------------------------------------------------------

std::vector<Monitor> GtkBackend::monitors() {
  std::vector<Monitor> out;
  GdkDisplay* display = gdk_display_get_default();
  int n = gdk_display_get_n_monitors(display);
  for (int i = 0; i < n; ++i) {
    GdkMonitor* m = gdk_display_get_monitor(display, i);
    GdkRectangle g;
    gdk_monitor_get_geometry(m, &g);
    int scale = std::max(1, gdk_monitor_get_scale_factor(m));
    const char* model = gdk_monitor_get_model(m);
    out.push_back(Monitor{model && *model ? model : "Monitor " + std::to_string(i + 1),
                          {g.x * scale, g.y * scale},
                          {static_cast<uint32_t>(g.width * scale), static_cast<uint32_t>(g.height * scale)},
                          static_cast<double>(scale)});
  }
  return out;
}

Result<PhysicalPosition> GtkBackend::cursor_position() {
  GdkDisplay* display = gdk_display_get_default();
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  if (!pointer) return fail("pointer position unknown");
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  GdkMonitor* m = gdk_display_get_monitor_at_point(display, x, y);
  int scale = m ? std::max(1, gdk_monitor_get_scale_factor(m)) : 1;
  return PhysicalPosition{x * scale, y * scale};
}

Status GtkBackend::observe(DesktopNotification which, std::function<void()> handler) {
  return model_.observe(which, std::move(handler));
}
Status GtkBackend::emit_failure(std::string_view) { return {}; }
Status GtkBackend::open_url(const std::string& url) { return model_.open_url(url); }
Status GtkBackend::reveal_path(const std::filesystem::path& path) { return model_.reveal_path(path); }
Status GtkBackend::notify(const std::string& title, const std::string& body) { return model_.notify(title, body); }
std::optional<std::vector<std::filesystem::path>> GtkBackend::dialog(const DialogRequest& request) {
  return model_.dialog(request);
}
Status GtkBackend::register_shortcut(const std::string& accelerator) { return model_.register_shortcut(accelerator); }
Status GtkBackend::tray_create(const TrayItem& item, TrayListener listener) {
  return model_.tray_create(item, std::move(listener));
}
Status GtkBackend::tray_update(const TrayItem& item) { return model_.tray_update(item); }
void GtkBackend::set_badge(std::optional<std::string> label) { model_.set_badge(std::move(label)); }
void GtkBackend::request_attention(int kind) { model_.request_attention(kind); }

}  // namespace framework
