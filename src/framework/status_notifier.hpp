#pragma once
// A tray icon shown by the desktop panel through the StatusNotifierItem
// protocol on the session bus, its menu a com.canonical.dbusmenu object. The
// panel's calls arrive on a thread of the item's own and go to the listener.
#include <chrono>
#include <memory>
#include <string>

#include "core/result.hpp"
#include "framework/backend.hpp"

namespace framework {

class StatusNotifierItem {
 public:
  // Exports `item` under a bus name of its own and registers it with the
  // session's org.kde.StatusNotifierWatcher (again whenever a watcher
  // appears). Why not, when the session has no bus or no watcher, or when
  // either does not answer within `limit`.
  static Result<std::unique_ptr<StatusNotifierItem>> export_item(const TrayItem& item, TrayListener listener,
                                                                 std::chrono::milliseconds limit);
  ~StatusNotifierItem();
  StatusNotifierItem(const StatusNotifierItem&) = delete;
  StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

  // Shows what `item` shows now, signalling the panel about what changed.
  void update(const TrayItem& item);
  const std::string& bus_name() const;

  struct Impl;

 private:
  explicit StatusNotifierItem(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace framework
