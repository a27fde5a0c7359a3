#include "local_harness/isolation/custody.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "core/files.hpp"
#include "core/guarded.hpp"
#include "core/json.hpp"
#include "core/os.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "local_harness/isolation/execution_binding.hpp"
#include "local_harness/worktrees/task_workspace.hpp"
#include "local_harness/worktrees/trusted_git.hpp"

namespace local_harness {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLeaseFile = "lease.json";
constexpr const char* kHookFile = "pre-push";
constexpr size_t kLeaseReadLimit = 64 * 1024;

uint64_t now_unix_seconds() {
  return static_cast<uint64_t>(std::max<int64_t>(0, timeutil::unix_seconds(timeutil::now())));
}

Result<fs::path> ensure_guards_dir(const fs::path& worktree) {
  auto guards = managed_hook_dir(worktree);
  if (!guards) return guards;
  std::error_code ec;
  fs::create_directories(*guards, ec);
  if (ec) return fail("create hooks directory: " + core::os_error(ec.value()));
  return guards;
}

// A shell single-quoted literal's contents: each apostrophe closes the
// quote, adds an escaped one and reopens it.
std::string single_quote_body(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out.push_back(c);
  }
  return out;
}

std::string escape_extended_regex(std::string_view s) {
  static constexpr std::string_view kSpecial = ".[](){}*+?|^$\\";
  std::string out;
  for (char c : s) {
    if (kSpecial.find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

bool is_unsigned_integer(const json::Value* v) {
  return v && v->is_number() && v->number_kind() == json::NumberKind::Unsigned;
}
bool string_equals(const json::Value* v, const std::string& expected) {
  return v && v->is_string() && v->as_string() == expected;
}

}  // namespace

Status write_local_custody_lease_file(LocalTask& task, uint64_t expires_at_unix,
                                      const LocalExecutionBindingV1& binding) {
  auto guards = ensure_guards_dir(task.worktree_path);
  if (!guards) return fail(guards.error());
  const json::Value lease = json::obj({{"task_id", task.task_id},
                                       {"expires_at_unix", expires_at_unix},
                                       {"attempt_id", binding.attempt_id},
                                       {"plan_revision_id", binding.plan_revision_id},
                                       {"output_contract_digest", binding.output_contract_digest},
                                       {"custody_fence", binding.custody_fence},
                                       {"written_at_unix", now_unix_seconds()}});
  auto written = files::write_nofollow(*guards / kLeaseFile, lease.dump(2));
  if (!written) return fail("write custody lease: " + written.error());
  task.custody_lease_live.exchange(expires_at_unix != 0);
  return {};
}

bool task_has_live_custody_lease(LocalTask& task) {
  auto guards = managed_hook_dir(task.worktree_path);
  if (!guards) return false;
  auto bytes = files::read_regular(*guards / kLeaseFile, kLeaseReadLimit);
  if (!bytes || bytes->size() > kLeaseReadLimit) return false;
  auto lease = json::parse(*bytes);
  if (!lease || !lease->is_object()) return false;
  const json::Value* expires = lease->find("expires_at_unix");
  if (!is_unsigned_integer(expires)) return false;
  auto lock = task.execution_binding.lock();
  if (!lock || !(*lock)->has_value()) return false;
  const LocalExecutionBindingV1& b = **(*lock);
  const json::Value* fence = lease->find("custody_fence");
  if (!string_equals(lease->find("attempt_id"), b.attempt_id) ||
      !string_equals(lease->find("plan_revision_id"), b.plan_revision_id) ||
      !string_equals(lease->find("output_contract_digest"), b.output_contract_digest) || !is_unsigned_integer(fence) ||
      fence->as_u64() != b.custody_fence)
    return false;
  return expires->as_u64() > now_unix_seconds();
}

std::string pre_push_hook_script(std::string_view branch, const fs::path& lease_file,
                                 const LocalExecutionBindingV1& binding) {
  const std::string lease =
      text::is_valid_utf8(lease_file.native()) ? single_quote_body(lease_file.native()) : std::string("/dev/null");
  const std::string ref = "refs/heads/" + std::string(branch);
  const std::string fence = std::to_string(binding.custody_fence);
  std::string s;
  s += "#!/bin/sh\n";
  s += "# Tessivar safety guardrail \u2014 do not edit. This worktree may push ONLY\n";
  s += "# its own task branch; every other ref is rejected. Open a pull request\n";
  s += "# from " + std::string(branch) + "; do not push directly to any other branch.\n";
  s += "# Lease re-check: refuse push when cloud custody lease is missing/expired.\n";
  s += "lease_file='" + lease + "'\n";
  s += "if [ ! -f \"$lease_file\" ]; then\n";
  s += "  echo \"[tessivar] Blocked push: missing custody lease ($lease_file). Re-run from Tessivar.\" >&2\n";
  s += "  exit 1\n";
  s += "fi\n";
  s += "expires_at=$(sed -n 's/.*\"expires_at_unix\"[[:space:]]*:[[:space:]]*\\([0-9][0-9]*\\).*/\\1/p' "
       "\"$lease_file\" | head -n 1)\n";
  s += "if [ -z \"$expires_at\" ]; then\n";
  s += "  echo \"[tessivar] Blocked push: custody lease has no expires_at_unix.\" >&2\n";
  s += "  exit 1\n";
  s += "fi\n";
  s += "lease_attempt=$(sed -n 's/.*\"attempt_id\"[[:space:]]*:[[:space:]]*\"\\([^\"]*\\)\".*/\\1/p' "
       "\"$lease_file\" | head -n 1)\n";
  s += "lease_plan=$(sed -n 's/.*\"plan_revision_id\"[[:space:]]*:[[:space:]]*\"\\([^\"]*\\)\".*/\\1/p' "
       "\"$lease_file\" | head -n 1)\n";
  s += "lease_digest=$(sed -n 's/.*\"output_contract_digest\"[[:space:]]*:[[:space:]]*\"\\([^\"]*\\)\".*/\\1/p' "
       "\"$lease_file\" | head -n 1)\n";
  s += "lease_fence=$(sed -n 's/.*\"custody_fence\"[[:space:]]*:[[:space:]]*\\([0-9][0-9]*\\).*/\\1/p' "
       "\"$lease_file\" | head -n 1)\n";
  s += "if [ \"$lease_attempt\" != \"" + binding.attempt_id + "\" ] || [ \"$lease_plan\" != \"" +
       binding.plan_revision_id + "\" ] || [ \"$lease_digest\" != \"" + binding.output_contract_digest +
       "\" ] || [ \"$lease_fence\" != \"" + fence + "\" ]; then\n";
  s += "  echo \"[tessivar] Blocked push: custody lease identity is stale. Restart this Mission in Tessivar.\" >&2\n";
  s += "  exit 1\n";
  s += "fi\n";
  s += "now=$(date +%s)\n";
  s += "if [ \"$now\" -gt \"$expires_at\" ]; then\n";
  s += "  echo \"[tessivar] Blocked push: custody lease expired (now=$now expires=$expires_at).\" >&2\n";
  s += "  exit 1\n";
  s += "fi\n";
  s += "allowed='^" + escape_extended_regex(ref) + "$'\n";
  s += "while read -r local_ref local_sha remote_ref remote_sha; do\n";
  s += "  if ! printf \"%s\" \"$remote_ref\" | grep -Eq \"$allowed\"; then\n";
  s += "    echo \"[tessivar] Blocked push to $remote_ref: this worktree may only push " + ref + ".\" >&2\n";
  s += "    exit 1\n";
  s += "  fi\n";
  s += "done\n";
  s += "exit 0\n";
  return s;
}

Status write_pre_push_hook(const fs::path& worktree, std::string_view branch, const LocalExecutionBindingV1& binding) {
  // The branch lands in the script as written: only a managed name free of
  // anything a shell could take for quoting or expansion may reach it.
  auto managed = validate_managed_branch(branch);
  if (!managed || *managed != branch || branch.find_first_of("'\"`$") != std::string_view::npos)
    return fail(kUnmanagedBranch);

  auto configured = git_success(worktree, {"config", "extensions.worktreeConfig", "true"});
  if (!configured) return fail(configured.error());
  configured = git_success(worktree, {"config", "--worktree", "core.bare", "false"});
  if (!configured) return fail(configured.error());
  auto guards = ensure_guards_dir(worktree);
  if (!guards) return fail(guards.error());

  const fs::path hook = *guards / kHookFile;
  auto fd = files::write_nofollow(hook, pre_push_hook_script(branch, *guards / kLeaseFile, binding));
  if (!fd) return fail("write pre-push hook: " + fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return fail("inspect pre-push hook: " + core::last_os_error());
  if (::fchmod(fd->get(), 0755) != 0) return fail("chmod pre-push hook: " + core::last_os_error());

  if (!text::is_valid_utf8(guards->native())) return fail("worktree hook path is not UTF-8");
  configured = git_success(worktree, {"config", "--worktree", "core.hooksPath", guards->string()});
  if (!configured) return fail(configured.error());
  return {};
}

Status revoke_local_custody_lease(LocalHarnessState& state, const std::string& task_id) {
  auto task = state.get_task(task_id);
  if (!task) return fail(task.error());
  std::optional<LocalExecutionBindingV1> binding;
  {
    auto lock = (*task)->execution_binding.lock();
    if (!lock) return fail(lock.error());
    binding = **lock;
  }
  if (!binding) return fail("local worktree has no sealed execution binding");
  return write_local_custody_lease_file(**task, 0, *binding);
}

AuthorityRevocation revoke_stranded_provider_authority(LocalTask& task, const BrokerStop& stop_mcp_broker,
                                                       const BrokerStop& stop_verification_broker) {
  AuthorityRevocation result;
  task.provider_stranded.exchange(true);
  {
    auto lock = task.execution_binding.lock();
    advance_stop_word(task.stop_word);
    if (!lock) {
      result.revocation_errors.push_back("read execution binding: " + lock.error());
    } else if (const auto& binding = **lock) {
      if (auto revoked = write_local_custody_lease_file(task, 0, *binding); !revoked)
        result.revocation_errors.push_back("revoke custody lease: " + revoked.error());
    }
  }
  if (stop_mcp_broker) stop_mcp_broker(task.task_id);
  if (stop_verification_broker) stop_verification_broker(task.task_id);
  result.revocation_complete = !task.custody_lease_live.load();
  return result;
}

Status validate_finalization_custody(LocalTask& task, LocalExecutionMode mode,
                                     const std::optional<LocalExecutionBindingV1>& binding) {
  static constexpr const char* kNotBound =
      "host finalization is not bound to this worktree's sealed Mission attempt and custody fence";
  std::optional<LocalExecutionBindingV1> normalised;
  if (binding) {
    auto valid = validate_execution_binding(*binding);
    if (!valid) return fail(valid.error());
    normalised = std::move(*valid);
  }
  if (!task.execution_mode)
    return fail(
        "host finalization requires this worktree's recorded Mission execution mode; archive it before "
        "retrying");
  if (!normalised) return fail(kNotBound);
  auto lock = task.execution_binding.lock();
  if (!lock) return fail(lock.error());
  if (**lock != normalised || mode != *task.execution_mode) return fail(kNotBound);
  return {};
}

}  // namespace local_harness
