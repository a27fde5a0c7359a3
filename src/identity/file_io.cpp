// The file-access rule, the grant state and the grants file.
#include "identity/file_io.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>

#include "core/diag.hpp"
#include "core/files.hpp"
#include "core/json_read.hpp"
#include "core/os.hpp"
#include "core/text.hpp"
#include "identity/secret_store.hpp"

namespace file_io {

namespace {

std::optional<fs::path> home_or_none() {
  auto home = files::home_dir();
  if (!home) return std::nullopt;
  return *home;
}

bool inside_any(const fs::path& path, const std::vector<fs::path>& roots) {
  return std::any_of(roots.begin(), roots.end(), [&](const fs::path& r) { return text::path_starts_with(path, r); });
}

bool contains_equal(const std::vector<fs::path>& list, const fs::path& p) {
  return std::any_of(list.begin(), list.end(), [&](const fs::path& q) { return text::path_equal(q, p); });
}

// The file name as UTF-8 text, or nullopt when it is not valid UTF-8.
std::optional<std::string> utf8_file_name(const fs::path& path) {
  std::string name = path.filename().string();
  if (!text::is_valid_utf8(name)) return std::nullopt;
  return name;
}

// Overbroad as given, and once more as the folder it really is: a link to "/"
// is as broad as "/" itself.
bool overbroad_given_or_canonical(const fs::path& given, const std::optional<fs::path>& canonical,
                                  const std::optional<fs::path>& home) {
  if (is_overbroad_grant(given, home)) return true;
  if (!canonical) return false;
  if (is_overbroad_grant(*canonical, home)) return true;
  if (home) {
    if (auto real_home = files::canonical_or_none(*home); real_home && text::path_equal(*canonical, *real_home))
      return true;
  }
  return false;
}

struct GrantsFile {
  std::vector<std::string> directories;
  bool allow_builtin_roots = false;
};

Result<GrantsFile> parse_grants_file(std::string_view content) {
  auto doc = json::parse(content);
  if (!doc) return fail(std::move(doc).error());
  if (!doc->is_object()) return fail(json::invalid_type(*doc, "struct GrantsFile"));
  static const std::array<json::Field<GrantsFile>, 2> fields = {
      json::field("directories", &GrantsFile::directories, json::defaulted),
      json::field("allowBuiltinRoots", &GrantsFile::allow_builtin_roots, json::defaulted),
  };
  return json::read_record<GrantsFile>(*doc, "GrantsFile", fields);
}

}  // namespace

bool linux_full_disk_access(const std::optional<fs::path>& home) { return home.has_value(); }



bool FileIoPolicy::allows(const fs::path& path) const {
  if (is_refused_credential_path(path)) return false;
  if (inside_any(path, private_roots)) return false;
  if (home_dir) {
    auto name = utf8_file_name(path);
    if (name && name->starts_with("rollout-") && path.extension() == ".jsonl") {
      if (text::path_starts_with(path, *home_dir / ".codex" / "sessions")) return false;
      if (path_has_codex_sessions_components(path)) return false;
    }
  }
  if (inside_any(path, staging_roots)) return true;
  if (inside_any(path, dropped_paths)) return true;
  if (inside_any(path, granted_directories)) return true;
  if (!home_dir) return false;
  if (!full_disk_access) return false;
  if (is_cursor_state_db(path, *home_dir)) return true;
  if (path.extension() == ".jsonl") return text::path_starts_with(path, *home_dir / ".claude" / "projects");
  return false;
}

FileIoPolicy current_policy(FileIoGrantState& state) {
  FileIoPolicy policy;
  auto inner = state.inner().lock_ignoring_poison();
  auto home = home_or_none();
  // On Linux the user's explicit step stands in for Full Disk Access.
  policy.allow_builtin_roots = inner->allow_builtin_roots;
  policy.full_disk_access = policy.allow_builtin_roots && state.probe(home);
  policy.granted_directories = inner->granted_directories;
  policy.dropped_paths = inner->dropped_paths;
  if (auto data = files::app_data_dir()) policy.staging_roots.push_back(*data / kStagingDirName);
  // Resolved like the paths it is compared with, which are canonical.
  if (auto secrets = keychain::default_secret_file()) {
    std::error_code ec;
    fs::path folder = fs::weakly_canonical(secrets->parent_path(), ec);
    policy.private_roots.push_back(ec ? secrets->parent_path() : folder);
  }
  policy.home_dir = home;
  return policy;
}

bool is_overbroad_grant(const fs::path& path, const std::optional<fs::path>& home) {
  static const std::array<const char*, 13> roots = {"/",        "/Users", "/home", "/System", "/etc",
                                                    "/private", "/var",   "/usr",  "/proc",   "/sys",
                                                    "/dev",     "/run",   "/root"};
  for (const char* r : roots)
    if (text::path_equal(path, r)) return true;
  // Every path lies inside a path without components.
  if (text::path_components(path).empty()) return true;
  return home && text::path_equal(path, *home);
}

bool is_refused_credential_path(const fs::path& path) {
  auto name = utf8_file_name(path);
  if (!name || (*name != ".credentials.json" && *name != "config.toml" && *name != "auth.json")) return false;
  for (const auto& part : path.parent_path()) {
    std::string s = part.string();
    if (s == ".codex" || s == ".claude" || s == "provider-homes") return true;
  }
  return false;
}

bool path_has_codex_sessions_components(const fs::path& path) {
  auto parts = text::path_components(path);
  for (size_t i = 0; i + 1 < parts.size(); ++i)
    if (parts[i] == ".codex" && parts[i + 1] == "sessions") return true;
  return false;
}

std::vector<fs::path> cursor_app_roots(const fs::path& home) {
  return {home / ".config" / "Cursor", home / ".config" / "Cursor Nightly", home / ".cursor"};
}

bool is_cursor_state_db(const fs::path& path, const fs::path& home) {
  auto name = utf8_file_name(path);
  if (!name || *name != "state.vscdb") return false;
  return inside_any(path, cursor_app_roots(home));
}

std::vector<fs::path> cursor_state_db_paths(const fs::path& home) {
  std::vector<fs::path> out;
  for (const fs::path& root : cursor_app_roots(home)) {
    fs::path global = root / "User" / "globalStorage" / "state.vscdb";
    if (files::is_regular_following_links(global)) out.push_back(global);
    std::error_code ec;
    fs::directory_iterator it(root / "User" / "workspaceStorage", ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      fs::path candidate = it->path() / "state.vscdb";
      if (files::is_regular_following_links(candidate)) out.push_back(candidate);
    }
  }
  return out;
}

Result<fs::path> staging_dir() {
  auto data = files::app_data_dir();
  if (!data) return fail("app_data_dir: " + data.error());
  fs::path dir = *data / kStagingDirName;
  // Staged history is private data: the folder is the user's alone.
  if (auto made = files::create_private_dir(dir); !made) return fail("staging dir: " + made.error());
  return dir;
}

Result<fs::path> grants_file_path() {
  auto data = files::app_data_dir();
  if (!data) return fail("app_data_dir: " + data.error());
  return *data / kGrantsFileName;
}

Status persist_grants(FileIoGrantState& state) {
  auto path = grants_file_path();
  if (!path) return fail(std::move(path).error());
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  if (ec) return fail("grants dir: " + core::os_error(ec.value()));
  json::Value directories = json::Value::array();
  bool allow_builtin_roots;
  {
    auto inner = state.inner().lock_ignoring_poison();
    for (const fs::path& d : inner->granted_directories) directories.push(text::lossy_path(d));
    allow_builtin_roots = inner->allow_builtin_roots;
  }
  json::Value doc = json::obj({{"directories", std::move(directories)}, {"allowBuiltinRoots", allow_builtin_roots}});
  // Created 0600 from the start: the list of granted folders is private.
  if (auto written = files::write_atomic(*path, doc.dump(2), 0600); !written)
    return fail("write grants: " + written.error());
  (void)::chmod(path->c_str(), 0600);
  return {};
}

void restore_persisted_grants(FileIoGrantState& state) {
  auto path = grants_file_path();
  if (!path) return;
  auto content = files::read_regular(*path);
  if (!content) return;
  auto grants = parse_grants_file(*content);
  if (!grants) {
    diag::raw_line("[FileIo] ignoring malformed " + std::string(kGrantsFileName));
    return;
  }
  auto home = home_or_none();
  std::vector<fs::path> restored;
  for (const std::string& entry : grants->directories) {
    fs::path given(entry);
    auto canonical = files::canonical_or_none(given);
    if (overbroad_given_or_canonical(given, canonical, home)) continue;
    restored.push_back(canonical ? *canonical : given);
  }
  auto inner = state.inner().lock_ignoring_poison();
  inner->granted_directories = std::move(restored);
  inner->allow_builtin_roots = grants->allow_builtin_roots;
}

void grant_native_drag_paths(FileIoGrantState& state, const std::vector<fs::path>& dropped) {
  auto home = home_or_none();
  auto inner = state.inner().lock_ignoring_poison();
  for (const fs::path& given : dropped) {
    auto canonical = files::canonical_or_none(given);
    if (overbroad_given_or_canonical(given, canonical, home)) {
      diag::raw_line("[FileIo] refused overbroad drop grant: " + given.string());
      continue;
    }
    fs::path granted = canonical ? *canonical : given;
    if (!contains_equal(inner->dropped_paths, granted)) inner->dropped_paths.push_back(std::move(granted));
  }
}

Result<std::optional<std::string>> grant_user_selected_directory(FileIoGrantState& state,
                                                                 const std::optional<fs::path>& picked) {
  if (!picked) return std::optional<std::string>();
  constexpr const char* kTooBroad =
      "That folder is too broad. Choose the Cursor app-support folder or ~/.claude/projects.";
  auto home = home_or_none();
  if (is_overbroad_grant(*picked, home)) return fail(kTooBroad);
  std::error_code ec;
  fs::path canonical = fs::canonical(*picked, ec);
  if (ec) return fail("Folder not found: " + core::os_error(ec.value()));
  if (overbroad_given_or_canonical(*picked, canonical, home)) return fail(kTooBroad);
  {
    auto inner = state.inner().lock_ignoring_poison();
    if (!contains_equal(inner->granted_directories, canonical)) inner->granted_directories.push_back(canonical);
  }
  TRY_STATUS(persist_grants(state));
  return std::optional<std::string>(text::lossy_path(canonical));
}

}  // namespace file_io
