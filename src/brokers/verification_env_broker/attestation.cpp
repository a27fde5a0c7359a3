/*
 * Builds the attestation snapshot from the admitted profile, the set of refused hosts and a fresh
 * walk of the worktree. The walk keeps an explicit stack of folders and one entry count for the
 * whole tree, and stops at the first secret file or the first problem. The policy counts as held
 * only if the walk ended without either and no host of the profile is a production host.
 */
#include "brokers/verification_env_broker/attestation.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "core/text.hpp"

namespace verification_env_broker {

namespace fs = std::filesystem;

namespace {

// Compared by exact name at every depth below the worktree; the worktree's own name is not tested,
// so one called "build" is still walked.
constexpr std::array<std::string_view, 11> kSkippedDirectories = {
    "out", ".git", "dist", ".next", "build", "target", ".turbo", ".cache", "vendor", "coverage", "node_modules",
};

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// Clean covers one directory's own entries only; the subdirectories it pushed are still to be
// read.
enum class Walk { Clean, Readable };

// Reads one directory: pushes its subdirectories, or says that the walk ends
// readable (a secret file, an error, too many entries).
Walk read_directory(const fs::path& dir, bool follow_link, std::vector<fs::path>& stack, size_t& seen) {
  // O_DIRECTORY refuses anything else at the path, and O_NOFOLLOW refuses a folder that was
  // replaced by a link after its parent was listed.
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW);
  int fd = ::open(dir.c_str(), flags);
  if (fd < 0) return Walk::Readable;
  DirHandle handle(::fdopendir(fd));
  // fdopendir takes over the descriptor only when it succeeds, so on failure it must be closed by
  // hand.
  if (!handle) {
    ::close(fd);
    return Walk::Readable;
  }
  while (true) {
    // readdir returns null both at the end and on an error; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    dirent* entry = ::readdir(handle.get());
    if (!entry) return errno == 0 ? Walk::Clean : Walk::Readable;
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // Counts files, links and skipped folders too; entry 20001 ends the walk.
    if (++seen > kMaxScannedEntries) return Walk::Readable;
    unsigned char type = entry->d_type;
    // Some file systems do not report a type with the entry. Whatever is neither file nor
    // directory is set to DT_LNK, which both tests below pass over.
    if (type == DT_UNKNOWN) {
      struct stat st{};
      if (::fstatat(::dirfd(handle.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return Walk::Readable;
      type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : DT_LNK;
    }
    if (type == DT_REG && is_secret_env_file_name(name)) return Walk::Readable;
    if (type == DT_DIR &&
        std::find(kSkippedDirectories.begin(), kSkippedDirectories.end(), name) == kSkippedDirectories.end())
      stack.push_back(dir / entry->d_name);
  }
}

}  // namespace

void record_denied(DeniedHostSet& denied, std::string_view host) {
  auto set = denied.lock();
  if (!set) return;
  if ((*set)->size() < kMaxDeniedHosts) (*set)->emplace(host);
}

json::Value to_json(const VerificationEnvAttestationSnapshot& snapshot) {
  json::Value allowed = json::Value::array();
  for (const auto& h : snapshot.attested_allow_hosts) allowed.push(h);
  json::Value denied = json::Value::array();
  for (const auto& h : snapshot.denied_hosts) denied.push(h);
  return json::obj({{"profileVersion", snapshot.profile_version},
                    {"egressPolicyHeld", snapshot.egress_policy_held},
                    {"secretsReadableFromWorktree", snapshot.secrets_readable_from_worktree},
                    {"executionScope", snapshot.execution_scope},
                    {"attestedAllowHosts", std::move(allowed)},
                    {"deniedHosts", std::move(denied)}});
}

// ".env.local" and " .ENV " match; ".env.example", ".env.local.sample" and ".environment" do not.
bool is_secret_env_file_name(std::string_view name) {
  std::string n = text::ascii_lower(text::trim(name));
  if (n == ".env") return true;
  return n.starts_with(".env.") && !n.ends_with(".example") && !n.ends_with(".sample") && !n.ends_with(".template");
}

bool secrets_readable_from_worktree(const std::optional<fs::path>& worktree) {
  if (!worktree) return true;
  std::vector<fs::path> stack;
  size_t seen = 0;
  // The worktree itself may be reached through a link; nothing below it is.
  if (read_directory(*worktree, true, stack, seen) == Walk::Readable) return true;
  while (!stack.empty()) {
    fs::path dir = std::move(stack.back());
    stack.pop_back();
    if (read_directory(dir, false, stack, seen) == Walk::Readable) return true;
  }
  return false;
}

VerificationEnvAttestationSnapshot attestation_for(const AdmittedProfile& profile, DeniedHostSet& denied,
                                                   const std::optional<fs::path>& worktree) {
  VerificationEnvAttestationSnapshot out;
  // The lock lasts only for this copy and is released before the walk, so connections can record
  // refusals meanwhile. A poisoned set leaves the list empty.
  if (auto set = denied.lock()) out.denied_hosts.assign((*set)->begin(), (*set)->end());
  for (const auto& pattern : profile.hosts) out.attested_allow_hosts.push_back(pattern.as_listed());
  out.secrets_readable_from_worktree = secrets_readable_from_worktree(worktree);
  bool production = std::any_of(profile.hosts.begin(), profile.hosts.end(), [](const HostPattern& p) {
    // Leading dots are dropped so that the production test sees a plain host name:
    // ".api.example.com" is tested as "api.example.com".
    std::string_view bare = p.text;
    while (bare.starts_with('.')) bare.remove_prefix(1);
    return is_prod_host(bare);
  });
  // Without a worktree the walk reports readable, so the policy is then never held.
  out.egress_policy_held = !out.secrets_readable_from_worktree && !production;
  out.profile_version = profile.version;
  return out;
}

}  // namespace verification_env_broker
