/*
 * Runs one D-Bus object on a private GMainContext. The calling thread does the whole setup in
 * start(): it connects, registers the object and asks for the name while that context is its
 * thread default, and then a new thread pushes the same context and runs the loop. stop() ends the
 * loop, joins the thread and releases what start() made, with the context last.
 */
#include "support/bus_service.hpp"

#include <chrono>
#include <utility>

#include "core/gio_deadline.hpp"

namespace testing_support {

bool BusService::start(const std::string& address, const char* xml, const char* path,
                       const GDBusInterfaceVTable& vtable, void* data, const char* name,
                       const std::function<void(GDBusConnection*)>& before_serving) {
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  bool owner = false;
  // Calls and signals are dispatched on the context that is the default
  // while they are registered: the serving thread's.
  g_main_context_push_thread_default(context_);
  bus_ = gio_deadline::connect_bus(address.c_str(), std::chrono::seconds(20));
  if (bus_) {
    node_ = g_dbus_node_info_new_for_xml(xml, nullptr);
    registration_ = g_dbus_connection_register_object(bus_, path, node_->interfaces[0], &vtable, data, nullptr, nullptr);
    if (before_serving) before_serving(bus_);
    // The name is requested after the object is registered and `before_serving` has run, so a
    // client that sees the name appear finds the object already in place.
    GVariant* owned = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", name, 4u),
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 20000, nullptr, nullptr);
    if (owned) {
      guint32 reply = 0;
      g_variant_get(owned, "(u)", &reply);
      owner = reply == 1;  // primary owner
      g_variant_unref(owned);
    }
  }
  g_main_context_pop_thread_default(context_);
  // The thread starts even when the connection or the name failed, so a false answer still leaves
  // a loop for stop() to end.
  thread_ = std::thread([this] {
    g_main_context_push_thread_default(context_);
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(context_);
  });
  return owner;
}

BusService::~BusService() { stop(); }

void BusService::stop() {
  if (thread_.joinable()) {
    g_main_loop_quit(loop_);
    thread_.join();
  }
  // Each handle is swapped for zero or null as it is released, which makes a second stop(), such
  // as the destructor's, do nothing. The registration goes first because it needs the open
  // connection.
  if (registration_) g_dbus_connection_unregister_object(bus_, std::exchange(registration_, 0));
  if (bus_) {
    (void)g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(std::exchange(bus_, nullptr));
  }
  if (node_) g_dbus_node_info_unref(std::exchange(node_, nullptr));
  if (loop_) g_main_loop_unref(std::exchange(loop_, nullptr));
  if (context_) g_main_context_unref(std::exchange(context_, nullptr));
}

}  // namespace testing_support
