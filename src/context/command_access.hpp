#pragma once
// Which framework and plugin commands the web interface may call, from which
// windows and from which kind of page.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "framework/authority.hpp"

namespace command_access {

enum class CallOrigin { Local, Remote };

struct CommandGrant {
  CallOrigin origin = CallOrigin::Local;
  std::vector<std::string> window_patterns;
  std::vector<std::string> webview_patterns;
  std::optional<uint64_t> scope_id;
};

struct CommandAccessTable {
  std::map<std::string, std::vector<CommandGrant>> allowed;
  std::map<std::string, std::vector<CommandGrant>> denied;
  std::map<uint64_t, framework::Scope> command_scopes;
  std::map<std::string, framework::Scope> global_scopes;
  bool app_commands_checked = false;
};

// The table as built at start-up: 154 keys, each granted to the windows
// "capture", "main", "menubar" and "notch" from local pages.
CommandAccessTable build_table();

// Matches a whole label against a glob pattern ("*" any run, "?" one
// character).
bool label_matches(std::string_view pattern, std::string_view label);

class TableAuthority final : public framework::CommandAuthority {
 public:
  explicit TableAuthority(CommandAccessTable table) : table_(std::move(table)) {}
  bool admits(std::string_view key, std::string_view window, std::string_view webview, bool local) const override;
  framework::Scope global_scope(std::string_view plugin) const override;
  bool app_commands_checked() const override { return table_.app_commands_checked; }
  const CommandAccessTable& table() const { return table_; }

 private:
  CommandAccessTable table_;
};

}  // namespace command_access
