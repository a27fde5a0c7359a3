#pragma once
// What the framework asks of the command access control on every call.
#include <string_view>

#include "framework/plugin.hpp"

namespace framework {

class CommandAuthority {
 public:
  virtual ~CommandAuthority() = default;
  // Whether a grant admits the command key for the calling window, webview and
  // origin (local: the application's own pages).
  virtual bool admits(std::string_view key, std::string_view window, std::string_view webview,
                      bool local) const = 0;
  // The global scope of a plugin's namespace (empty when it has none).
  virtual Scope global_scope(std::string_view plugin) const = 0;
  // Whether the application's own commands are subject to the tables.
  virtual bool app_commands_checked() const = 0;
};

}  // namespace framework
