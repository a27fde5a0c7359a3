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

enum class DragDropKind { Enter, Over, Drop, Leave };

struct WindowEvent {
  enum class Kind { CloseRequested, DragDrop, Focused, Moved, Resized, ScaleFactorChanged, Destroyed };
  Kind kind = Kind::CloseRequested;
  DragDropKind drag = DragDropKind::Drop;
  std::vector<std::filesystem::path> paths;  // drag-and-drop events that carry paths
  bool focused = false;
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

}  // namespace framework
