#include "local_harness/worktrees/checkpoint_candidates.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "core/files.hpp"
#include "core/saturating.hpp"
#include "core/text.hpp"
#include "local_harness/worktrees/write_scope.hpp"

namespace local_harness {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 6> kSecretNames = {".env",       ".netrc",      "id_rsa",
                                                          "auth.json",  "id_ed25519",  "credentials"};
constexpr std::array<std::string_view, 7> kSecretDirs = {".ssh", ".aws", ".grok", ".gnupg", ".codex", ".claude", ".cursor"};
constexpr std::array<std::string_view, 10> kLockfiles = {"go.sum",      "bun.lock",      "yarn.lock",   "bun.lockb",
                                                         "cargo.lock",  "poetry.lock",   "gemfile.lock", "composer.lock",
                                                         "pnpm-lock.yaml", "package-lock.json"};

// Found anywhere in the lower-cased text.
constexpr std::array<std::string_view, 9> kMarkers = {
    "-----begin private key-----",
    "-----begin rsa private key-----",
    "-----begin openssh private key-----",
    "github_pat_",
    "anthropic_api_key=",
    "openai_api_key=",
    "xai_api_key=",
    "aws_secret_access_key=",
    "supabase_service_role_key=",
};
// Found at a word boundary and followed by at least 16 token characters.
constexpr std::array<std::string_view, 10> kTokenPrefixes = {"sk-ant-", "sk-proj-", "xai-", "ghp_",  "gho_",
                                                             "ghu_",    "ghs_",     "ghr_", "glpat-", "sk_live_"};
constexpr size_t kTokenTail = 16;

bool is_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_token_char(char c) { return is_alnum(c) || c == '_' || c == '-'; }

bool is_secret_name(std::string_view name) {
  if (name == ".env" || name.starts_with(".env.")) return true;
  for (std::string_view n : kSecretNames)
    if (name == n) return true;
  if (name == "credentials.json") return true;
  for (std::string_view ext : {".pem", ".key", ".p12", ".pfx"})
    if (name.size() >= 4 && name.ends_with(ext)) return true;
  return false;
}

bool has_secret_dir(const std::vector<std::string_view>& parts) {
  for (size_t i = 0; i < parts.size(); ++i) {
    for (std::string_view d : kSecretDirs)
      if (parts[i] == d) return true;
    if (parts[i] == ".config" && i + 1 < parts.size() && parts[i + 1] == "anthropic") return true;
  }
  return false;
}

char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

// `pattern` (lower case) at `at` of `text`, ignoring ASCII case.
bool matches_at(std::string_view text, size_t at, std::string_view pattern) {
  if (at + pattern.size() > text.size()) return false;
  for (size_t k = 0; k < pattern.size(); ++k)
    if (lower_ascii(text[at + k]) != pattern[k]) return false;
  return true;
}

bool token_at(std::string_view text, size_t at, std::string_view prefix) {
  if (!matches_at(text, at, prefix)) return false;
  if (at > 0 && (is_alnum(text[at - 1]) || text[at - 1] == '_')) return false;
  size_t end = at + prefix.size();
  size_t run = 0;
  while (end + run < text.size() && run < kTokenTail && is_token_char(text[end + run])) ++run;
  return run >= kTokenTail;
}

// Every marker and token prefix holds a '-' or a '_', and any match of it
// holds its first such byte; so only the places of those two bytes (found
// with memchr) need a comparison. Matching the ASCII patterns on the raw
// bytes, ignoring case, finds exactly what matching the lower-cased lossy
// decoding would: decoding keeps every ASCII byte in its place among the
// others and turns only non-ASCII bytes into non-ASCII ones.
struct Anchored {
  std::string_view pattern;
  size_t offset;  // of the anchor byte in the pattern
  bool token;     // a token prefix (boundary and tail rules)
};

std::vector<Anchored> anchored_patterns(char anchor) {
  std::vector<Anchored> out;
  auto add = [&](std::string_view pattern, bool token) {
    const size_t k = pattern.find_first_of("-_");
    if (k != std::string_view::npos && pattern[k] == anchor) out.push_back({pattern, k, token});
  };
  for (std::string_view m : kMarkers) add(m, false);
  for (std::string_view prefix : kTokenPrefixes) add(prefix, true);
  return out;
}

bool text_has_marker_or_token(std::string_view text) {
  static const std::array<std::pair<char, std::vector<Anchored>>, 2> anchors = {
      std::pair{'-', anchored_patterns('-')}, std::pair{'_', anchored_patterns('_')}};
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  for (const auto& [anchor, patterns] : anchors) {
    for (const char* p = begin; p < end; ++p) {
      p = static_cast<const char*>(std::memchr(p, anchor, static_cast<size_t>(end - p)));
      if (!p) break;
      const size_t at = static_cast<size_t>(p - begin);
      for (const Anchored& a : patterns) {
        if (a.offset > at || lower_ascii(text[at - a.offset]) != a.pattern.front()) continue;
        if (a.token ? token_at(text, at - a.offset, a.pattern) : matches_at(text, at - a.offset, a.pattern))
          return true;
      }
    }
  }
  return false;
}

bool jwt_segment(std::string_view s, size_t min) {
  if (s.size() < min) return false;
  for (char c : s)
    if (!is_token_char(c)) return false;
  return true;
}

bool jwt_like_word(std::string_view w) {
  auto keep = [](char c) { return is_alnum(c) || c == '.' || c == '-' || c == '_'; };
  while (!w.empty() && !keep(w.front())) w.remove_prefix(1);
  while (!w.empty() && !keep(w.back())) w.remove_suffix(1);
  if (w.size() < 3 || !w.starts_with("eyJ")) return false;
  const auto segments = text::split(w, '.');
  return segments.size() == 3 && jwt_segment(segments[0], 20) && jwt_segment(segments[1], 10) &&
         jwt_segment(segments[2], 10);
}

}  // namespace

json::Value to_json(const CheckpointExclusion& exclusion) {
  return json::obj({{"path", exclusion.path}, {"reason", exclusion.reason}});
}

bool checkpoint_path_is_known_lockfile(std::string_view path) {
  const size_t slash = path.rfind('/');
  const std::string name = text::ascii_lower(slash == std::string_view::npos ? path : path.substr(slash + 1));
  if (name.empty()) return false;
  for (std::string_view l : kLockfiles)
    if (name == l) return true;
  return false;
}

bool checkpoint_contains_jwt_like_token(std::string_view text) {
  // Words end at Unicode white space; a character outside [A-Za-z0-9._-]
  // is trimmed from a word's ends and fails it inside, so the bytes of a
  // non-ASCII character work as they would decoded.
  size_t i = 0;
  size_t start = 0;
  while (i < text.size()) {
    uint32_t cp = 0;
    const size_t len = text::utf8_decode_at(text, i, cp);
    if (text::is_unicode_whitespace(cp)) {
      if (i > start && jwt_like_word(text.substr(start, i - start))) return true;
      start = i + len;
    }
    i += len;
  }
  return text.size() > start && jwt_like_word(text.substr(start));
}

bool checkpoint_bytes_contain_secret(std::string_view bytes) {
  if (text_has_marker_or_token(bytes)) return true;
  // A JWT-like word starts with "eyJ"; without one there is nothing to decode.
  if (bytes.find("eyJ") == std::string_view::npos) return false;
  return checkpoint_contains_jwt_like_token(text::utf8_lossy(bytes));
}

bool checkpoint_file_contains_secret(const fs::path& file) {
  struct stat st{};
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return true;
  if (st.st_size == 0) return false;
  auto fd = files::open_regular(file);
  if (!fd) return true;
  const size_t want = std::min<uint64_t>(static_cast<uint64_t>(st.st_size), kCheckpointScanLimitBytes);
  std::string bytes(want, '\0');
  size_t have = 0;
  while (have < want) {
    const ssize_t got = ::read(fd->get(), bytes.data() + have, want - have);
    if (got < 0) return true;
    if (got == 0) break;
    have += static_cast<size_t>(got);
  }
  bytes.resize(have);
  return checkpoint_bytes_contain_secret(bytes);
}

std::optional<std::string> classify_checkpoint_candidate(const fs::path& worktree, std::string_view path,
                                                         uint64_t& total) {
  if (!normalize_repo_relative_path(path)) return "unsafe";
  const std::string lower = text::ascii_lower(path);
  const auto parts = text::split(lower, '/');
  if (is_secret_name(parts.back())) return "secret";
  if (has_secret_dir(parts)) return "secret";

  const fs::path full = worktree / std::string(path);
  struct stat st{};
  // Gone, or a link that leads nowhere: taken as git sees it (a deletion,
  // the link itself). Anything else that fails (a path too long for the
  // system, a folder that cannot be searched) leaves a file that may be
  // there, which must not be taken unscanned.
  if (::stat(full.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return std::nullopt;
    return "unscannable";
  }
  if (::lstat(full.c_str(), &st) != 0) return "unscannable";
  if (!S_ISREG(st.st_mode)) return "unsafe";
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size > kCheckpointFileLimitBytes) return "oversized";
  const uint64_t sum = core::saturating_add(total, size);
  if (sum > kCheckpointTotalLimitBytes) return "oversized";
  if (size > kCheckpointScanLimitBytes && !checkpoint_path_is_known_lockfile(path)) return "unscannable";
  if (checkpoint_file_contains_secret(full)) return "secret";
  total = sum;
  return std::nullopt;
}

}  // namespace local_harness
