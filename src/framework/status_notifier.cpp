/*
 * Shows a tray icon on Linux desktops by serving two objects on the D-Bus session bus: the status
 * item and its menu. export_item connects, claims a bus name, registers both objects and starts a
 * thread with its own GLib main loop; from then on panel calls arrive there through on_call and
 * on_get. Clicks go out through the listener's callbacks on that thread. The owner changes the
 * icon with update, which swaps the shared TrayItem under the mutex and then signals what differs,
 * so that panels read it again.
 */
#include "framework/status_notifier.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "core/diag.hpp"
#include "core/gio_deadline.hpp"

namespace framework {

namespace {

constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr const char* kItemPath = "/StatusNotifierItem";
// The item's Menu property hands this path to the panel, and on_call and on_get compare against it
// to tell the two objects apart.
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
// Panels report no icon size; they draw status icons 22 points square.
constexpr double kPanelIconSize = 22;

// GDBus checks incoming calls and property reads against this description before the handlers see
// them, so the format strings used to unpack arguments rely on the signatures here. Replies must
// match the "out" arguments too. Change a signature here and in its handler together.
constexpr const char* kIntrospection = R"XML(
<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <property name="XAyatanaLabel" type="s" access="read"/>
    <property name="XAyatanaLabelGuide" type="s" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
    <signal name="XAyatanaNewLabel"><arg name="label" type="s"/><arg name="guide" type="s"/></signal>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/><arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/><arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/><arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/><arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/><arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/><arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/><arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/><arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/><arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg name="updatedProps" type="a(ia{sv})"/><arg name="removedProps" type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated"><arg name="revision" type="u"/><arg name="parent" type="i"/></signal>
    <signal name="ItemActivationRequested"><arg name="id" type="i"/><arg name="timestamp" type="u"/></signal>
  </interface>
</node>)XML";

// ARGB32 in network byte order, as the protocol carries pixmaps.
GVariant* pixmaps(const std::optional<RgbaImage>& image) {
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
  // An image without width, or whose buffer is not exactly width * height * 4 bytes, gives an
  // empty array, which also keeps the loop below inside the buffer. A 2 by 2 image needs 16 bytes.
  if (image && image->width && image->rgba.size() == size_t{image->width} * image->height * 4) {
    std::string argb(image->rgba.size(), '\0');
    for (size_t i = 0; i < argb.size(); i += 4) {
      // Alpha moves from last to first: the RGBA pixel 10 20 30 255 becomes 255 10 20 30. Writing
      // single bytes makes the result independent of the machine's byte order.
      argb[i] = image->rgba[i + 3];
      argb[i + 1] = image->rgba[i];
      argb[i + 2] = image->rgba[i + 1];
      argb[i + 3] = image->rgba[i + 2];
    }
    // GLib copies the bytes, so `argb` may go out of scope while the variant lives on.
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
    g_variant_builder_add(&list, "(ii@ay)", static_cast<gint32>(image->width), static_cast<gint32>(image->height),
                          bytes);
  }
  return g_variant_builder_end(&list);
}

// Menu labels use "_" for mnemonics; ours have none.
std::string menu_label(const std::string& label) {
  std::string out;
  for (char c : label) {
    // Doubling escapes the character: "a_b" is sent as "a__b" and drawn as "a_b", where a single
    // one would vanish and underline the b.
    if (c == '_') out += '_';
    out += c;
  }
  return out;
}

// An empty list of names asks for all properties, as the menu protocol defines it.
bool wanted(const std::vector<std::string>& names, const char* name) {
  if (names.empty()) return true;
  for (const auto& n : names)
    if (n == name) return true;
  return false;
}

// The "&s" format lends pointers into the variant; the strings are copied here, so the result
// stays valid after the caller releases the array.
std::vector<std::string> strings_of(GVariant* array) {
  std::vector<std::string> out;
  GVariantIter iter;
  g_variant_iter_init(&iter, array);
  const gchar* s;
  while (g_variant_iter_next(&iter, "&s", &s)) out.emplace_back(s);
  return out;
}

// Shared by all items of the process and raised atomically, so two items exported at the same time
// still get different bus names.
std::atomic<unsigned> exported_count{0};

}  // namespace

// State of one exported item. The GLib handles and the name are set by export_item before the
// thread starts and stay unchanged until destruction, so they are read without the mutex.
struct StatusNotifierItem::Impl {
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* bus = nullptr;
  GDBusNodeInfo* node = nullptr;
  guint item_registration = 0, menu_registration = 0, watch = 0;
  std::thread thread;
  std::string name;

  // Guards the item and the revision, which update changes on its caller's thread while panel
  // calls read them on `thread`. It is not recursive: helpers that say nothing of locking below,
  // such as entry and layout, expect the caller to hold it.
  std::mutex mutex;
  TrayItem item;
  TrayListener listener;
  // Grows by one with each menu change; GetLayout and the LayoutUpdated signal both carry it, so a
  // panel can tell whether its copy of the menu is old.
  uint32_t revision = 1;

  // Also cleans up after an export that failed halfway, hence the test before each step. The
  // thread ends first because its callbacks use this object; the context goes last because the
  // steps before it can still queue work there. As the thread is joined, the item must not be
  // destroyed from one of its own callbacks.
  ~Impl() {
    if (thread.joinable()) {
      g_main_loop_quit(loop);
      thread.join();
    }
    if (watch) g_bus_unwatch_name(watch);
    if (item_registration) g_dbus_connection_unregister_object(bus, item_registration);
    if (menu_registration) g_dbus_connection_unregister_object(bus, menu_registration);
    // The bus name is not released by a call of its own: the bus drops it when the connection
    // closes. The deadline keeps a bus that does not answer from holding up the destructor.
    if (bus) {
      (void)gio_deadline::with_deadline(std::chrono::seconds(2), [this](GCancellable* cancellable) {
        return g_dbus_connection_close_sync(bus, cancellable, nullptr);
      });
      g_object_unref(bus);
    }
    if (node) g_dbus_node_info_unref(node);
    if (loop) g_main_loop_unref(loop);
    if (context) {
      // What the watch and the registrations left queued.
      while (g_main_context_iteration(context, FALSE)) {
      }
      g_main_context_unref(context);
    }
  }

  // --- the item -------------------------------------------------------------------------

  GVariant* item_property(const char* name) {
    std::lock_guard lock(mutex);
    std::string_view p = name;
    if (p == "Category") return g_variant_new_string("ApplicationStatus");
    if (p == "Id") return g_variant_new_string(item.id.c_str());
    // The title property carries the application's name; the item's own title is text shown beside
    // the icon and goes out as XAyatanaLabel.
    if (p == "Title") return g_variant_new_string(listener.application_name.c_str());
    // Hiding the icon does not withdraw it from the bus: a passive item stays registered, and the
    // panel decides to leave it out.
    if (p == "Status") return g_variant_new_string(item.visible ? "Active" : "Passive");
    if (p == "WindowId") return g_variant_new_int32(0);
    if (p == "IconPixmap") return pixmaps(item.image);
    if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") return pixmaps(std::nullopt);
    // The four fields are icon name, icon pixmaps, title and description. The text goes into the
    // title and the rest stay empty; g_variant_new ends and consumes the builder.
    if (p == "ToolTip") {
      GVariantBuilder none;
      g_variant_builder_init(&none, G_VARIANT_TYPE("a(iiay)"));
      return g_variant_new("(sa(iiay)ss)", "", &none, item.tooltip.value_or("").c_str(), "");
    }
    // False tells the panel that the item handles a plain click itself, so that it calls Activate
    // instead of just opening the menu.
    if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (p == "Menu") return g_variant_new_object_path(kMenuPath);
    if (p == "XAyatanaLabel") return g_variant_new_string(item.title.value_or("").c_str());
    return g_variant_new_string("");  // the remaining names and paths: none
  }

  // Turns the panel's three activation calls into clicks of the left, right and middle button. The
  // protocol reports no separate press and release, so one event with the button up stands for the
  // whole click.
  void item_call(const char* method, GVariant* params) {
    std::string_view m = method;
    TrayEvent event;
    if (m == "Activate") event.button = MouseButton::Left;
    else if (m == "ContextMenu") event.button = MouseButton::Right;
    else if (m == "SecondaryActivate") event.button = MouseButton::Middle;
    else return;  // scrolling does nothing here
    // Read only after the other methods have left: Scroll carries an integer and a string, which
    // this format would not fit.
    gint32 x = 0, y = 0;
    g_variant_get(params, "(ii)", &x, &y);
    event.kind = TrayEvent::Kind::Click;
    event.button_state = MouseButtonState::Up;
    event.x = x;
    event.y = y;
    // The call gives one point and not the icon's bounds, so the rectangle starts at the click: a
    // click at (100, 5) gives position (100, 5) and a size of 22 by 22.
    event.rect_position = {event.x, event.y, false};
    event.rect_size = {kPanelIconSize, kPanelIconSize, true};
    // The callback is copied under the lock and called after it is released. A handler may
    // therefore call update, which takes the same mutex, without a deadlock.
    std::function<void(TrayEvent)> deliver;
    {
      std::lock_guard lock(mutex);
      event.id = item.id;
      deliver = listener.on_tray_event;
    }
    if (deliver) deliver(std::move(event));
  }

  // --- the menu: the root is 0, entry i is i + 1 ----------------------------------------

  const MenuItem* entry(gint32 id) const {
    // With three entries, id 3 gives items[2], while -1, 0 and 4 give null. The pointer leads into
    // the shared item and holds only while the caller keeps the mutex, since update replaces the
    // menu.
    if (!item.menu || id < 1 || static_cast<size_t>(id) > item.menu->items.size()) return nullptr;
    return &item.menu->items[static_cast<size_t>(id) - 1];
  }

  // Builds the property dictionary of one entry, limited to the requested names. The root says
  // only that it has children, a separator only its type; whatever is left out takes the
  // protocol's default. An unknown id gives an empty dictionary, so callers test known first where
  // that matters.
  GVariant* entry_properties(gint32 id, const std::vector<std::string>& names) const {
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    if (id == 0) {
      if (wanted(names, "children-display"))
        g_variant_builder_add(&props, "{sv}", "children-display", g_variant_new_string("submenu"));
    } else if (const MenuItem* e = entry(id)) {
      if (e->kind == MenuItem::Kind::Separator) {
        if (wanted(names, "type")) g_variant_builder_add(&props, "{sv}", "type", g_variant_new_string("separator"));
      } else {
        if (wanted(names, "label"))
          g_variant_builder_add(&props, "{sv}", "label", g_variant_new_string(menu_label(e->label).c_str()));
        if (wanted(names, "enabled"))
          g_variant_builder_add(&props, "{sv}", "enabled", g_variant_new_boolean(e->enabled));
      }
    }
    return g_variant_builder_end(&props);
  }

  // Builds an entry with its children, down to `depth` levels: 0 means none and -1 no limit. Only
  // the root has children, so the recursion ends after one level; with -1 the entries get -2,
  // which changes nothing for them.
  GVariant* layout(gint32 id, gint32 depth, const std::vector<std::string>& names) const {
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    if (id == 0 && depth != 0 && item.menu)
      for (size_t i = 0; i < item.menu->items.size(); ++i)
        g_variant_builder_add(&children, "v", layout(static_cast<gint32>(i + 1), depth - 1, names));
    // The new tuple takes over both the floating dictionary and the children builder, so neither
    // is released here.
    return g_variant_new("(i@a{sv}av)", id, entry_properties(id, names), &children);
  }

  // The root counts as known even when the item has no menu; GetLayout then answers with a root
  // without children.
  bool known(gint32 id) const { return id == 0 || entry(id); }

  // A click on an enabled entry; answers false for an unknown id.
  bool menu_event(gint32 id, const char* event_id) {
    std::function<void(MenuEvent)> deliver;
    MenuEvent event;
    {
      std::lock_guard lock(mutex);
      if (!known(id)) return false;
      const MenuItem* e = entry(id);
      // The id exists but there is nothing to deliver: another event such as "hovered", a
      // separator or a disabled entry. True keeps the caller from reporting an error for it.
      if (!e || std::string_view(event_id) != "clicked" || e->kind != MenuItem::Kind::Normal || !e->enabled)
        return true;
      // The listener gets the entry's own id, not its position in the menu. It is copied now
      // because `e` may dangle once the lock is released.
      event.id = e->id;
      deliver = listener.on_menu_event;
    }
    if (deliver) deliver(std::move(event));
    return true;
  }

  // Answers one call on the menu object. Each path must reply exactly once, since replying
  // consumes the invocation; that is why the error paths return at once.
  void menu_call(const char* method, GVariant* params, GDBusMethodInvocation* invocation) {
    std::string_view m = method;
    auto unknown = [&] {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.InvalidArgs",
                                                 "no such menu entry");
    };
    if (m == "GetLayout") {
      gint32 parent, depth;
      GVariant* names_v;
      g_variant_get(params, "(ii@as)", &parent, &depth, &names_v);
      auto names = strings_of(names_v);
      g_variant_unref(names_v);
      // Held until the reply is built, so the revision and the layout sent together belong to the
      // same menu.
      std::lock_guard lock(mutex);
      if (!known(parent)) return unknown();
      g_dbus_method_invocation_return_value(invocation,
                                            g_variant_new("(u@(ia{sv}av))", revision, layout(parent, depth, names)));
    } else if (m == "GetGroupProperties") {
      GVariant *ids_v, *names_v;
      g_variant_get(params, "(@ai@as)", &ids_v, &names_v);
      auto names = strings_of(names_v);
      std::vector<gint32> ids;
      gsize n = 0;
      const gint32* raw = static_cast<const gint32*>(g_variant_get_fixed_array(ids_v, &n, sizeof(gint32)));
      // `raw` points into `ids_v`, so the ids are copied before that variant is released.
      ids.assign(raw, raw + n);
      g_variant_unref(ids_v);
      g_variant_unref(names_v);
      std::lock_guard lock(mutex);
      // No ids means all of them. The loop runs up to and including the size because 0 is the
      // root: two entries give 0, 1 and 2.
      if (ids.empty() && item.menu)
        for (size_t i = 0; i <= item.menu->items.size(); ++i) ids.push_back(static_cast<gint32>(i));
      GVariantBuilder out;
      g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
      // Unknown ids are left out of the answer and do not fail the whole request.
      for (gint32 id : ids)
        if (known(id)) g_variant_builder_add(&out, "(i@a{sv})", id, entry_properties(id, names));
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &out));
    } else if (m == "GetProperty") {
      gint32 id;
      const gchar* name;
      g_variant_get(params, "(i&s)", &id, &name);
      std::lock_guard lock(mutex);
      if (!known(id)) return unknown();
      GVariant* props = entry_properties(id, {name});
      GVariant* value = g_variant_lookup_value(props, name, nullptr);
      // The dictionary is still floating, so it is sunk first and then released. `value` has a
      // reference of its own from the lookup and outlives it.
      g_variant_unref(g_variant_ref_sink(props));
      // Null when the entry exists but does not have the property, such as "label" on a separator.
      if (!value) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.InvalidArgs",
                                                   "no such property");
        return;
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
      g_variant_unref(value);
    } else if (m == "Event") {
      gint32 id;
      const gchar* event_id;
      // The event name is borrowed from `params`, which lives through the call; the two null
      // pointers skip the data and the timestamp.
      g_variant_get(params, "(i&svu)", &id, &event_id, nullptr, nullptr);
      if (!menu_event(id, event_id)) return unknown();
      g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (m == "EventGroup") {
      GVariantIter* events;
      g_variant_get(params, "(a(isvu))", &events);
      GVariantBuilder errors;
      g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
      gint32 id;
      const gchar* event_id;
      // Each event stands alone: with three entries, clicks on 1, 9 and 2 deliver the first and
      // the last, and the reply lists 9 as an error.
      while (g_variant_iter_loop(events, "(i&svu)", &id, &event_id, nullptr, nullptr))
        if (!menu_event(id, event_id)) g_variant_builder_add(&errors, "i", id);
      g_variant_iter_free(events);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &errors));
    } else if (m == "AboutToShow") {
      // No entry is built lazily, so a panel need not reload before showing it; update announces
      // changes with LayoutUpdated instead.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
    } else if (m == "AboutToShowGroup") {
      GVariant* ids_v;
      g_variant_get(params, "(@ai)", &ids_v);
      gsize n = 0;
      const gint32* raw = static_cast<const gint32*>(g_variant_get_fixed_array(ids_v, &n, sizeof(gint32)));
      GVariantBuilder updates, errors;
      g_variant_builder_init(&updates, G_VARIANT_TYPE("ai"));
      g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
      {
        std::lock_guard lock(mutex);
        for (gsize i = 0; i < n; ++i)
          if (!known(raw[i])) g_variant_builder_add(&errors, "i", raw[i]);
      }
      // Released only now because the loop above reads the ids through `raw`.
      g_variant_unref(ids_v);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(aiai)", &updates, &errors));
    } else {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                                 "no such method");
    }
  }

  // These answers are constant and touch no shared state, so no lock is taken. The last one must
  // be an array of strings, as the interface declares, even though it is empty.
  GVariant* menu_property(const char* name) {
    std::string_view p = name;
    if (p == "Version") return g_variant_new_uint32(3);
    if (p == "TextDirection") return g_variant_new_string("ltr");
    if (p == "Status") return g_variant_new_string("normal");
    return g_variant_new_strv(nullptr, 0);  // IconThemePath
  }

  // --- GDBus entry points ---------------------------------------------------------------

  static void on_call(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // Both objects share one handler table, so the path selects the object. menu_call sends its
    // own replies; item calls are answered here with an empty one, after the listener has
    // returned, so a slow listener keeps the panel waiting.
    if (std::string_view(path) == kMenuPath) return self->menu_call(method, params, invocation);
    self->item_call(method, params);
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar* property,
                          GError**, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    return std::string_view(path) == kMenuPath ? self->menu_property(property) : self->item_property(property);
  }

  // Sends the bus name, under which the watcher finds the item at its usual path. The call is
  // asynchronous and gives on_registered no pointer to the item, so a reply that arrives during
  // destruction needs nothing from it.
  static void on_watcher(GDBusConnection* bus, const gchar*, const gchar*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // The panel may restart: every watcher that appears learns of the item.
    g_dbus_connection_call(bus, kWatcher, "/StatusNotifierWatcher", kWatcher, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", self->name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr,
                           &Impl::on_registered, nullptr);
  }

  // Exactly one of reply and error is set, and each must be released. A failure is only logged:
  // the objects stay exported, and the next watcher to appear is asked again.
  static void on_registered(GObject* bus, GAsyncResult* result, gpointer) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
    if (reply) g_variant_unref(reply);
    if (error) {
      diag::raw_line(std::string("[Tray] The status notifier watcher refused the tray icon: ") + error->message);
      g_error_free(error);
    }
  }

  // Broadcasts a signal from one of the two objects. `args` is null for signals without arguments;
  // a floating variant is taken over by the call. GDBus connections may be used from several
  // threads, so update can call this from its own.
  void emit(const char* path, const char* interface, const char* signal, GVariant* args) {
    (void)g_dbus_connection_emit_signal(bus, nullptr, path, interface, signal, args, nullptr);
  }
};

StatusNotifierItem::StatusNotifierItem(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying the pointer needs the complete Impl.
StatusNotifierItem::~StatusNotifierItem() = default;

const std::string& StatusNotifierItem::bus_name() const { return impl_->name; }

// Each early return destroys the half-built Impl, whose destructor undoes the steps done so far.
// The limit applies to each wait separately and not to the sum, so connecting and the two bus
// calls can together take longer than `limit`.
Result<std::unique_ptr<StatusNotifierItem>> StatusNotifierItem::export_item(const TrayItem& item, TrayListener listener,
                                                                            std::chrono::milliseconds limit) {
  auto impl = std::make_unique<Impl>();
  impl->item = item;
  impl->listener = std::move(listener);
  impl->context = g_main_context_new();
  impl->loop = g_main_loop_new(impl->context, FALSE);
  // GDBus delivers method calls and name changes to the context that is the thread's default at
  // registration. Without this push they would go to the caller's context and not to the item's
  // own loop.
  g_main_context_push_thread_default(impl->context);
  struct Pop {
    GMainContext* c;
    ~Pop() { g_main_context_pop_thread_default(c); }
  };
  {
    // Restores the caller's default context on every way out of this block. On an early return it
    // is destroyed before `impl`, so the context still exists when it is popped.
    Pop pop{impl->context};
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!address || !*address) return fail("no session bus");
    impl->bus = gio_deadline::connect_bus(address, limit);
    if (!impl->bus) return fail("the session bus cannot be reached");
    // Asked before anything is exported: without a watcher no panel would learn of the icon, so
    // the caller gets an error instead of an icon that never shows.
    GVariant* owner = g_dbus_connection_call_sync(
        impl->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", kWatcher), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
        static_cast<int>(limit.count()), nullptr, nullptr);
    if (!owner) return fail("the session bus did not answer");
    gboolean has_watcher = FALSE;
    g_variant_get(owner, "(b)", &has_watcher);
    g_variant_unref(owner);
    if (!has_watcher) return fail("no status notifier watcher on the session bus");

    // The process id and the counter make the name unique, for example
    // "org.kde.StatusNotifierItem-4242-1" for the first item of process 4242.
    impl->name = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" +
                 std::to_string(exported_count.fetch_add(1) + 1);
    GVariant* owned = g_dbus_connection_call_sync(
        impl->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", impl->name.c_str(), 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, static_cast<int>(limit.count()), nullptr, nullptr);
    if (!owned) return fail("the session bus did not answer");
    guint32 reply = 0;
    g_variant_get(owned, "(u)", &reply);
    g_variant_unref(owned);
    if (reply != 1) return fail("the session bus refused the tray icon's name");  // not the primary owner

    impl->node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable = {&Impl::on_call, &Impl::on_get, nullptr, {}};
    // The handlers get the bare Impl pointer. It stays right when the unique_ptr is moved into the
    // result, because the object itself does not move.
    impl->item_registration = g_dbus_connection_register_object(
        impl->bus, kItemPath, g_dbus_node_info_lookup_interface(impl->node, kItemInterface), &vtable, impl.get(),
        nullptr, nullptr);
    impl->menu_registration = g_dbus_connection_register_object(
        impl->bus, kMenuPath, g_dbus_node_info_lookup_interface(impl->node, kMenuInterface), &vtable, impl.get(),
        nullptr, nullptr);
    if (!impl->item_registration || !impl->menu_registration)
      return fail("the tray icon could not be exported on the session bus");
    // The first notice, for a watcher already running, is also delivered through the context,
    // which nothing runs until the thread starts. By then the name is owned and both objects can
    // answer the panel.
    impl->watch = g_bus_watch_name_on_connection(impl->bus, kWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE, &Impl::on_watcher,
                                                 nullptr, impl.get(), nullptr);
  }
  // Started last, when all the handles it reads are set. Pushing the context here too makes the
  // reply to the call in on_watcher arrive on this same loop.
  impl->thread = std::thread([impl = impl.get()] {
    g_main_context_push_thread_default(impl->context);
    g_main_loop_run(impl->loop);
    g_main_context_pop_thread_default(impl->context);
  });
  return std::unique_ptr<StatusNotifierItem>(new StatusNotifierItem(std::move(impl)));
}

// Compares the new state with the old one, stores it and signals only the differences: if just the
// tooltip changed, NewToolTip goes out alone and the menu revision stays as it was.
void StatusNotifierItem::update(const TrayItem& next) {
  Impl& d = *impl_;
  bool icon, label, tooltip, menu, status;
  uint32_t revision;
  {
    std::lock_guard lock(d.mutex);
    // Two missing images are equal. The sizes are compared before the pixels, so the long
    // comparison runs only when they match.
    auto same_image = [](const std::optional<RgbaImage>& a, const std::optional<RgbaImage>& b) {
      if (a.has_value() != b.has_value()) return false;
      return !a || (a->width == b->width && a->height == b->height && a->rgba == b->rgba);
    };
    icon = !same_image(d.item.image, next.image);
    label = d.item.title != next.title;
    tooltip = d.item.tooltip != next.tooltip;
    menu = d.item.menu != next.menu;
    status = d.item.visible != next.visible;
    if (menu) ++d.revision;
    revision = d.revision;
    // Stored before any signal leaves, because panels answer a signal by reading the property back
    // and would otherwise fetch the old value. The signals follow outside the lock, with the
    // revision kept in a local copy.
    d.item = next;
  }
  if (icon) d.emit(kItemPath, kItemInterface, "NewIcon", nullptr);
  if (label)
    d.emit(kItemPath, kItemInterface, "XAyatanaNewLabel", g_variant_new("(ss)", next.title.value_or("").c_str(), ""));
  if (tooltip) d.emit(kItemPath, kItemInterface, "NewToolTip", nullptr);
  if (status) d.emit(kItemPath, kItemInterface, "NewStatus", g_variant_new("(s)", next.visible ? "Active" : "Passive"));
  // Parent 0 names the root, so the panel fetches the whole menu again.
  if (menu) d.emit(kMenuPath, kMenuInterface, "LayoutUpdated", g_variant_new("(ui)", revision, 0));
  // Signals leave at once, not with the next message.
  g_dbus_connection_flush(d.bus, nullptr, nullptr, nullptr);
}

}  // namespace framework
