#include "framework/gtk_windows.hpp"

#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "framework/app.hpp"
#include "framework/gtk_backend.hpp"
#include "framework/uri_list.hpp"

// Last: Xlib's macros would rename our Status and Window.
#include <X11/extensions/XI2.h>
#include <gdk/gdkx.h>
#undef Status

namespace framework::gtk_windows {

// --- the thread that runs GTK ------------------------------------------------------------

namespace {

std::atomic<bool> gtk_started{false};
std::thread::id gtk_thread;

struct Call {
  std::function<void()> work;
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;

  static gboolean run(gpointer data) {
    auto& call = **static_cast<std::shared_ptr<Call>*>(data);
    call.work();
    std::lock_guard lock(call.mutex);
    call.done = true;
    call.cv.notify_all();
    return G_SOURCE_REMOVE;
  }
  static void release(gpointer data) { delete static_cast<std::shared_ptr<Call>*>(data); }
};

}  // namespace

void set_gtk_thread() {
  gtk_thread = std::this_thread::get_id();
  gtk_started = true;
}

bool on_gtk_thread() { return gtk_started && gtk_thread == std::this_thread::get_id(); }

bool run_on_gtk_thread(std::function<void()> work, std::chrono::milliseconds limit) {
  if (on_gtk_thread()) {
    work();
    return true;
  }
  auto call = std::make_shared<Call>();
  call->work = std::move(work);
  g_idle_add_full(G_PRIORITY_DEFAULT, &Call::run, new std::shared_ptr<Call>(call), &Call::release);
  std::unique_lock lock(call->mutex);
  return call->cv.wait_for(lock, limit, [&] { return call->done; });
}

// --- requests ----------------------------------------------------------------------------

namespace {

int scale_of(GtkWidget* widget) { return std::max(1, gtk_widget_get_scale_factor(widget)); }

// GTK places and sizes windows in its own units: physical pixels divided by
// the window's scale.
int to_units(double physical, int scale) {
  double v = std::round(physical / scale);
  return static_cast<int>(std::clamp(v, -1e9, 1e9));
}

}  // namespace

Status apply(GtkWidget* widget, const WindowRequest& request) {
  GtkWindow* win = GTK_WINDOW(widget);
  std::string_view verb = request.verb;
  if (verb == "set_title") {
    gtk_window_set_title(win, std::string(request.title).c_str());
  } else if (verb == "set_position") {
    // A hidden window keeps the place for its next show: GTK applies it
    // when it maps the window.
    int scale = scale_of(widget);
    gtk_window_move(win, to_units(request.position.x, scale), to_units(request.position.y, scale));
  } else if (verb == "set_size") {
    // The framework's logical units are the desktop's points, as GTK's are.
    auto side = [](double v) { return static_cast<int>(std::clamp(std::round(v), 1.0, 1e6)); };
    gtk_window_resize(win, side(request.size.width), side(request.size.height));
  } else if (verb == "set_always_on_top") {
    gtk_window_set_keep_above(win, request.on);
  } else if (verb == "set_ignore_cursor_events") {
    // An empty input shape lets the pointer through to what lies below.
    if (request.on) {
      cairo_region_t* none = cairo_region_create();
      gtk_widget_input_shape_combine_region(widget, none);
      cairo_region_destroy(none);
    } else {
      gtk_widget_input_shape_combine_region(widget, nullptr);
    }
  } else if (verb == "minimize") {
    gtk_window_iconify(win);
  } else if (verb == "maximize") {
    gtk_window_maximize(win);
  } else if (verb == "unmaximize") {
    gtk_window_unmaximize(win);
  } else if (verb == "internal_toggle_maximize") {
    if (gtk_window_is_maximized(win)) gtk_window_unmaximize(win);
    else gtk_window_maximize(win);
  } else if (verb == "start_dragging") {
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(widget)));
    if (!pointer) return fail("pointer position unknown");
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(win, GDK_BUTTON_PRIMARY, x, y, gtk_get_current_event_time());
  }
  return {};
}

// --- events ------------------------------------------------------------------------------

namespace {

GdkAtom uri_list_atom() { return gdk_atom_intern_static_string("text/uri-list"); }

// What one window's events need between signals; lives as long as the GTK
// window.
struct Tracker {
  Window* window = nullptr;
  GtkWidget* widget = nullptr;
  std::optional<PhysicalPosition> position;
  std::optional<PhysicalSize> size;
  int scale = 0;
  // The focus as last delivered, and the check of a loss that is pending.
  bool focused = false;
  guint focus_check = 0;
  // The drag of files over the view, while one is on it.
  GdkDragContext* drag = nullptr;
  bool entered = false;
  bool dropping = false;
  guint leave_source = 0;

  ~Tracker() {
    cancel_leave();
    if (focus_check) g_source_remove(focus_check);
  }

  void deliver(WindowEvent event) {
    event.scale_factor = scale;
    window->deliver(std::move(event));
  }
  void drag_event(DragDropKind kind, std::vector<std::filesystem::path> paths) {
    WindowEvent e;
    e.kind = WindowEvent::Kind::DragDrop;
    e.drag = kind;
    e.paths = std::move(paths);
    deliver(std::move(e));
  }
  void cancel_leave() {
    if (leave_source) g_source_remove(leave_source);
    leave_source = 0;
  }
  void end_drag() {
    drag = nullptr;
    entered = dropping = false;
    cancel_leave();
  }
};

PhysicalSize physical_size(GtkWidget* widget, int scale) {
  int w = 0, h = 0;
  gtk_window_get_size(GTK_WINDOW(widget), &w, &h);
  return PhysicalSize{static_cast<uint32_t>(std::max(0, w) * scale), static_cast<uint32_t>(std::max(0, h) * scale)};
}

// Where the window starts: what later configures are measured against.
void on_realize(GtkWidget* widget, gpointer data) {
  auto* t = static_cast<Tracker*>(data);
  t->scale = scale_of(widget);
  int x = 0, y = 0;
  gtk_window_get_position(GTK_WINDOW(widget), &x, &y);
  t->position = PhysicalPosition{x * t->scale, y * t->scale};
  t->size = physical_size(widget, t->scale);
}

gboolean on_configure(GtkWidget* widget, GdkEventConfigure*, gpointer data) {
  auto* t = static_cast<Tracker*>(data);
  t->scale = scale_of(widget);
  int x = 0, y = 0;
  gtk_window_get_position(GTK_WINDOW(widget), &x, &y);
  PhysicalPosition position{x * t->scale, y * t->scale};
  PhysicalSize size = physical_size(widget, t->scale);
  if (position != t->position) {
    t->position = position;
    WindowEvent e;
    e.kind = WindowEvent::Kind::Moved;
    e.position = position;
    t->deliver(std::move(e));
  }
  if (size != t->size) {
    t->size = size;
    WindowEvent e;
    e.kind = WindowEvent::Kind::Resized;
    e.size = size;
    t->deliver(std::move(e));
  }
  return FALSE;
}

void on_scale(GtkWidget* widget, GParamSpec*, gpointer data) {
  auto* t = static_cast<Tracker*>(data);
  int scale = scale_of(widget);
  if (scale == t->scale) return;
  t->scale = scale;
  WindowEvent e;
  e.kind = WindowEvent::Kind::ScaleFactorChanged;
  e.size = physical_size(widget, scale);
  t->size = e.size;
  t->deliver(std::move(e));
}

void deliver_focus(Tracker* t, bool focused) {
  if (focused == t->focused) return;
  t->focused = focused;
  WindowEvent e;
  e.kind = WindowEvent::Kind::Focused;
  e.focused = focused;
  t->deliver(std::move(e));
}

// Whether the X server's input focus is on the window or inside it. GDK
// counts a window as unfocused while a keyboard grab holds the keys (a
// global shortcut's own grab among them, and the focus moving to a window
// mapped while it lasts), until the grab ends: the keys still come to this
// window after it, so that is no loss.
bool holds_input_focus(GtkWidget* widget) {
  GdkWindow* own = gtk_widget_get_window(widget);
  if (!own || !GDK_IS_X11_WINDOW(own)) return false;
  GdkDisplay* display = gdk_window_get_display(own);
  ::Display* x = GDK_DISPLAY_XDISPLAY(display);
  const ::Window xid = GDK_WINDOW_XID(own);
  gdk_x11_display_error_trap_push(display);
  ::Window at = None;
  int revert = 0;
  XGetInputFocus(x, &at, &revert);
  bool held = false;
  // The focus may rest on a window inside ours: walk up to the root.
  for (int depth = 0; at != None && at != PointerRoot && depth < 32 && !held; ++depth) {
    held = at == xid;
    ::Window root = None, parent = None, *children = nullptr;
    unsigned count = 0;
    if (held || !XQueryTree(x, at, &root, &parent, &children, &count)) break;
    if (children) XFree(children);
    at = parent == root ? None : parent;
  }
  gdk_x11_display_error_trap_pop_ignored(display);
  return held;
}

struct FocusCheck {
  Tracker* tracker;
  GtkWindow* window;
  static gboolean run(gpointer data) {
    auto* c = static_cast<FocusCheck*>(data);
    c->tracker->focus_check = 0;
    deliver_focus(c->tracker, gtk_window_has_toplevel_focus(c->window) || holds_input_focus(GTK_WIDGET(c->window)));
    return G_SOURCE_REMOVE;
  }
  static void release(gpointer data) { delete static_cast<FocusCheck*>(data); }
};

// A loss counts once the events read with it are handled, and only if the
// keys no longer come here: without a window manager, a window shown under
// the pointer while a key grab ends loses the focus and gets it back in
// one breath, or only when the grab ends, and neither is a loss.
void check_focus_soon(Tracker* t) {
  if (t->focus_check) return;
  t->focus_check = g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, &FocusCheck::run, new FocusCheck{t, GTK_WINDOW(t->widget)},
                                   &FocusCheck::release);
}

gboolean on_focus(GtkWidget*, GdkEventFocus* event, gpointer data) {
  auto* t = static_cast<Tracker*>(data);
  if (event->in) {
    if (t->focus_check) g_source_remove(t->focus_check);
    t->focus_check = 0;
    deliver_focus(t, true);
  } else {
    check_focus_soon(t);
  }
  return FALSE;
}

// While a keyboard grab lasts GDK tells no focus change, so the focus
// leaving for another window then would go unheard: the X server's own
// focus-outs ask too.
GdkFilterReturn on_x_event(GdkXEvent* xevent, GdkEvent*, gpointer data) {
  const auto* e = static_cast<const XEvent*>(xevent);
  static int input_extension = -1;
  if (input_extension < 0) {
    int event = 0, error = 0;
    if (!XQueryExtension(e->xany.display, "XInputExtension", &input_extension, &event, &error)) input_extension = 0;
  }
  bool focus_out = e->type == FocusOut || (e->type == GenericEvent && e->xcookie.extension == input_extension &&
                                           e->xcookie.evtype == XI_FocusOut);
  if (focus_out) check_focus_soon(static_cast<Tracker*>(data));
  return GDK_FILTER_CONTINUE;
}

void watch_x_focus(GtkWidget* widget, gpointer data) {
  if (GdkWindow* own = gtk_widget_get_window(widget)) gdk_window_add_filter(own, on_x_event, data);
}

void unwatch_x_focus(GtkWidget* widget, gpointer data) {
  if (GdkWindow* own = gtk_widget_get_window(widget)) gdk_window_remove_filter(own, on_x_event, data);
}

void on_destroy(GtkWidget*, gpointer data) {
  WindowEvent e;
  e.kind = WindowEvent::Kind::Destroyed;
  static_cast<Tracker*>(data)->deliver(std::move(e));
}

bool offers_uris(GdkDragContext* context) {
  for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next)
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list_atom()) return true;
  return false;
}

// A drag that offers a URI list is the window's, not the page's: its data
// is asked for once on entering (Enter) and again on the drop (Drop).
void take_drag(Tracker* t, GtkWidget* view, GdkDragContext* context, guint time) {
  t->end_drag();
  t->drag = context;
  gtk_drag_get_data(view, context, uri_list_atom(), time);
}

gboolean on_drag_motion(GtkWidget* view, GdkDragContext* context, gint, gint, guint time, gpointer data) {
  auto* t = static_cast<Tracker*>(data);
  if (!offers_uris(context)) return FALSE;  // the page's own drag and drop
  if (t->drag != context) take_drag(t, view, context, time);
  t->cancel_leave();
  GdkDragAction action = (gdk_drag_context_get_actions(context) & GDK_ACTION_COPY)
                             ? GDK_ACTION_COPY
                             : gdk_drag_context_get_suggested_action(context);
  gdk_drag_status(context, action, time);
  return TRUE;
}

gboolean on_drag_drop(GtkWidget* view, GdkDragContext* context, gint, gint, guint time, gpointer data) {
  auto* t = static_cast<Tracker*>(data);
  if (t->drag != context) {
    if (!offers_uris(context)) return FALSE;
    take_drag(t, view, context, time);
    t->entered = true;  // dropped at once: no Enter of its own
  } else {
    gtk_drag_get_data(view, context, uri_list_atom(), time);
  }
  t->dropping = true;
  t->cancel_leave();
  return TRUE;
}

void on_drag_data(GtkWidget* view, GdkDragContext* context, gint, gint, GtkSelectionData* selection, guint,
                  guint time, gpointer data) {
  auto* t = static_cast<Tracker*>(data);
  if (t->drag != context) return;
  g_signal_stop_emission_by_name(view, "drag-data-received");
  std::vector<std::filesystem::path> paths;
  const guchar* bytes = gtk_selection_data_get_data(selection);
  gint length = gtk_selection_data_get_length(selection);
  if (bytes && length > 0)
    paths = paths_from_uri_list(std::string_view(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length)));
  if (t->dropping) {
    bool any = !paths.empty();
    if (any) t->drag_event(DragDropKind::Drop, std::move(paths));
    t->end_drag();
    gtk_drag_finish(context, any, FALSE, time);
  } else if (!t->entered) {
    t->entered = true;
    if (!paths.empty()) t->drag_event(DragDropKind::Enter, std::move(paths));
  }
}

// GTK reports leaving just before a drop too: the drag has left only if no
// drop follows at once.
gboolean leave_if_no_drop(gpointer data) {
  auto* t = static_cast<Tracker*>(data);
  t->leave_source = 0;
  if (t->drag && !t->dropping) {
    bool entered = t->entered;
    t->end_drag();
    if (entered) t->drag_event(DragDropKind::Leave, {});
  }
  return G_SOURCE_REMOVE;
}

void on_drag_leave(GtkWidget* view, GdkDragContext* context, guint, gpointer data) {
  auto* t = static_cast<Tracker*>(data);
  if (t->drag != context) return;
  g_signal_stop_emission_by_name(view, "drag-leave");
  if (!t->dropping && !t->leave_source) t->leave_source = g_idle_add(leave_if_no_drop, t);
}

void release_tracker(gpointer data) { delete static_cast<Tracker*>(data); }

}  // namespace

void connect_events(Window& window, GtkWidget* widget, GtkWidget* view, bool file_drops) {
  auto* t = new Tracker;
  t->window = &window;
  t->widget = widget;
  t->scale = scale_of(widget);
  g_object_set_data_full(G_OBJECT(widget), "tessivar-window-events", t, release_tracker);
  g_signal_connect_after(widget, "realize", G_CALLBACK(on_realize), t);
  g_signal_connect_after(widget, "realize", G_CALLBACK(watch_x_focus), t);
  g_signal_connect(widget, "unrealize", G_CALLBACK(unwatch_x_focus), t);
  g_signal_connect(widget, "configure-event", G_CALLBACK(on_configure), t);
  g_signal_connect(widget, "notify::scale-factor", G_CALLBACK(on_scale), t);
  g_signal_connect(widget, "focus-in-event", G_CALLBACK(on_focus), t);
  g_signal_connect(widget, "focus-out-event", G_CALLBACK(on_focus), t);
  g_signal_connect(widget, "destroy", G_CALLBACK(on_destroy), t);
  if (!file_drops) return;
  // Connected first, these run before the view's own handlers.
  g_signal_connect(view, "drag-motion", G_CALLBACK(on_drag_motion), t);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), t);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data), t);
  g_signal_connect(view, "drag-leave", G_CALLBACK(on_drag_leave), t);
}

}  // namespace framework::gtk_windows

namespace framework {

namespace {
gboolean keep_turning(gpointer) { return G_SOURCE_CONTINUE; }
}  // namespace

bool GtkBackend::run_until_for_tests(const std::function<bool()>& done, std::chrono::milliseconds limit,
                                     const std::function<void()>& between) {
  // A short tick keeps the turns coming while nothing else happens; at the
  // lowest priority, it never keeps GTK's layout and painting waiting.
  guint tick = g_timeout_add_full(G_PRIORITY_LOW, 10, keep_turning, nullptr, nullptr);
  auto deadline = std::chrono::steady_clock::now() + limit;
  bool answered = false;
  while (!(answered = done()) && std::chrono::steady_clock::now() < deadline) {
    if (between) between();
    g_main_context_iteration(nullptr, TRUE);
  }
  g_source_remove(tick);
  return answered;
}

}  // namespace framework
