#pragma once
// What is on the desktop: the application in front and the windows on
// screen, front to back. Asked of the X server whenever a display opens
// (headless programs too); otherwise of a model that tests and the headless
// bridge set.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace frontmost {

struct FrontmostApplication {
  // Raw bytes, as the desktop gave them: the bundle identifier, or on X the
  // class part of the active window's WM_CLASS.
  std::optional<std::string> bundle_id;
  std::optional<int32_t> pid;
  // The title of the window in front, where the desktop tells it (a web
  // client in a browser is known by its title alone).
  std::optional<std::string> title = std::nullopt;
};

struct DesktopWindow {
  std::optional<std::string> owner;  // raw bytes; absent when unknown
  std::optional<std::string> title;
  std::optional<int32_t> layer;  // absent: the normal layer
};

class DesktopQuery {
 public:
  virtual ~DesktopQuery() = default;
  // Nothing when no application is in front or the desktop cannot tell.
  virtual std::optional<FrontmostApplication> frontmost_application() = 0;
  // Windows on screen, front first; nothing when the list is unavailable.
  virtual std::optional<std::vector<DesktopWindow>> on_screen_windows() = 0;
};

// The model desktop: answers what it was last given.
class ModelDesktop final : public DesktopQuery {
 public:
  std::optional<FrontmostApplication> frontmost_application() override;
  std::optional<std::vector<DesktopWindow>> on_screen_windows() override;
  void set(std::optional<FrontmostApplication> front, std::optional<std::vector<DesktopWindow>> windows);
  // Activation requests made while no display opens, oldest first; taking
  // them empties the list.
  void record_activation(int32_t pid);
  std::vector<int32_t> take_activations();

 private:
  std::mutex mutex_;
  std::optional<FrontmostApplication> front_;
  std::optional<std::vector<DesktopWindow>> windows_ = std::vector<DesktopWindow>{};
  std::vector<int32_t> activations_;
};

// The process's model desktop.
ModelDesktop& model_desktop();

// The desktop to ask right now: the X server when a display opens, else the
// model. Each call asks afresh.
std::optional<FrontmostApplication> frontmost_application();
std::optional<std::vector<DesktopWindow>> on_screen_windows();
// Brings every window of the process forward, bottom to top.
void activate_application(int32_t pid);

// Sets the model from a bridge injection:
//   {"inject":"desktop","frontmost":{"bundleId":"us.zoom.xos","pid":42,"title":"…"} | null,
//    "windows":[{"owner":"zoom.us","title":"","layer":20}, …]}
Status set_model_from_json(const json::Value& request);

namespace x11 {
// The X server's answers; nothing when no display opens.
std::optional<std::optional<FrontmostApplication>> frontmost_application();
std::optional<std::optional<std::vector<DesktopWindow>>> on_screen_windows();
// Asks the window manager to activate each window of `pid` listed in its
// stacking order, bottom to top; false when no display opens.
bool activate_application(int32_t pid);
}  // namespace x11

}  // namespace frontmost
