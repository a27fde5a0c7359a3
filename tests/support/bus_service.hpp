#pragma once
// One object of a fake service on a private message bus, served from a thread
// of its own. Only for the units of fake services: it brings in GIO.
#include <gio/gio.h>

#include <functional>
#include <string>
#include <thread>

namespace testing_support {

class BusService {
 public:
  BusService() = default;
  ~BusService();
  BusService(const BusService&) = delete;
  BusService& operator=(const BusService&) = delete;

  // Connects to `address`, registers the first interface of `xml` at `path`
  // (calls go to `vtable` with `data`), runs `before_serving` on the
  // connection, takes the name `name` and starts serving. Answers whether
  // the name is ours.
  bool start(const std::string& address, const char* xml, const char* path, const GDBusInterfaceVTable& vtable,
             void* data, const char* name, const std::function<void(GDBusConnection*)>& before_serving = {});

  // Stops serving and leaves the bus; the destructor does it too.
  void stop();

  GDBusConnection* bus() const { return bus_; }

 private:
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
  guint registration_ = 0;
  std::thread thread_;
};

}  // namespace testing_support
