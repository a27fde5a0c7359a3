#pragma once
// The IPC command dispatcher: the program's 146 command names, each served by
// the function of the same name in the module that owns the behaviour.
#include <functional>
#include <span>
#include <string_view>

#include "framework/application.hpp"

namespace shell {

enum class CommandKind : uint8_t { Sync, Async };

struct CommandEntry;

// Runs (synchronous) or starts (asynchronous) the named command; false when
// the name is not in the table, the invocation then released unanswered.
// The synchronous commands that run host git in a task workspace
// (mark_durable_checkpoint, inspect_worktree_git_state,
// garbage_collect_local_worktrees) are started as asynchronous ones are,
// and answered with the same answer once done.
bool dispatch_ipc_command(const framework::AppHandle& app, framework::Invocation invocation);

// Runs an asynchronous command's body on the calling thread and answers the
// call with its result. A body that panics answers "command {name} stopped on
// an internal error", so that no call is left unanswered.
void answer_from_task(const framework::Responder& responder, std::string_view command,
                      const std::function<Result<json::Value>()>& body);

// The table, ordered by name length and then name.
std::span<const CommandEntry> command_table();
// Exact, byte-wise lookup; no allocation.
const CommandEntry* find_command(std::string_view name);

std::string_view command_name(const CommandEntry& entry);
CommandKind command_kind(const CommandEntry& entry);

}  // namespace shell
