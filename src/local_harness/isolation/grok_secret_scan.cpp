#include "local_harness/isolation/grok_secret_scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include "core/files.hpp"
#include "core/text.hpp"
#include "core/unicode_case.hpp"
#include "local_harness/worktrees/index_listing.hpp"
#include "local_harness/worktrees/trusted_git.hpp"
#include "local_harness/worktrees/unseen_places.hpp"
#include "local_harness/worktrees/workspace_guard.hpp"

namespace local_harness {

namespace fs = std::filesystem;

namespace {

constexpr size_t kContentLimit = 200000;

constexpr std::array<std::string_view, 6> kProjectConfig = {".grok/config.toml", ".grok/hooks",   ".grok/plugins",
                                                           ".grok/agents",      ".grok/lsp.json", ".grok/sandbox.toml"};
constexpr std::array<std::string_view, 9> kSensitiveNames = {".env",         "id_rsa",          ".env.prod",
                                                             ".env.local",   "id_ed25519",      ".env.staging",
                                                             ".env.production", "credentials.json", "service-account.json"};
constexpr std::array<std::string_view, 5> kSensitivePlaces = {"/.aws/credentials", "/.ssh/", "secrets/",
                                                              "private_key", "service_account"};
constexpr std::array<std::string_view, 4> kPemOpenings = {
    "-----BEGIN PRIVATE KEY-----", "-----BEGIN RSA PRIVATE KEY-----", "-----BEGIN OPENSSH PRIVATE KEY-----",
    "-----BEGIN EC PRIVATE KEY-----"};
constexpr std::array<std::string_view, 5> kCodeHostPrefixes = {"ghp_", "gho_", "ghu_", "ghs_", "ghr_"};
constexpr std::string_view kAiKeyPrefix = "sk-";
constexpr std::array<std::string_view, 2> kAiKeySubPrefixes = {"ant-", "proj-"};
constexpr std::string_view kXaiPrefix = "xai-";
constexpr std::string_view kLivePaymentPrefix = "sk_live_";
constexpr std::string_view kJwtOpening = "eyJ";

size_t find_bytes(std::string_view text, std::string_view needle, size_t from) {
  if (from > text.size()) return std::string_view::npos;
  const void* hit = ::memmem(text.data() + from, text.size() - from, needle.data(), needle.size());
  return hit ? static_cast<size_t>(static_cast<const char*>(hit) - text.data()) : std::string_view::npos;
}

bool is_secret_token_char(char c, bool hyphen) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         (hyphen && c == '-');
}

size_t token_run(std::string_view text, size_t from, bool hyphen) {
  size_t i = from;
  while (i < text.size() && is_secret_token_char(text[i], hyphen)) ++i;
  return i - from;
}

bool ai_style_key(std::string_view text) {
  for (size_t pos = 0;;) {
    size_t at = find_bytes(text, kAiKeyPrefix, pos);
    if (at == std::string_view::npos) return false;
    size_t after = at + kAiKeyPrefix.size();
    for (auto sub : kAiKeySubPrefixes)
      if (text.substr(after).starts_with(sub)) {
        after += sub.size();
        break;
      }
    if (grok_secrets::has_token_boundary(text, at) && token_run(text, after, true) >= 20) return true;
    pos = after;
  }
}

bool contains_ascii_ci(std::string_view text, std::string_view lower_needle) {
  for (size_t i = 0; i + lower_needle.size() <= text.size(); ++i) {
    i = text.find_first_of("xX", i);
    if (i == std::string_view::npos || i + lower_needle.size() > text.size()) return false;
    if (text::equals_ignore_ascii_case(text.substr(i, lower_needle.size()), lower_needle)) return true;
  }
  return false;
}

bool jwt_like(std::string_view text) {
  for (size_t pos = 0;;) {
    size_t at = find_bytes(text, kJwtOpening, pos);
    if (at == std::string_view::npos) return false;
    size_t i = at + kJwtOpening.size();
    pos = i;
    if (!grok_secrets::has_token_boundary(text, at)) continue;
    size_t n = token_run(text, i, true);
    if (n < 20) continue;
    i += n;
    if (i >= text.size() || text[i] != '.') continue;
    n = token_run(text, ++i, true);
    if (n < 10) continue;
    i += n;
    if (i >= text.size() || text[i] != '.') continue;
    if (token_run(text, ++i, true) >= 10) return true;
  }
}

// UTF-8 validation with a fast path over ASCII.
bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    while (i + 8 <= s.size()) {
      uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      if (w & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= s.size()) break;
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    uint32_t cp;
    size_t n = text::utf8_decode_at(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

bool in_sensitive_place(std::string_view key) {
  std::string probe = "/" + text::unicode_lower(key);
  for (auto place : kSensitivePlaces)
    if (probe.find(place) != std::string::npos) return true;
  return false;
}

std::string relative_text(const std::string& rel_bytes) { return text::utf8_lossy(rel_bytes); }

// One folder waiting to be walked: the path to open, its relative bytes (or
// the full path when outside the worktree), and what it was when found.
struct Pending {
  std::string path;
  std::string rel;
  bool has_identity = false;
  dev_t dev = 0;
  ino_t ino = 0;
};

struct SecretWalker {
  const fs::path& canonical_root;
  const grok_secrets::Baseline* baseline;
  std::vector<std::string>& findings;
  std::string buffer;

  void add(const std::string& rel, std::string_view cls) {
    findings.push_back(relative_text(rel) + " (" + std::string(cls) + ")");
  }

  void link(const std::string& path, const std::string& rel) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    bool inside = false;
    if (resolved) {
      inside = text::path_starts_with(fs::path(resolved), canonical_root);
      std::free(resolved);
    }
    if (!inside) add(rel, "symlink_outside_workspace");
  }

  // Reads a regular file below the limit; false when it was not scanned.
  bool read_small(int dir_fd, const char* name) {
    int fd = ::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st{};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0 &&
              static_cast<size_t>(st.st_size) < kContentLimit;
    if (ok) {
      buffer.resize(kContentLimit);
      size_t total = 0;
      while (total < kContentLimit) {
        ssize_t n = ::read(fd, buffer.data() + total, kContentLimit - total);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          ok = false;
          break;
        }
        if (n == 0) break;
        total += static_cast<size_t>(n);
      }
      buffer.resize(total);
      ok = ok && total < kContentLimit && valid_utf8(buffer);
    }
    ::close(fd);
    return ok;
  }

  void file(int dir_fd, const char* name, const std::string& rel, bool regular) {
    std::string key = relative_text(rel);
    std::replace(key.begin(), key.end(), '\\', '/');
    const bool base = baseline && !baseline->empty() && baseline->contains(key);
    const std::string lower = text::unicode_lower(text::utf8_lossy(name));
    const bool env_name = lower.starts_with(".env");

    bool place_test = false;
    if (std::find(kSensitiveNames.begin(), kSensitiveNames.end(), std::string_view(lower)) != kSensitiveNames.end()) {
      add(rel, "sensitive_filename");
    } else if (lower.size() < 4) {
      place_test = !base;
    } else if (env_name) {
      if (!base) add(rel, "sensitive_filename");
    } else if (lower.ends_with(".pem") || lower.ends_with(".p12") || lower.ends_with(".pfx")) {
      add(rel, "sensitive_extension");
    } else {
      place_test = !base;
    }
    if (place_test && in_sensitive_place(key)) add(rel, "sensitive_path");

    if (base && !env_name) return;
    bool scanned = regular && read_small(dir_fd, name);
    if (!scanned) {
      if (base && env_name) add(rel, "sensitive_filename");
      return;
    }
    if (auto cls = grok_secrets::content_finding(buffer)) add(rel, *cls);
  }

  void walk(Pending start) {
    std::vector<Pending> stack;
    stack.push_back(std::move(start));
    while (!stack.empty()) {
      Pending dir = std::move(stack.back());
      stack.pop_back();
      int fd = ::open(dir.path.c_str(), files::kFolderNoFollowFlags);
      if (fd < 0) continue;
      struct stat st{};
      if (dir.has_identity && (::fstat(fd, &st) != 0 || st.st_dev != dir.dev || st.st_ino != dir.ino)) {
        ::close(fd);  // replaced since it was listed
        continue;
      }
      DIR* d = ::fdopendir(fd);
      if (!d) {
        ::close(fd);
        continue;
      }
      while (dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (name == "." || name == ".." || name == ".git") continue;
        std::string path = dir.path + "/" + e->d_name;
        std::string rel = dir.rel.empty() ? std::string(name) : dir.rel + "/" + e->d_name;
        unsigned type = e->d_type;
        if (type == DT_UNKNOWN || type == DT_DIR) {
          struct stat est{};
          if (::fstatat(fd, e->d_name, &est, AT_SYMLINK_NOFOLLOW) != 0) continue;
          type = S_ISDIR(est.st_mode) ? DT_DIR : S_ISLNK(est.st_mode) ? DT_LNK : S_ISREG(est.st_mode) ? DT_REG : DT_UNKNOWN;
          if (type == DT_DIR) {
            stack.push_back({std::move(path), std::move(rel), true, est.st_dev, est.st_ino});
            continue;
          }
        }
        if (type == DT_LNK) link(path, rel);
        else file(fd, e->d_name, rel, type == DT_REG);
      }
      ::closedir(d);
    }
  }
};

}  // namespace

std::vector<std::string> grok_unsafe_project_config_findings(const fs::path& worktree) {
  std::vector<std::string> found;
  for (auto rel : kProjectConfig) {
    struct stat st{};
    if (::lstat((worktree / rel).c_str(), &st) == 0) found.emplace_back(rel);
  }
  return found;
}

namespace grok_secrets {

bool has_token_boundary(std::string_view text, size_t pos) {
  if (pos == 0) return true;
  if (pos > text.size()) return false;
  size_t start = pos - 1;
  while (start > 0 && pos - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  uint32_t cp = 0;
  size_t n = text::utf8_decode_at(text, start, cp);
  if (n == 0 || start + n != pos) return false;
  return cp == '=' || text::is_unicode_whitespace(cp);
}

bool contains_prefixed_token(std::string_view text, std::string_view prefix, size_t min_len, bool hyphen) {
  for (size_t pos = 0;;) {
    size_t at = find_bytes(text, prefix, pos);
    if (at == std::string_view::npos) return false;
    pos = at + prefix.size();
    if (token_run(text, pos, hyphen) >= min_len && has_token_boundary(text, at)) return true;
  }
}

std::optional<std::string_view> content_finding(std::string_view text) {
  if (ai_style_key(text)) return "anthropic_or_openai_style_api_key";
  if (contains_ascii_ci(text, kXaiPrefix) &&
      contains_prefixed_token(text::ascii_lower(text), kXaiPrefix, 20, true))
    return "xai_api_key";
  for (auto opening : kPemOpenings)
    if (find_bytes(text, opening, 0) != std::string_view::npos) return "private_key_pem";
  for (auto prefix : kCodeHostPrefixes)
    if (contains_prefixed_token(text, prefix, 20, false)) return "github_token";
  if (contains_prefixed_token(text, kLivePaymentPrefix, 16, false)) return "stripe_live_key";
  if (jwt_like(text)) return "jwt_like_token";
  return std::nullopt;
}

std::optional<Baseline> baseline_set(const fs::path& worktree, std::string_view base_commit) {
  auto sha = validate_full_sha(base_commit);
  if (!sha) return std::nullopt;
  // An earlier agent may have written the workspace's git configuration, or
  // left a FIFO where git reads its work tree; a workspace the guard or that
  // look refuses is judged whole, without asking git.
  if (!guard_workspace_git(worktree)) return std::nullopt;
  // git's listings also leave out what it cannot see.
  IndexListing index(worktree, {*sha, {}});
  if (auto unseen = places_git_cannot_see(worktree, index, 1); !unseen || !unseen->empty()) return std::nullopt;
  auto listed = [&](std::vector<std::string> args) -> std::optional<std::vector<std::string>> {
    auto out = git(worktree, args);
    if (!out || !out->status.success()) return std::nullopt;
    auto paths = null_delimited_paths(out->stdout_bytes);
    if (!paths) return std::nullopt;
    return std::move(*paths);
  };
  auto tree = listed({"ls-tree", "-r", "--name-only", "-z", *sha, "--"});
  if (!tree) return std::nullopt;
  auto changed = listed({"diff", "--name-only", "-z", *sha, "--"});
  if (!changed) return std::nullopt;
  auto untracked = listed({"ls-files", "--others", "--exclude-standard", "-z"});
  if (!untracked) return std::nullopt;
  Baseline set(tree->begin(), tree->end());
  for (const auto& p : *changed) set.erase(p);
  for (const auto& p : *untracked) set.erase(p);
  return set;
}

void visit(const fs::path& worktree, const fs::path& canonical_root, const fs::path& dir, const Baseline* baseline,
           std::vector<std::string>& findings) {
  // Entries are shown relative to the worktree (or in full outside it).
  std::string rel;
  if (dir != worktree) {
    auto wt = text::path_components(worktree), d = text::path_components(dir);
    if (text::path_starts_with(dir, worktree)) {
      for (size_t i = wt.size(); i < d.size(); ++i) rel += (rel.empty() ? "" : "/") + d[i];
    } else {
      rel = dir.string();
    }
  }
  SecretWalker walker{canonical_root, baseline, findings, {}};
  walker.walk(Pending{dir.string(), rel});
}

}  // namespace grok_secrets

std::vector<std::string> grok_secret_findings(const fs::path& worktree, std::string_view base_commit) {
  auto baseline = grok_secrets::baseline_set(worktree, base_commit);
  const fs::path root = files::canonical_or_self(worktree);
  std::vector<std::string> findings;
  grok_secrets::visit(worktree, root, worktree, baseline ? &*baseline : nullptr, findings);
  std::sort(findings.begin(), findings.end());
  findings.erase(std::unique(findings.begin(), findings.end()), findings.end());
  return findings;
}

}  // namespace local_harness
