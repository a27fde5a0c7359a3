#include "local_harness/isolation/sandbox_profiles.hpp"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <iterator>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/crypto.hpp"
#include "core/diag.hpp"
#include "core/files.hpp"
#include "core/folder_walk.hpp"
#include "core/guarded.hpp"
#include "core/json.hpp"
#include "core/os.hpp"
#include "core/text.hpp"
#include "local_harness/discovery/devin_probe.hpp"
#include "local_harness/discovery/smoke_test.hpp"
#include "local_harness/isolation/devin_isolation.hpp"
#include "local_harness/isolation/isolation_paths.hpp"
#include "local_harness/isolation/opencode_isolation.hpp"
#include "local_harness/worktrees/safe_environment.hpp"

namespace local_harness {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSubpath = "subpath";
constexpr std::string_view kLiteral = "literal";
// Devin's sessions database's rollback journal, in its CLI folder.
constexpr std::string_view kDevinJournal = "sessions.db-journal";

// Links followed while walking a path that does not exist, before giving up.
constexpr int kMaxSbplLinkDepth = 16;

// The final component, when the path has one that can be taken off.
std::optional<fs::path> final_component(const fs::path& path) {
  fs::path name = path.filename();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return name;
}

Result<fs::path> resolve_at_depth(const fs::path& path, int depth) {
  if (auto canonical = files::real_path(path)) return canonical;
  if (depth > kMaxSbplLinkDepth) return fail("sandbox path resolves through too many symlinks: " + path.string());

  std::vector<fs::path> removed;  // the last one removed is the first of the path
  fs::path entry = path;
  auto with_removed = [&](fs::path base) {
    for (auto it = removed.rbegin(); it != removed.rend(); ++it) base /= *it;
    return base;
  };
  while (true) {
    struct stat st{};
    if (::lstat(entry.c_str(), &st) != 0) {
      auto name = final_component(entry);
      fs::path parent = entry.parent_path();
      if (!name || parent == entry) return fail("sandbox path has no existing ancestor: " + path.string());
      removed.push_back(std::move(*name));
      entry = std::move(parent);
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      std::error_code ec;
      fs::path target = fs::read_symlink(entry, ec);
      if (ec) return fail("read sandbox symlink " + entry.string() + ": " + core::os_error(ec.value()));
      if (!target.is_absolute()) {
        fs::path parent = entry.parent_path();
        target = (parent.empty() ? fs::path("/") : parent) / target;
      }
      return resolve_at_depth(with_removed(std::move(target)), depth + 1);
    }
    auto canonical = files::real_path(entry);
    if (!canonical) return fail("canonicalize sandbox path " + entry.string() + ": " + canonical.error());
    return with_removed(std::move(*canonical));
  }
}

// A resolved path as a rule names it.
Result<std::string> sbpl_text(const fs::path& resolved) {
  const std::string& text = resolved.native();
  if (!text::is_valid_utf8(text)) return fail("sandbox path is not valid UTF-8");
  if (text.find_first_of("\"\\\n") != std::string::npos)
    return fail("sandbox path is not representable in SBPL: " + text);
  return text;
}

std::string rule_text(std::string_view kind, std::string_view path) {
  return "(" + std::string(kind) + " \"" + std::string(path) + "\")";
}

// Each rule preceded by one blank, all on one line.
Result<std::string> inline_rules(const std::vector<SandboxRule>& rules) {
  std::string out;
  for (const SandboxRule& rule : rules) {
    auto path = sbpl_path_text(rule.path);
    if (!path) return fail(path.error());
    out += " " + rule_text(rule.kind, *path);
  }
  return out;
}

std::string network_rule(uint16_t port) {
  return " (remote tcp \"localhost:" + std::to_string(port) + "\")";
}

struct ProfileParts {
  std::string deny_read;
  std::string worktree;
  std::string private_home;
  std::string extra_writes;             // Devin only
  std::optional<std::string> deny_write;  // Devin only
  std::string network;
};

std::string profile_text(const ProfileParts& p) {
  std::string out;
  out += "(version 1)\n";
  out += "(deny default)\n";
  out += "(allow process*)\n";
  out += "(allow signal)\n";
  out += "(allow sysctl-read)\n";
  out += "(allow mach*)\n";
  out += "(deny mach-lookup (global-name \"com.apple.securityd\") (global-name \"com.apple.secd\"))\n";
  out += "(allow pseudo-tty)\n";
  out += "(allow ipc*)\n";
  out += "(allow file-read*)\n";
  out += "(deny file-read*" + p.deny_read + ")\n";
  out += "(allow file-write*\n";
  out += "  (subpath \"" + p.worktree + "\")\n";
  out += "  (subpath \"" + p.private_home + "\")" + p.extra_writes + "\n";
  out += "  (literal \"/dev/null\")\n";
  out += "  (literal \"/dev/tty\")\n";
  out += "  (literal \"/dev/stdout\")\n";
  out += "  (literal \"/dev/stderr\")\n";
  out += "  (literal \"/dev/ptmx\"))\n";
  if (p.deny_write) out += "(deny file-write*" + *p.deny_write + ")\n";
  out += "(allow file-ioctl)\n";
  out += "(allow network-outbound" + p.network + ")\n";
  return out;
}

// Where Linux keeps what the credential list names in its macOS places,
// denied after that list: browser profiles with their logins and cookies,
// git's second credential store and the container registries' logins.
// Browsers, git and podman look in $XDG_CONFIG_HOME when it is set; the
// places under ~/.config stay denied as well, as not every tool follows it.
std::vector<SandboxRule> linux_credential_paths_in(const fs::path& home) {
  std::vector<SandboxRule> rules = {{kSubpath, home / ".mozilla"}};
  std::vector<fs::path> configs = {home / ".config"};
  if (auto xdg = files::config_home(); xdg && !text::path_equal(*xdg, configs.front())) configs.push_back(*xdg);
  for (const fs::path& config : configs) {
    rules.push_back({kSubpath, config / "google-chrome"});
    rules.push_back({kSubpath, config / "chromium"});
    rules.push_back({kLiteral, config / "git/credentials"});
    rules.push_back({kLiteral, config / "containers/auth.json"});
  }
  return rules;
}

// The credential list's places in ~/.config, and Devin's, where a
// configuration home elsewhere puts them: gh, hub, gcloud and the tools
// follow $XDG_CONFIG_HOME.
std::vector<SandboxRule> moved_config_paths_in(const fs::path& home) {
  std::vector<SandboxRule> rules;
  auto xdg = files::config_home();
  if (!xdg || text::path_equal(*xdg, home / ".config")) return rules;
  for (std::string_view name : {"gh", "hub", "gcloud", "opencode", "claude", "devin"})
    rules.push_back({kSubpath, *xdg / name});
  return rules;
}

// The sign-in of the other sealed tool, which the credential list does not
// name: OpenCode's credential store for Devin; Devin's credential file and
// its configuration folder (which holds its sign-in too) for OpenCode. Each
// in the place the tool uses and, when that differs, in the home's.
std::vector<SandboxRule> other_tool_stores_in(const fs::path& home, LocalHarnessKind tool) {
  std::vector<SandboxRule> rules;
  auto add = [&](std::string_view kind, const std::optional<fs::path>& path) {
    if (!path || !path->is_absolute()) return;
    for (const SandboxRule& rule : rules)
      if (text::path_equal(rule.path, *path)) return;
    rules.push_back({kind, *path});
  };
  if (tool == LocalHarnessKind::Devin) {
    add(kLiteral, opencode_provider_auth_path());
    add(kLiteral, home / ".local/share/opencode/auth.json");
  } else {
    add(kSubpath, home / ".config/devin");
    add(kLiteral, devin_credentials_path());
    add(kLiteral, home / ".local/share/devin/credentials.toml");
  }
  return rules;
}

// The desktop's own folders (its secrets and the web view's signed-in
// storage among them) are never the tool's to read. A private home inside
// its data folder (a Mission's) has the launcher hide that folder, keeping
// what worktrees borrow from it; a private home elsewhere (a smoke test's
// or a probe's throw-away root) gets it denied here. Its configuration,
// state and cache folders, and the web view's data and cache folders, are
// denied always.
Result<std::string> own_folder_rules(const fs::path& private_home) {
  std::vector<SandboxRule> rules;
  if (auto data = files::app_data_dir()) {
    auto data_real = resolve_path_for_sbpl(*data);
    auto home_real = resolve_path_for_sbpl(private_home);
    if (!data_real) return fail(data_real.error());
    if (!home_real) return fail(home_real.error());
    const fs::path inside = home_real->lexically_relative(*data_real);
    if (inside.empty() || *inside.begin() == "..") rules.push_back({kSubpath, *data});
  }
  for (auto folder : {files::app_config_dir(), files::app_state_dir(), files::app_cache_dir()})
    if (folder) rules.push_back({kSubpath, *folder});
  for (auto base : {files::data_home(), files::cache_home()})
    if (base) rules.push_back({kSubpath, *base / files::kProgramName});
  return inline_rules(rules);
}

// A write place named by its folder's real path and its own name: a link
// standing at the place itself is never followed, so what a program put
// there cannot point the rule of a later launch elsewhere.
Result<fs::path> place_without_final_link(const fs::path& path) {
  auto name = final_component(path);
  if (!name) return resolve_path_for_sbpl(path);
  auto folder = resolve_path_for_sbpl(path.parent_path());
  if (!folder) return fail(folder.error());
  return *folder / *name;
}

// Removes a link standing at one of Devin's write places (a program there
// may have put it, to have a later launch make where it leads writable), so
// that Devin makes its own file or folder there, and says so on standard
// error. Only the link goes: what stands at the place is taken aside first
// and put back unless it is that link. A failure is said too; the launch
// goes on, with a rule for the place itself (the launcher neither binds nor
// allows a link).
void remove_link_at(const fs::path& place, bool folder) {
  struct stat link{};
  if (::lstat(place.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) return;
  std::error_code ec;
  const fs::path target = fs::read_symlink(place, ec);
  const std::string led = ec ? std::string("an unreadable target") : text::debug_quote(target.native());
  // A name no program can make ready beforehand to hold the link there.
  const fs::path aside = place.parent_path() / ("." + place.filename().string() + ".tessivar-link-" +
                                                text::hex_lower(crypto::random_bytes(12)));
  auto removed = [&]() -> Status {
    if (::renameat2(AT_FDCWD, place.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) != 0)
      return fail(core::last_os_error());
    struct stat taken{};
    if (::lstat(aside.c_str(), &taken) == 0 && S_ISLNK(taken.st_mode) && taken.st_ino == link.st_ino &&
        taken.st_dev == link.st_dev)
      return ::unlink(aside.c_str()) == 0 ? Status{} : fail(core::last_os_error());
    // Replaced since it was looked at: not ours to remove.
    if (::renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, place.c_str(), RENAME_NOREPLACE) != 0)
      return fail("it was replaced meanwhile and lies at " + aside.string() + ": " + core::last_os_error());
    return fail("it was replaced meanwhile");
  }();
  if (removed)
    diag::raw_line("[Devin] removed the link at " + place.string() + ", which led to " + led +
                   "; Devin makes its own " + (folder ? "folder" : "file") + " there");
  else
    diag::raw_line("[Devin] could not remove the link at " + place.string() + ", which leads to " + led + ": " +
                   removed.error() + "; Devin may not write through it");
}

// Devin's write places in the user's home, in the order of its rules.
std::vector<SandboxRule> devin_home_places(const fs::path& home) {
  const fs::path data = home / ".local/share/devin";
  const fs::path cli = data / "cli";
  const fs::path cache = home / ".cache/devin";
  return {
      {kSubpath, cli / "logs"},
      {kSubpath, cli / "session_locks"},
      {kSubpath, cli / "transcripts"},
      {kSubpath, cli / "summaries"},
      {kSubpath, data / "summaries"},
      {kLiteral, cli / "sessions.db"},
      {kLiteral, cli / "sessions.db-shm"},
      {kLiteral, cli / "sessions.db-wal"},
      {kLiteral, cli / kDevinJournal},
      {kLiteral, cli / "skill_events_spool.lock"},
      {kLiteral, cli / "app_state.json"},
      {kLiteral, cli / "installation_id"},
      {kLiteral, cli / "trusted_workspaces.json"},
      {kSubpath, cache / "cli"},
      {kLiteral, cache / "telemetry_state.json"},
  };
}

// Devin's places, each named without following a link that stands at it;
// such a link is removed, and so is one at its plugin folder (which is
// covered, and a cover over where a link leads would not be watched).
Result<std::vector<SandboxRule>> devin_places_without_links(const fs::path& home) {
  std::vector<SandboxRule> places = devin_home_places(home);
  for (SandboxRule& place : places) {
    auto named = place_without_final_link(place.path);
    if (!named) return fail(named.error());
    remove_link_at(*named, place.kind == kSubpath);
    place.path = std::move(*named);
  }
  if (auto plugins = place_without_final_link(home / ".local/share/devin/cli/plugins")) remove_link_at(*plugins, true);
  return places;
}

// Devin's own folders its write places need, made owner-only where they are
// missing (the folders above them with the usual mode), so that a first run
// keeps its sessions, logs and summaries: a place that does not exist, or
// the folder of a file place, cannot be made writable once the program
// runs. The folder of its plugin lists is made too: it is covered
// read-only inside a folder that stays writable. Its telemetry state, the
// one file place in a folder it may not read (which stays covered, so the
// file cannot be made there once it runs), is made empty and owner-only.
Status make_devin_places(const fs::path& home) {
  const fs::path data = home / ".local/share/devin";
  const fs::path cli = data / "cli";
  const fs::path cache = home / ".cache/devin";
  for (const fs::path& above : {data.parent_path(), cache.parent_path()}) {
    std::error_code ec;
    fs::create_directories(above, ec);  // a failure shows below
  }
  for (const fs::path& dir : {data, cli, cli / "logs", cli / "session_locks", cli / "transcripts", cli / "summaries",
                              cli / "plugins", data / "summaries", cache, cache / "cli"}) {
    if (auto made = files::create_private_dirs(dir); !made)
      return fail("create Devin folder " + dir.string() + ": " + made.error());
  }
  const fs::path telemetry = cache / "telemetry_state.json";
  core::UniqueFd made(::open(telemetry.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!made && errno != EEXIST) return fail("create Devin file " + telemetry.string() + ": " + core::last_os_error());
  return {};
}

// The profile must lie where the program cannot write, or it could widen
// its own confinement for the next launch. `writable`: the write entries as
// their rules name them.
Status outside_write_entries(const fs::path& profile, const std::vector<fs::path>& writable) {
  auto where = resolve_path_for_sbpl(profile);
  if (!where) return fail(where.error());
  for (const fs::path& entry : writable) {
    const fs::path inside = where->lexically_relative(entry);
    if (!inside.empty() && *inside.begin() != "..")
      return fail("sandbox profile " + where->string() + " would lie where the program may write");
  }
  return {};
}

// Completes the profile with its two write folders and writes it beside the
// private home, with the user's home (when there is one) beside it.
// `writable`: the write entries besides those two, as their rules name them.
Result<fs::path> write_profile(ProfileParts parts, const fs::path& worktree, const fs::path& private_home,
                               const std::optional<fs::path>& user_home, std::vector<fs::path> writable,
                               std::string_view error) {
  auto own_folders = own_folder_rules(private_home);
  if (!own_folders) return fail(own_folders.error());
  parts.deny_read += *own_folders;
  auto wt = sbpl_path_text(worktree);
  if (!wt) return fail(wt.error());
  parts.worktree = std::move(*wt);
  auto home = sbpl_path_text(private_home);
  if (!home) return fail(home.error());
  parts.private_home = std::move(*home);
  const std::string text = profile_text(parts);
  std::optional<std::string> home_text;
  if (user_home) {
    auto resolved = sbpl_path_text(*user_home);
    if (!resolved) return fail(resolved.error());
    home_text = *resolved + "\n";
  }
  fs::path path = sandbox_profile_path(private_home);
  const fs::path home_path = sandbox_home_path(private_home);
  writable.insert(writable.end(), {fs::path(parts.worktree), fs::path(parts.private_home)});
  if (auto outside = outside_write_entries(path, writable); !outside) return fail(outside.error());
  // Fresh files renamed into place: whatever stood at the name (a planted
  // link included) is replaced, never written through. The mode is the
  // usual one of a new file; reading the creation mask would mean changing
  // it, which races with every other thread creating files.
  Status home_written = home_text ? files::write_atomic(home_path, *home_text, 0644)
                                  : remove_isolation_tree(home_path, "remove sandbox home");
  if (!home_written) return fail(std::string(error) + ": " + home_written.error());
  if (auto written = files::write_atomic(path, text, 0644); !written)
    return fail(std::string(error) + ": " + written.error());
  return path;
}

}  // namespace

namespace {

fs::path beside_private_home(const fs::path& private_home, std::string_view name) {
  fs::path home = private_home.lexically_normal();
  if (!home.has_filename()) home = home.parent_path();
  return home.parent_path() / (home.filename().string() + "." + std::string(name));
}

}  // namespace

fs::path sandbox_profile_path(const fs::path& private_home) {
  return beside_private_home(private_home, kSandboxProfileName);
}

fs::path sandbox_home_path(const fs::path& private_home) { return beside_private_home(private_home, kSandboxHomeName); }

fs::path sandbox_unkept_path(const fs::path& private_home) {
  return beside_private_home(private_home, kSandboxUnkeptName);
}

void remove_links_at_devin_places() {
  if (auto home = user_home()) (void)devin_places_without_links(*home);
}

void keep_devin_places_to_owner() {
  auto home = user_home();
  if (!home) return;
  for (const SandboxRule& place : devin_home_places(*home)) {
    if (auto kept = files::keep_to_owner(place.path); !kept)
      diag::raw_line("[Devin] could not keep " + place.path.string() + " to its owner: " + kept.error());
  }
  // The copies of a sealed run's journal left beside the sessions database
  // by a launcher ended while it made one, whatever they are named (earlier
  // launchers named them otherwise); a live run's holds its lock.
  const fs::path cli = *home / ".local/share/devin/cli";
  const std::string left = "." + std::string(kDevinJournal) + ".tessivar-";
  core::UniqueFd folder(::open(cli.c_str(), files::kFolderNoFollowFlags));
  if (!folder) return;
  std::error_code ec;
  for (auto it = fs::directory_iterator(cli, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    if (const std::string name = it->path().filename().string(); name.starts_with(left))
      (void)files::remove_unheld_copy(folder.get(), name);
}

void remove_left_devin_journal_copies() {
  auto home = user_home();
  if (!home) return;
  core::UniqueFd folder(::open((*home / ".local/share/devin/cli").c_str(), files::kFolderNoFollowFlags));
  if (folder) files::remove_unheld_journal_copies(folder.get(), kDevinJournal);
}

Status remove_sandbox_profile(const fs::path& private_home) {
  TRY_STATUS(remove_isolation_tree(sandbox_home_path(private_home), "remove sandbox profile"));
  TRY_STATUS(remove_isolation_tree(sandbox_unkept_path(private_home), "remove sandbox profile"));
  return remove_isolation_tree(sandbox_profile_path(private_home), "remove sandbox profile");
}

std::vector<SandboxRule> opencode_sandbox_denied_read_paths_in(const fs::path& home) {
  static constexpr std::array<std::string_view, 20> kSubpaths = {
      ".ssh",           ".aws",          ".azure",
      ".gnupg",         ".codex",        ".claude",
      ".grok",          "cursor-store",  ".config/gh",
      ".config/hub",    ".config/gcloud", ".config/opencode",
      ".config/claude", ".docker",       ".kube",
      ".local/share/keyrings",           "Library/Keychains",
      "Library/Cookies", "Library/Application Support/Google/Chrome",
      "Library/Application Support/Firefox"};
  static constexpr std::array<std::string_view, 12> kLiterals = {
      ".netrc", ".npmrc",  ".yarnrc",           ".pypirc",           ".git-credentials",  ".claude.json",
      ".env",   ".cargo/credentials", ".cargo/credentials.toml", ".gem/credentials", ".m2/settings.xml",
      ".gradle/gradle.properties"};
  std::vector<SandboxRule> rules;
  rules.reserve(kSubpaths.size() + kLiterals.size());
  for (std::string_view rel : kSubpaths) rules.push_back({kSubpath, home / rel});
  for (std::string_view rel : kLiterals) rules.push_back({kLiteral, home / rel});
  return rules;
}

Result<fs::path> resolve_path_for_sbpl(const fs::path& path) { return resolve_at_depth(path, 0); }

Result<std::string> sbpl_path_text(const fs::path& path) {
  auto resolved = resolve_path_for_sbpl(path);
  if (!resolved) return fail(resolved.error());
  return sbpl_text(*resolved);
}

Result<fs::path> write_devin_sandbox_profile(const DevinRuntimeIsolation& isolation, const fs::path& worktree,
                                             bool allow_credentials_read) {
  auto home = user_home();
  if (!home) return fail("resolve user home for Devin sandbox deny set");
  if (!isolation.egress_proxy)
    return fail("sealed Devin spawn requires its loopback egress proxy before profile generation");
  const uint16_t port = isolation.egress_proxy->port;

  const fs::path& h = *home;
  const fs::path data = h / ".local/share/devin";
  const fs::path cli = data / "cli";
  auto named_places = devin_places_without_links(h);
  if (!named_places) return fail(named_places.error());
  std::vector<SandboxRule> places = std::move(*named_places);
  TRY_STATUS(make_devin_places(*home));

  std::vector<SandboxRule> deny_read = opencode_sandbox_denied_read_paths_in(h);
  for (std::string_view rel : {".config/devin", ".cache/devin", ".local/share/devin/mcp",
                               ".local/share/devin/cli/plugins/discovered", ".local/share/devin/cli/plugins/cache"})
    deny_read.push_back({kSubpath, h / rel});
  if (!allow_credentials_read) deny_read.push_back({kLiteral, data / "credentials.toml"});
  std::ranges::move(linux_credential_paths_in(h), std::back_inserter(deny_read));
  std::ranges::move(moved_config_paths_in(h), std::back_inserter(deny_read));
  std::ranges::move(other_tool_stores_in(h, LocalHarnessKind::Devin), std::back_inserter(deny_read));
  const std::vector<SandboxRule> deny_write = {
      {kLiteral, data / "credentials.toml"},
      {kSubpath, data / "mcp"},
      {kSubpath, cli / "plugins/discovered"},
      {kSubpath, cli / "plugins/cache"},
      {kLiteral, cli / "plugins/discovered.json"},
      {kLiteral, cli / "plugins/lock.json"},
      {kSubpath, h / ".config/devin"},
  };
  auto temp_root = resolve_path_for_sbpl(isolation.temp_root);
  if (!temp_root) return fail(temp_root.error());
  places.push_back({kSubpath, std::move(*temp_root)});

  ProfileParts parts;
  parts.network = network_rule(port);
  auto read_rules = inline_rules(deny_read);
  if (!read_rules) return fail(read_rules.error());
  parts.deny_read = std::move(*read_rules);
  auto write_rules = inline_rules(deny_write);
  if (!write_rules) return fail(write_rules.error());
  parts.deny_write = std::move(*write_rules);
  std::vector<fs::path> writable;
  for (const SandboxRule& rule : places) {
    auto path = sbpl_text(rule.path);
    if (!path) return fail(path.error());
    parts.extra_writes += "\n           " + rule_text(rule.kind, *path);
    writable.push_back(rule.path);
  }
  return write_profile(std::move(parts), worktree, isolation.private_home, h, std::move(writable),
                       "write Devin sandbox profile");
}

Result<fs::path> write_opencode_sandbox_profile(const OpenCodeRuntimeIsolation& isolation, const fs::path& worktree) {
  if (!isolation.egress_proxy)
    return fail("sealed OpenCode spawn requires its loopback egress proxy before profile generation");
  const uint16_t port = isolation.egress_proxy->port;
  auto home = user_home();
  std::vector<SandboxRule> deny_read;
  if (home) {
    deny_read = opencode_sandbox_denied_read_paths_in(*home);
    std::ranges::move(linux_credential_paths_in(*home), std::back_inserter(deny_read));
    std::ranges::move(moved_config_paths_in(*home), std::back_inserter(deny_read));
    std::ranges::move(other_tool_stores_in(*home, LocalHarnessKind::OpenCode), std::back_inserter(deny_read));
  }

  ProfileParts parts;
  parts.network = network_rule(port);
  auto read_rules = inline_rules(deny_read);
  if (!read_rules) return fail(read_rules.error());
  parts.deny_read = std::move(*read_rules);
  return write_profile(std::move(parts), worktree, isolation.private_home, home, {}, "write OpenCode sandbox profile");
}

Result<std::optional<fs::path>> sandbox_profile_for_spawn(LocalHarnessKind kind, const fs::path& worktree,
                                                          const OpenCodeRuntimeIsolation* opencode,
                                                          const DevinRuntimeIsolation* devin) {
  switch (kind) {
    case LocalHarnessKind::OpenCode: {
      if (!opencode) return fail("sealed OpenCode spawn requires its runtime isolation");
      auto path = write_opencode_sandbox_profile(*opencode, worktree);
      if (!path) return fail(path.error());
      return std::optional<fs::path>(std::move(*path));
    }
    case LocalHarnessKind::Devin: {
      if (!devin) return fail("sealed Devin spawn requires its runtime isolation");
      auto path = write_devin_sandbox_profile(*devin, worktree, false);
      if (!path) return fail(path.error());
      return std::optional<fs::path>(std::move(*path));
    }
    case LocalHarnessKind::Codex:
    case LocalHarnessKind::Claude:
    case LocalHarnessKind::Grok:
    case LocalHarnessKind::Cursor:
      return std::optional<fs::path>();
  }
  return std::optional<fs::path>();
}

Result<proc::Command> confined_devin_command(const DevinRuntimeIsolation& isolation, const fs::path& devin_program,
                                             const fs::path& cwd, bool allow_credentials_read) {
  auto profile = write_devin_sandbox_profile(isolation, cwd, allow_credentials_read);
  if (!profile) return fail(profile.error());
  auto launcher = sandbox_launcher();
  if (!launcher) return fail(launcher.error());
  proc::Command cmd(launcher->native(), {"-f", profile->native(), devin_program.native()});
  cmd.env.clear();
  apply_env(cmd, safe_parent_environment());
  auto devin_env = devin_host_spawn_env(isolation);
  if (!devin_env) return fail(devin_env.error());
  apply_env(cmd, *devin_env);
  cmd.cwd = cwd;
  return cmd;
}

// --- The launcher -------------------------------------------------------------

namespace {

struct LauncherState {
  std::optional<fs::path> override_path;
  std::optional<Result<fs::path>> checked;  // the one-time answer
};

// Never destroyed: a check started early may still run while the process
// ends.
core::Guarded<LauncherState>& launcher_state() {
  static auto* state = new core::Guarded<LauncherState>;
  return *state;
}

Result<fs::path> default_launcher_path() {
  auto self = files::real_path("/proc/self/exe");
  if (!self) return fail("cannot locate this program: " + self.error());
  return self->parent_path() / "tessivar-sandbox";
}

// Runs "--probe" and reads its answer; the launcher must find bubblewrap and
// user namespaces to confine anything.
Result<fs::path> check_launcher(const fs::path& path) {
  proc::Command cmd(path.native(), {"--probe"});
  apply_env(cmd, safe_parent_environment());
  auto out = proc::run(cmd, std::chrono::seconds(30), 64 * 1024);
  if (!out) {
    if (out.error().kind == proc::CollectFailure::TimedOut) return fail("probe of " + path.string() + " timed out");
    return fail("cannot run " + path.string() + ": " + out.error().detail);
  }
  if (!out->status.success()) return fail("probe of " + path.string() + " failed: " + out->status.describe());
  auto answer = json::parse(out->out);
  if (!answer || !answer->is_object()) return fail("probe of " + path.string() + " gave no answer");
  auto flag = [&](std::string_view key) {
    const json::Value* v = answer->find(key);
    return v && v->is_bool() && v->as_bool();
  };
  if (!flag("bwrap")) return fail("bubblewrap (/usr/bin/bwrap) cannot run here");
  if (!flag("user_namespaces")) return fail("user namespaces are not available");
  return path;
}

}  // namespace

Result<fs::path> sandbox_launcher() {
  auto state = launcher_state().lock();
  if (!state) return fail("sandbox launcher unavailable: state lock poisoned");
  if (!(*state)->checked) {
    Result<fs::path> path = (*state)->override_path ? Result<fs::path>(*(*state)->override_path) : default_launcher_path();
    if (path) path = check_launcher(*path);
    if (!path) path = fail("sandbox launcher unavailable: " + path.error());
    (*state)->checked = std::move(path);
  }
  return *(*state)->checked;
}

void check_sandbox_launcher_early() {
  try {
    std::thread([] {
      ::pthread_setname_np(::pthread_self(), "sandbox-probe");
      (void)sandbox_launcher();
    }).detach();
  } catch (const std::system_error&) {
    // Without a thread the first caller runs the check itself.
  }
}

void set_sandbox_launcher_for_tests(std::optional<fs::path> path) {
  auto state = launcher_state().lock();
  if (!state) return;
  (*state)->override_path = std::move(path);
  (*state)->checked.reset();
}

void install_sandboxed_tool_commands() {
  // A probe that may write Devin's credentials (the sign-in probe) is the one
  // that may read them; the credentials file stays denied for writing.
  set_confined_devin_command([](const DevinRuntimeIsolation& isolation, const fs::path& program,
                                const fs::path& working_folder, bool credentials_write) {
    return confined_devin_command(isolation, program, working_folder, credentials_write);
  });
  set_opencode_smoke_sandbox({write_opencode_sandbox_profile, sandbox_launcher});
}

}  // namespace local_harness
