#pragma once
// Plain records shared by the framework stand-in's parts.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace framework {

struct PhysicalPosition {
  int32_t x = 0;
  int32_t y = 0;
  friend bool operator==(const PhysicalPosition&, const PhysicalPosition&) = default;
};

// A position in the desktop's logical units (physical pixels divided by the
// monitor's scale factor).
struct LogicalPosition {
  double x = 0;
  double y = 0;
  friend bool operator==(const LogicalPosition&, const LogicalPosition&) = default;
};

struct PhysicalSize {
  uint32_t width = 0;
  uint32_t height = 0;
  friend bool operator==(const PhysicalSize&, const PhysicalSize&) = default;
};

struct Monitor {
  std::string name;
  PhysicalPosition position;
  PhysicalSize size;
  double scale_factor = 1.0;
  friend bool operator==(const Monitor&, const Monitor&) = default;
};

// One setting of a window's native window beyond what the window builder
// offers. A list of them is applied in its order.
struct NativeOverride {
  enum class Kind : uint8_t {
    Level,               // the window level (25: above normal windows, like status items)
    CollectionBehavior,  // workspace bits: 0x1 every workspace, 0x10 stationary, 0x40 skipped by window cycling
    Shadow,              // 1: drawn with a shadow
    Movable,             // 1: the user may drag the window
  };
  Kind kind = Kind::Level;
  int64_t value = 0;

  static NativeOverride level(int64_t v) { return {Kind::Level, v}; }
  static NativeOverride collection_behavior(uint64_t bits) {
    return {Kind::CollectionBehavior, static_cast<int64_t>(bits)};
  }
  static NativeOverride shadow(bool on) { return {Kind::Shadow, on ? 1 : 0}; }
  static NativeOverride movable(bool on) { return {Kind::Movable, on ? 1 : 0}; }
  // "level 25", "collection_behavior 0x51", "shadow true", "movable false"
  std::string to_string() const;
  friend bool operator==(const NativeOverride&, const NativeOverride&) = default;
};

// Desktop-wide changes that windows may follow.
enum class DesktopNotification : uint8_t {
  DisplayChanged,  // monitors added, removed, moved or rescaled
  Wake,            // the machine woke from sleep
};

enum class DragDropKind { Enter, Over, Drop, Leave };

struct WindowEvent {
  enum class Kind { CloseRequested, DragDrop, Focused, Moved, Resized, ScaleFactorChanged, Destroyed };
  Kind kind = Kind::CloseRequested;
  DragDropKind drag = DragDropKind::Drop;
  std::vector<std::filesystem::path> paths{};  // drag-and-drop events that carry paths
  bool focused = false;
  PhysicalPosition position{};  // Moved: the outer position, physical pixels
  PhysicalSize size{};          // Resized, ScaleFactorChanged: the inner size, physical pixels
  double scale_factor = 0;    // the window's scale when known (0: unknown)
  // A close request is refused by setting this.
  bool prevent_close = false;
};

enum class RunEventKind { Ready, Reopen, ExitRequested, Exit };

struct RunEvent {
  RunEventKind kind = RunEventKind::Ready;
  bool has_visible_windows = false;  // Reopen
  int exit_code = 0;                 // ExitRequested, Exit
};

enum class ShortcutState { Pressed, Released };

// One entry of a tray icon's menu.
struct MenuItem {
  enum class Kind : uint8_t { Normal, Separator };
  Kind kind = Kind::Normal;
  std::string id;     // what a menu event names; empty for a separator
  std::string label;  // shown as it stands (no mnemonics)
  bool enabled = true;
  std::optional<std::string> accelerator;

  static MenuItem separator() { return MenuItem{Kind::Separator, "", "", true, std::nullopt}; }
  friend bool operator==(const MenuItem&, const MenuItem&) = default;
};

struct Menu {
  std::vector<MenuItem> items;  // top to bottom
  friend bool operator==(const Menu&, const Menu&) = default;
};

// The user chose the menu entry `id`.
struct MenuEvent {
  std::string id;
};

// A point or a size that the desktop gives either in physical pixels or in
// logical units (physical divided by the monitor's scale factor).
struct DesktopPoint {
  double x = 0, y = 0;
  bool logical = false;
};
struct DesktopSize {
  double width = 0, height = 0;
  bool logical = false;
};

enum class MouseButton : uint8_t { Left, Right, Middle };
enum class MouseButtonState : uint8_t { Up, Down };

// What the pointer did on a tray icon.
struct TrayEvent {
  enum class Kind : uint8_t { Click, DoubleClick, Enter, Move, Leave };
  Kind kind = Kind::Click;
  std::string id;  // the tray icon's
  double x = 0, y = 0;  // the pointer, physical pixels of the desktop
  DesktopPoint rect_position;  // the icon's rectangle
  DesktopSize rect_size;
  MouseButton button = MouseButton::Left;
  MouseButtonState button_state = MouseButtonState::Up;
};

}  // namespace framework
