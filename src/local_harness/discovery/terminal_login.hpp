#pragma once
// Signing in to an agent tool: its own official command-line login, opened in
// a terminal the user sees (an emulator window when there is a display, else
// a detached tmux session to attach to). The system never handles the
// credentials; it composes the login line and reports whether the terminal
// took it. A Codex login lands in the private home of the chosen profile.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "local_harness/records.hpp"

namespace local_harness {

// The login line of a kind: "CODEX_HOME={Q(home)} codex -c
// {Q(cli_auth_credentials_store="file")} login", "claude auth login",
// "opencode", "grok login", "cursor-agent login", "{Q(devin)} auth login".
// Codex uses the profile's home ("default" when none is given); Devin the
// verified absolute path of the resolved program.
Result<std::string> login_command_line(LocalHarnessKind kind, const std::optional<std::string>& account_profile_id);

// The fixed runner script: runs its first argument with /bin/sh, then waits
// for Enter so the user can read how the login ended.
inline constexpr std::string_view kLoginWrapper =
    "/bin/sh -c \"$1\"; s=$?; printf '\\nLogin finished (status %s). Press Enter to close.\\n' \"$s\"; read -r _";

// Opens the login line in a terminal. The line reaches the terminal as one
// argument of `/bin/sh -c {kLoginWrapper} tessivar-login {line}`, never
// pasted into script text. Errors: those of login_command_line, "open
// official CLI login in Terminal: {}" (no terminal, or it cannot start),
// "Terminal could not open the official CLI login: {}" (it failed, with its
// trimmed standard error).
Status open_local_harness_login(LocalHarnessKind kind, const std::optional<std::string>& account_profile_id);

// How long a runner may take to fail before it counts as accepted (1 s).
// Tests on a busy machine lengthen it.
void set_login_runner_grace_for_tests(std::chrono::milliseconds grace);

}  // namespace local_harness
