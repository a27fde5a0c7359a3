/*
 * Reads which Node.js, package manager and Yarn release a worktree asks for, and checks,
 * normalises and compares version texts. The functions that read the worktree answer in three
 * ways: a value, an empty optional when nothing is declared, or a failure carrying a reason and a
 * remedy, so a broken file is not mistaken for a missing one. Pin files go through one reader that
 * checks file type and UTF-8 before their text is interpreted. No state is kept between calls, so
 * each call sees the files as they are at that moment.
 */
#include "local_harness/proofs/toolchain_pins.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/os.hpp"
#include "core/text.hpp"

namespace local_harness {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

// Works for negative char values and ignores the locale, unlike std::isdigit.
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool ascii_alnum(char c) { return ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Dot-separated pieces, each non-empty and made of letters, digits and '-'.
bool identifiers(std::string_view part) {
  for (auto piece : text::split(part, '.')) {
    // Two dots in a row or a dot at either end leave an empty piece: "rc.1" passes, "rc..1" does
    // not.
    if (piece.empty()) return false;
    for (char c : piece)
      if (!ascii_alnum(c) && c != '-') return false;
  }
  return true;
}

// The suffix from the first '-' or '+' on ("" when there is none).
std::string_view version_suffix(std::string_view version) {
  // The sign stays on the suffix so that it can be appended to a printed triple: "4.1.0-rc.1+b2"
  // gives "-rc.1+b2".
  size_t at = version.find_first_of("-+");
  return at == std::string_view::npos ? std::string_view() : version.substr(at);
}

// A pin file of the worktree: its bytes, or none when it is missing or is not
// a regular file. Opened without blocking and checked on the descriptor, so
// a FIFO counts as absent and never holds the reader.
Result<std::optional<std::string>> read_pin_file(const fs::path& path) {
  // Links are followed, so a pin file may be a link to a regular file elsewhere. O_NOCTTY keeps a
  // terminal device from becoming the controlling terminal.
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) {
    // ENOTDIR means that a folder on the way is not a directory, so the file cannot exist either.
    // Other errors, such as a refused permission, are reported, since a pin may be there.
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>();
    return fail(core::last_os_error());
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return fail(core::last_os_error());
  // A directory can be opened read-only, so it is this test that makes one count as absent.
  if (!S_ISREG(st.st_mode)) return std::optional<std::string>();
  auto bytes = files::read_to_end(fd.get());
  if (!bytes) return fail(bytes.error());
  return std::optional<std::string>(std::move(*bytes));
}

Result<std::optional<std::string>> read_pin_text(const fs::path& path) {
  auto bytes = read_pin_file(path);
  // Only content that was really read is tested; a failure or an absent file passes through
  // unchanged.
  if (bytes && *bytes && !text::is_valid_utf8(**bytes)) return fail(std::string(kNotUtf8));
  return bytes;
}

PreflightFailure package_json_failure(std::string_view what, std::string_view error) {
  return PreflightFailure::new_("Could not " + std::string(what) + " package.json: " + std::string(error),
                                "Repair package.json, then retry the local session.");
}

PreflightFailure yarn_failure(std::string reason, std::string remediation) {
  return PreflightFailure::toolchain("yarn", "yarn-<version>.cjs", std::nullopt, std::move(reason),
                                     std::move(remediation));
}

bool is_quote(char c) { return c == '"' || c == '\''; }

bool starts_with_unicode_space(std::string_view s) {
  uint32_t cp = 0;
  size_t len = text::utf8_decode_at(s, 0, cp);
  return len > 0 && text::is_unicode_whitespace(cp);
}

// The lines of a file split at line feeds, a trailing carriage return gone.
std::vector<std::string_view> yarnrc_lines(std::string_view text) {
  std::vector<std::string_view> lines = text::split(text, '\n');
  for (auto& line : lines)
    if (line.ends_with('\r')) line.remove_suffix(1);
  return lines;
}

// The version inside a release file name: "yarn-4.1.0.cjs", ".mjs" or ".js".
std::optional<std::string_view> release_file_version(std::string_view name) {
  constexpr std::string_view prefix = "yarn-";
  if (!name.starts_with(prefix)) return std::nullopt;
  // Prefix and extension are both cut off, so "yarn-4.1.0.cjs" gives "4.1.0". "yarn-.cjs" gives an
  // empty text, which plain_semver turns down later.
  for (std::string_view ext : {".cjs", ".mjs", ".js"})
    if (name.ends_with(ext) && name.size() >= prefix.size() + ext.size())
      return name.substr(prefix.size(), name.size() - prefix.size() - ext.size());
  return std::nullopt;
}

}  // namespace

PreflightResult<std::optional<json::Value>> read_package_json(const fs::path& worktree) {
  auto bytes = read_pin_text(worktree / "package.json");
  if (!bytes) return std::unexpected(package_json_failure("read", bytes.error()));
  // No package.json is a success without a value, so callers must test the inner optional before
  // they look up a key.
  if (!*bytes) return std::optional<json::Value>();
  auto doc = json::parse(**bytes);
  if (!doc) return std::unexpected(package_json_failure("parse", doc.error()));
  return std::optional<json::Value>(std::move(*doc));
}

// Accepts three dot-separated numbers with an optional pre-release and build part. It checks the
// form and not the size: digits of any length pass, so callers that need numbers must still test
// what parsed_version returns.
bool plain_semver(std::string_view text) {
  std::string_view rest = text;
  std::string_view build;
  // The build part is cut off first because it may itself contain '-': "1.2.3+a-b" has the build
  // "a-b" and no pre-release.
  if (size_t plus = rest.find('+'); plus != std::string_view::npos) {
    build = rest.substr(plus + 1);
    rest = rest.substr(0, plus);
  }
  std::string_view pre;
  if (size_t dash = rest.find('-'); dash != std::string_view::npos) {
    pre = rest.substr(dash + 1);
    rest = rest.substr(0, dash);
  }
  auto core = text::split(rest, '.');
  if (core.size() != 3) return false;
  for (auto piece : core) {
    if (piece.empty()) return false;
    for (char c : piece)
      if (!ascii_digit(c)) return false;
  }
  if (!pre.empty() && !identifiers(pre)) return false;
  if (!build.empty() && !identifiers(build)) return false;
  return true;
}

std::optional<std::string> normalized_version_text(std::string_view output) {
  std::string_view word = first_word(output);
  if (word.empty()) return std::nullopt;
  if (word.starts_with('v')) word.remove_prefix(1);
  if (!plain_semver(word)) return std::nullopt;
  auto triple = parsed_version(word);
  if (!triple) return std::nullopt;  // a part beyond 64 bits
  // The numbers are printed anew and the suffix is added unchanged: "v4.0.0-rc.1" becomes
  // "4.0.0-rc.1".
  return to_string(*triple) + std::string(version_suffix(word));
}

// A requirement is either a floor or one exact version: ">=18.0.0" accepts 20.1.0, while "18.0.0"
// does not. Text that cannot be parsed on either side matches nothing.
bool node_version_matches(std::string_view requirement, std::string_view version) {
  auto have = parsed_version(version);
  if (!have) return false;
  std::string_view req = text::trim(requirement);
  if (req.starts_with(">=")) {
    auto floor = parsed_version(req.substr(2));
    return floor && *have >= *floor;
  }
  auto want = parsed_version(req);
  return want && *have == *want;
}

// The looser test for an exact requirement: same major version and nothing older than what was
// asked for. Floors are left to node_version_matches.
bool node_version_compatible(std::string_view requirement, std::string_view version) {
  std::string_view req = text::trim(requirement);
  if (req.starts_with(">=")) return false;
  auto want = parsed_version(req);
  auto have = parsed_version(version);
  if (!want || !have || want->major != have->major) return false;
  // Pairs compare minor first, then patch. For a requirement of 20.5.3, 20.6.0 passes because 6 is
  // above 5, 20.5.2 fails on the patch, and 21.0.0 has already failed on the major version.
  return std::pair(have->minor, have->patch) >= std::pair(want->minor, want->patch);
}

bool same_version(std::string_view a, std::string_view b) {
  auto x = parsed_version(a);
  auto y = parsed_version(b);
  // Texts that cannot be parsed are the same as nothing, not even as an identical text.
  return x && y && *x == *y;
}

PreflightResult<std::optional<std::string>> node_requirement(const fs::path& worktree) {
  // The order is the precedence: .node-version wins over .nvmrc, and both win over package.json. A
  // blank file falls through to the next source, but one that cannot be read ends the search with
  // a failure.
  for (std::string_view name : {".node-version", ".nvmrc"}) {
    auto text = read_pin_text(worktree / name);
    if (!text)
      return std::unexpected(PreflightFailure::new_(
          "Could not read the repository's " + std::string(name) + ": " + text.error(),
          "Repair " + std::string(name) + ", then retry the local session."));
    if (!*text) continue;
    std::string_view pin = text::trim(**text);
    // The whole trimmed text is returned without a check of its form, so an alias such as
    // "lts/iron" reaches the caller as written.
    if (!pin.empty()) return std::optional<std::string>(pin);
  }
  auto package = read_package_json(worktree);
  if (!package) return std::unexpected(std::move(package.error()));
  if (!*package) return std::optional<std::string>();
  // find takes the last of repeated keys, as the package managers that read
  // the file do, and nothing of a value that is not an object.
  const json::Value* engines = (*package)->find("engines");
  const json::Value* node = engines ? engines->find("node") : nullptr;
  // A value that is not a string counts as undeclared, not as a failure.
  if (!node || !node->is_string()) return std::optional<std::string>();
  return std::optional<std::string>(node->as_string());
}

PreflightResult<std::optional<PackageManagerPin>> package_manager_requirement(const fs::path& worktree) {
  auto package = read_package_json(worktree);
  if (!package) return std::unexpected(std::move(package.error()));
  if (!*package) return std::optional<PackageManagerPin>();
  const json::Value* declared = (*package)->find("packageManager");
  if (!declared || !declared->is_string()) return std::optional<PackageManagerPin>();
  std::string_view pin = declared->as_string();
  size_t at = pin.rfind('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == pin.size())
    return std::unexpected(PreflightFailure::toolchain("packageManager", "name@version", std::nullopt,
                                                       "package.json has an invalid packageManager declaration.",
                                                       "Pin packageManager as name@version, then retry."));
  std::string_view name = pin.substr(0, at);
  std::string_view version = pin.substr(at + 1);
  if (name != "npm" && name != "pnpm" && name != "yarn" && name != "bun")
    return std::unexpected(PreflightFailure::toolchain(
        "packageManager", "known-manager", std::nullopt, "package.json names a package manager Desktop does not run.",
        "Pin packageManager as npm, pnpm, yarn or bun with a version, then retry."));
  // A hash after the version is allowed as a build part: "9.1.0+sha512.abc" passes and is kept
  // whole, while a tag such as "latest" is refused.
  if (!plain_semver(version))
    return std::unexpected(PreflightFailure::toolchain(
        "packageManager", "name@semver", version, "package.json has a packageManager version that is not plain semver.",
        "Pin packageManager as name@<major.minor.patch>; tags, URLs and hash-only versions cannot be probed before "
        "admission."));
  return std::optional<PackageManagerPin>(PackageManagerPin{std::string(name), std::string(version)});
}

PreflightResult<std::optional<RepositoryPackageManager>> repository_package_manager(const fs::path& worktree) {
  auto pin = package_manager_requirement(worktree);
  if (!pin) return std::unexpected(std::move(pin.error()));
  // A declared manager settles the matter before any lockfile is looked at, and an invalid
  // declaration has already failed above instead of falling back to a guess.
  if (*pin) return std::optional<RepositoryPackageManager>(RepositoryPackageManager{(*pin)->name, (*pin)->version});
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> lockfiles = {{
      {"pnpm-lock.yaml", "pnpm"},
      {"yarn.lock", "yarn"},
      {"package-lock.json", "npm"},
      {"bun.lock", "bun"},
      {"bun.lockb", "bun"},
  }};
  // The table order decides when several lockfiles exist: yarn.lock beside package-lock.json gives
  // yarn. The version stays empty because the lockfile is only tested for, not read.
  for (const auto& [file, manager] : lockfiles)
    if (files::is_regular_following_links(worktree / file))
      return std::optional<RepositoryPackageManager>(RepositoryPackageManager{std::string(manager), std::nullopt});
  return std::optional<RepositoryPackageManager>();
}

// A line-by-line search, not a YAML parser. The first unindented yarnPath with a non-empty value
// on the same line wins; yarn_release_pin deals with the spellings this misses.
std::optional<std::string> yarnrc_yarn_path(std::string_view yarnrc) {
  constexpr std::string_view key = "yarnPath";
  for (std::string_view line : yarnrc_lines(yarnrc)) {
    // In YAML an indented line belongs to the entry above it, so a yarnPath found there is not the
    // top-level setting.
    if (line.empty() || line.front() == '#' || starts_with_unicode_space(line)) continue;
    if (is_quote(line.front())) line.remove_prefix(1);
    if (!line.starts_with(key)) continue;
    line.remove_prefix(key.size());
    while (!line.empty() && is_quote(line.front())) line.remove_prefix(1);
    line = text::trim_start(line);
    // The colon must follow the key directly, apart from quotes and spaces; this passes over
    // longer keys such as "yarnPathOld".
    if (!line.starts_with(':')) continue;
    line = text::trim_start(line.substr(1));
    if (line.empty()) continue;
    std::string_view value;
    if (is_quote(line.front())) {
      std::string_view inner = line.substr(1);
      // Without a closing quote, find gives npos and substr takes the rest of the line. Escapes
      // are not interpreted.
      value = inner.substr(0, inner.find(line.front()));
    } else {
      size_t end = 0;
      // A bare value ends at the first '#' or white space, so ".yarn/releases/yarn-4.1.0.cjs #
      // note" yields just the path.
      while (end < line.size() && line[end] != '#') {
        uint32_t cp = 0;
        size_t len = text::utf8_decode_at(line, end, cp);
        if (len > 0 && text::is_unicode_whitespace(cp)) break;
        // A byte that does not decode still advances by one, so the loop is sure to end.
        end += len > 0 ? len : 1;
      }
      value = line.substr(0, end);
    }
    // An empty value, as in `yarnPath: ""`, does not end the search; a later line may still give
    // one.
    if (!value.empty()) return std::string(value);
  }
  return std::nullopt;
}

PreflightResult<std::optional<std::string>> yarn_release_pin(const fs::path& worktree) {
  auto text = read_pin_text(worktree / ".yarnrc.yml");
  if (!text)
    return std::unexpected(PreflightFailure::new_("Could not read .yarnrc.yml: " + text.error(),
                                                  "Repair .yarnrc.yml or remove the Yarn release pin, then retry."));
  if (!*text) return std::optional<std::string>();
  if (auto value = yarnrc_yarn_path(**text)) {
    std::string_view path = *value;
    while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
    // Both kinds of slash separate folders, so ".yarn/releases/yarn-4.1.0.cjs" is reduced to its
    // file name. The folders are not checked.
    size_t slash = path.find_last_of("/\\");
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    auto version = release_file_version(name);
    // The form is checked before the parse. A missing version, a wrong form and a number too large
    // to parse all end in the same failure.
    auto triple = version && plain_semver(*version) ? parsed_version(*version) : std::nullopt;
    if (!triple)
      return std::unexpected(yarn_failure(
          "The repository's pinned Yarn release is not a versioned release file.",
          "Point yarnPath at a .yarn/releases/yarn-<version>.cjs release or remove the pin, then retry."));
    return std::optional<std::string>(to_string(*triple) + std::string(version_suffix(*version)));
  }
  // Reached when no usable yarnPath was found. A remaining mention in any letter case, such as an
  // indented key or one without a value, becomes a failure, because reporting "no pin" would hide
  // a setting that Yarn might obey.
  for (std::string_view line : yarnrc_lines(**text)) {
    if (line.starts_with('#')) continue;
    if (text::ascii_lower(line).find("yarnpath") != std::string::npos)
      return std::unexpected(
          yarn_failure("Could not read the repository's .yarnrc.yml yarnPath pin.",
                       "Pin yarnPath as `yarnPath: .yarn/releases/yarn-<version>.cjs` or remove it, then retry."));
  }
  return std::optional<std::string>();
}

}  // namespace local_harness
