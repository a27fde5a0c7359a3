// The desktop as the X server and the window manager's hints tell it, over
// connections of core/x11_connection.
#include <algorithm>
#include <mutex>

#include "core/files.hpp"
#include "core/text.hpp"
#include "core/x11_connection.hpp"
#include "framework/frontmost/desktop.hpp"

// Last: the X headers define macros (Status, Bool, None) that our headers
// would trip over.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace frontmost::x11 {

namespace {

// Held by each public function from before the connection opens until it returns.
std::mutex x_mutex;  // one query at a time

// A property's raw items (8-, 16- or 32-bit items, the latter as longs).
struct Property {
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  // Only the container matching `format` is filled. A 16-bit property leaves both empty although
  // `count` is set.
  std::string bytes;           // format 8
  std::vector<long> longs;     // format 32
};

// Copies a property out of Xlib's buffer and frees the buffer. The length limit counts 32-bit
// units, so 1 << 20 reads at most 4 MiB. A property can come back present with no items, so
// callers that need one test for empty.
std::optional<Property> get_property(Display* d, Window w, Atom name, Atom type = AnyPropertyType) {
  Atom actual_type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  int status = XGetWindowProperty(d, w, name, 0, 1 << 20, False, type, &actual_type, &format, &count, &after, &data);
  if (status != Success || actual_type == None || !data) {
    if (data) XFree(data);
    return std::nullopt;
  }
  Property p;
  p.type = actual_type;
  p.format = format;
  p.count = count;
  if (format == 8) p.bytes.assign(reinterpret_cast<const char*>(data), count);
  // Xlib hands over 32-bit items as C longs, 8 bytes each on 64-bit Linux; reading them as int32_t
  // would split every item in two.
  if (format == 32) p.longs.assign(reinterpret_cast<const long*>(data), reinterpret_cast<const long*>(data) + count);
  XFree(data);
  return p;
}

Atom atom(Display* d, const char* name) { return XInternAtom(d, name, False); }

// The class part of WM_CLASS ("instance\0class\0").
std::optional<std::string> wm_class(Display* d, Window w) {
  auto p = get_property(d, w, XA_WM_CLASS, XA_STRING);
  if (!p || p->format != 8) return std::nullopt;
  // For "term\0Term\0" the first NUL is at 4, the rest is "Term\0", and cutting at its NUL leaves
  // "Term". Without a first NUL there is no class part.
  auto first = p->bytes.find('\0');
  if (first == std::string::npos) return std::nullopt;
  std::string cls = p->bytes.substr(first + 1);
  if (auto end = cls.find('\0'); end != std::string::npos) cls.resize(end);
  if (cls.empty()) return std::nullopt;
  return cls;
}

std::optional<int32_t> wm_pid(Display* d, Window w) {
  auto p = get_property(d, w, atom(d, "_NET_WM_PID"), XA_CARDINAL);
  if (!p || p->format != 32 || p->longs.empty()) return std::nullopt;
  return static_cast<int32_t>(p->longs[0]);
}

std::string latin1_to_utf8(std::string_view s) {
  std::string out;
  // A Latin-1 byte equals its code point, so 0xE9 becomes the two bytes C3 A9. The unsigned type
  // keeps bytes above 0x7F from turning negative.
  for (unsigned char c : s) text::append_utf8(out, c);
  return out;
}

std::optional<std::string> title_of(Display* d, Window w) {
  // The UTF-8 title is preferred. The older WM_NAME may have any type: STRING is Latin-1 and is
  // converted, other types pass as raw bytes.
  if (auto p = get_property(d, w, atom(d, "_NET_WM_NAME"), atom(d, "UTF8_STRING")); p && p->format == 8)
    return p->bytes;
  if (auto p = get_property(d, w, XA_WM_NAME); p && p->format == 8)
    return p->type == XA_STRING ? latin1_to_utf8(p->bytes) : p->bytes;
  return std::nullopt;
}

std::optional<std::string> process_name(int32_t pid) {
  if (pid <= 0) return std::nullopt;
  // The kernel ends this name with a newline, hence the trim, and cuts it to 15 characters, so a
  // long program name arrives shortened.
  auto comm = files::read_regular("/proc/" + std::to_string(pid) + "/comm", 4096);
  if (!comm) return std::nullopt;
  std::string name(text::trim_end(*comm));
  if (name.empty()) return std::nullopt;
  return name;
}

std::optional<int32_t> layer_of(Display* d, Window w) {
  auto p = get_property(d, w, atom(d, "_NET_WM_STATE"), XA_ATOM);
  if (!p || p->format != 32) return std::nullopt;
  Atom above = atom(d, "_NET_WM_STATE_ABOVE");
  // The state is a list of atoms, and the window counts as raised if one of them is ABOVE.
  // Otherwise the layer stays absent, as it does when the property cannot be read.
  for (long a : p->longs)
    if (static_cast<Atom>(a) == above) return 25;
  return std::nullopt;
}

}  // namespace

// The outer optional is empty only when no display opens, which sends the caller to the model.
// Every later failure returns an empty inner optional, so the X server's answer stands.
std::optional<std::optional<FrontmostApplication>> frontmost_application() {
  std::lock_guard lock(x_mutex);
  auto connection = ::x11::Connection::open();
  if (!connection) return std::nullopt;
  Display* d = connection->display();
  auto active = get_property(d, DefaultRootWindow(d), atom(d, "_NET_ACTIVE_WINDOW"), XA_WINDOW);
  // Window managers set this property to 0 when no window is active.
  if (!active || active->format != 32 || active->longs.empty() || active->longs[0] == 0)
    return std::optional<FrontmostApplication>();
  Window w = static_cast<Window>(active->longs[0]);
  FrontmostApplication front;
  front.bundle_id = wm_class(d, w);
  front.pid = wm_pid(d, w);
  front.title = title_of(d, w);
  // The window can vanish between these requests. Checking once after all three discards the whole
  // answer rather than returning a half-filled one.
  if (connection->sync_error()) return std::optional<FrontmostApplication>();
  return std::optional<FrontmostApplication>(std::move(front));
}

std::optional<std::optional<std::vector<DesktopWindow>>> on_screen_windows() {
  std::lock_guard lock(x_mutex);
  auto connection = ::x11::Connection::open();
  if (!connection) return std::nullopt;
  Display* d = connection->display();
  Window root = DefaultRootWindow(d);

  // Bottom to top, from the window manager's list or else the tree.
  std::vector<Window> stacking;
  // Without a usable list from the window manager, the root's children serve instead; XQueryTree
  // gives them in the same bottom-to-top order.
  if (auto list = get_property(d, root, atom(d, "_NET_CLIENT_LIST_STACKING"), XA_WINDOW);
      list && list->format == 32 && !list->longs.empty()) {
    for (long w : list->longs) stacking.push_back(static_cast<Window>(w));
  } else {
    Window root_back = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(d, root, &root_back, &parent, &children, &count))
      return std::optional<std::vector<DesktopWindow>>();
    stacking.assign(children, children + count);
    if (children) XFree(children);
  }
  // Callers expect the front first: A, B, C with C on top becomes C, B, A.
  std::reverse(stacking.begin(), stacking.end());

  std::vector<DesktopWindow> windows;
  for (Window w : stacking) {
    // A lost connection gives no list rather than a part of one that would look complete.
    if (connection->lost()) return std::optional<std::vector<DesktopWindow>>();
    (void)connection->sync_error();  // an error of an earlier window is not this one's
    XWindowAttributes attrs{};
    // IsViewable requires the window and all its ancestors to be mapped, so hidden windows are
    // left out.
    if (!XGetWindowAttributes(d, w, &attrs) || attrs.map_state != IsViewable) continue;
    DesktopWindow entry;
    entry.owner = wm_class(d, w);
    auto pid = wm_pid(d, w);
    // The process name stands in only when the window has no class.
    if (!entry.owner && pid) entry.owner = process_name(*pid);
    entry.title = title_of(d, w);
    entry.layer = layer_of(d, w);
    if (connection->sync_error()) continue;  // gone while we looked
    windows.push_back(std::move(entry));
  }
  return std::optional<std::vector<DesktopWindow>>(std::move(windows));
}

bool activate_application(int32_t pid) {
  std::lock_guard lock(x_mutex);
  auto connection = ::x11::Connection::open();
  if (!connection) return false;
  Display* d = connection->display();
  Window root = DefaultRootWindow(d);
  auto list = get_property(d, root, atom(d, "_NET_CLIENT_LIST_STACKING"), XA_WINDOW);
  // True says that a display was there, not that a window was found. Returning false would make
  // the caller record the activation in the model.
  if (!list || list->format != 32) return true;
  Atom active = atom(d, "_NET_ACTIVE_WINDOW");
  // Bottom to top, so that the window that was on top ends on top again.
  for (long item : list->longs) {
    Window w = static_cast<Window>(item);
    // A window without a pid never matches. The pid is read before the error check so that a
    // failure of this very read is seen there.
    bool ours = wm_pid(d, w) == pid;
    if (connection->sync_error() || !ours) continue;  // gone, or another application's
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = active;
    e.xclient.format = 32;
    e.xclient.data.l[0] = 2;  // asked for by the user's own tool, not an application
    e.xclient.data.l[1] = CurrentTime;
    // The message names the window but goes to the root with these two masks, which is how it
    // reaches the window manager.
    XSendEvent(d, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  }
  (void)connection->sync_error();
  return true;
}

}  // namespace frontmost::x11
