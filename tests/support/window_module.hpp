#pragma once
// The desktop backend of this build's window module (in the build folder),
// loaded as the program loads it and started on the display named by
// DISPLAY; the error says why not.
#include <filesystem>
#include <memory>

#include "core/result.hpp"
#include "framework/desktop_backend.hpp"

namespace testing_support {

inline Result<std::shared_ptr<framework::DesktopBackend>> open_built_desktop() {
  auto open =
      framework::load_desktop_module(std::filesystem::path(TESSIVAR_BINARY_DIR) / framework::kDesktopModuleName);
  if (!open) return fail(open.error());
  return (*open)();
}

}  // namespace testing_support
