#pragma once
// The generated application context: configuration, package identity, icons,
// the asset provider and the command authority.
#include <filesystem>
#include <memory>
#include <optional>

#include "framework/authority.hpp"
#include "framework/config.hpp"

namespace framework {

class Assets;

struct Context {
  AppConfiguration config;
  PackageInfo package;
  RgbaImage default_window_icon;
  std::optional<RgbaImage> tray_icon;
  std::shared_ptr<Assets> assets;
  std::shared_ptr<const CommandAuthority> authority;
  // Where the application's resources are; nothing: "resources" beside the
  // executable.
  std::optional<std::filesystem::path> resource_dir;
};

}  // namespace framework
