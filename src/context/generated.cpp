/*
 * Assembles the application context from the fixed configuration, package data and icon, the asset
 * provider it takes over from the caller, and an authority over a freshly built command table.
 */
#include "context/generated.hpp"

#include "context/app_config.hpp"
#include "context/command_access.hpp"
#include "framework/assets.hpp"

namespace run {

framework::Context inner(std::shared_ptr<framework::Assets> embedded_assets) {
  framework::Context ctx;
  ctx.config = app_config::configuration();
  ctx.package = app_config::package_info();
  ctx.default_window_icon = app_config::app_icon();
  ctx.tray_icon = app_config::app_icon();
  ctx.assets = std::move(embedded_assets);
  ctx.authority = std::make_shared<command_access::TableAuthority>(command_access::build_table());
  return ctx;
}

}  // namespace run
