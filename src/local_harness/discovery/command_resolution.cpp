/*
 * Finds the programs the harness starts and builds the command and PATH they run with, keeping out
 * copies that lie in remembered checkouts. Lookups test both the search folder and the place a
 * file finally resolves to, since a link outside a checkout can point into one. The invocation
 * path found by name then feeds the child's PATH, where its folder goes ahead of the parent's
 * entries. Two text helpers serve the tools' messages: one adds a hint about a hidden node, the
 * other strips terminal sequences.
 */
#include "local_harness/discovery/command_resolution.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "core/files.hpp"
#include "core/text.hpp"
#include "local_harness/discovery/node_toolchains.hpp"
#include "local_harness/worktrees/checkout_roots.hpp"
#include "local_harness/worktrees/safe_environment.hpp"
#include "local_harness/worktrees/search_dirs.hpp"

namespace local_harness {

namespace fs = std::filesystem;

namespace {

// Exists without following a final link: a dangling link is present.
bool entry_present(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0;
}

// Keeps an unset PATH apart from an empty one; when it is unset, harness_path_dirs adds no parent
// entries at all.
std::optional<std::string> process_path() {
  if (const char* p = std::getenv("PATH")) return std::string(p);
  return std::nullopt;
}

}  // namespace

CommandInvocationResolution command_invocation_resolution(std::string_view program) {
  const auto pairs = checkout_root_pairs(known_checkout_roots());
  CommandInvocationResolution out;
  for (const auto& dir : command_search_dirs()) {
    fs::path candidate = dir / program;
    if (!files::is_regular_following_links(candidate)) continue;
    if (path_dir_is_outside_checkouts(dir, pairs)) {
      auto resolved = files::canonical_or_none(candidate);
      // If the path cannot be canonicalised, the folder test above decides alone.
      // harness_path_dirs differs here and refuses such an entry.
      if (!resolved || path_dir_is_outside_checkouts(*resolved, pairs)) {
        out.path = std::move(candidate);
        return out;
      }
    }
    // Reached after either refusal. The search goes on, so the flag can be set together with a
    // path found in a later folder.
    if (dir.is_absolute()) out.skipped_checkout_copy = true;
  }
  return out;
}

std::optional<std::string> command_absolute_path(std::string_view program) {
  auto resolution = command_invocation_resolution(program);
  if (!resolution.path) return std::nullopt;
  auto resolved = files::canonical_or_none(*resolution.path);
  // A path that is not valid UTF-8 is given up rather than converted, since a lossy copy would
  // name a different file.
  if (!resolved || !text::is_valid_utf8(resolved->native())) return std::nullopt;
  return resolved->native();
}

HarnessPathDirs harness_path_dirs(const std::vector<fs::path>& programs, const std::optional<std::string>& parent_path,
                                  const std::vector<fs::path>& fallback_dirs,
                                  const std::vector<fs::path>& checkout_roots) {
  const auto pairs = checkout_root_pairs(checkout_roots);
  std::vector<fs::path> candidates;
  // A bare name such as "codex" has no folder and adds no candidate.
  for (const auto& p : programs)
    if (p.has_parent_path()) candidates.push_back(p.parent_path());
  if (parent_path)
    for (std::string_view entry : text::split(*parent_path, ':')) candidates.emplace_back(entry);
  candidates.insert(candidates.end(), fallback_dirs.begin(), fallback_dirs.end());

  HarnessPathDirs out;
  for (const auto& dir : candidates) {
    // The first occurrence fixes the position, so a program's folder stays ahead even if PATH
    // lists it again later. Only accepted folders are compared; a refused one that recurs is
    // tested again.
    bool seen = false;
    for (const auto& d : out.directories)
      if (text::path_equal(d, dir)) seen = true;
    if (seen) continue;
    bool accepted = path_dir_is_outside_checkouts(dir, pairs);
    // A child would run whatever node or npm it finds in the folder, so one bad entry drops the
    // whole folder. If /opt/bin/node links to /work/repo/node and /work/repo is a checkout,
    // /opt/bin is left out. A dangling link is refused too, as its target may appear later.
    for (std::string_view tool : {"node", "npm"}) {
      if (!accepted) break;
      const fs::path entry = dir / tool;
      if (!entry_present(entry)) continue;
      auto resolved = files::canonical_or_none(entry);
      if (!resolved || !path_dir_is_outside_checkouts(*resolved, pairs)) accepted = false;
    }
    if (accepted)
      out.directories.push_back(dir);
    else if (dir.is_absolute() && entry_present(dir / "node"))
      out.skipped_checkout_node = true;
  }
  return out;
}

std::string harness_child_path(const std::vector<fs::path>& programs, const std::optional<std::string>& parent_path) {
  const auto dirs = harness_path_dirs(programs, parent_path, node_toolchain_fallback_dirs(), known_checkout_roots());
  std::string joined;
  for (const auto& d : dirs.directories) {
    // Written only between entries: a leading or trailing ':' would add an empty entry, which PATH
    // lookups take as the current folder.
    if (!joined.empty()) joined += ':';
    joined += d.native();
  }
  return text::utf8_lossy(joined);
}

proc::Command std_command_for_harness_program(const fs::path& program, const fs::path& invocation) {
  proc::Command cmd(program.native());
  apply_env(cmd, safe_parent_environment());
  // The invocation's folder comes first, so a script started through a link in a bin folder finds
  // the node beside that link before others. An empty result leaves PATH as apply_env set it.
  std::string path = harness_child_path({invocation, program}, process_path());
  if (!path.empty()) cmd.set_env("PATH", std::move(path));
  return cmd;
}

fs::path harness_invocation_for_program(LocalHarnessKind kind, const fs::path& program) {
  const auto program_canonical = files::canonical_or_none(program);
  const auto resolution = command_invocation_resolution(harness_kind_info(kind).program);
  if (resolution.path && program_canonical) {
    auto resolved = files::canonical_or_none(*resolution.path);
    // Comparing canonical paths lets a link in a bin folder match its target. A different
    // installation of the same name does not match, and the given program is used.
    if (resolved && text::path_equal(*resolved, *program_canonical)) return *resolution.path;
  }
  return program;
}

std::string with_toolchain_note(std::string_view detail, const fs::path& program) {
  std::string out(detail);
  const auto dirs =
      harness_path_dirs({program}, process_path(), node_toolchain_fallback_dirs(), known_checkout_roots());
  // The hint needs both facts: a folder with node was refused, and no accepted folder holds one.
  // In other cases it would mislead.
  if (!dirs.skipped_checkout_node) return out;
  for (const auto& d : dirs.directories)
    if (entry_present(d / "node")) return out;

  std::string head;
  if (auto fd = files::open_regular(program, files::Links::Follow)) {
    // Only the first 128 bytes are read, so a longer first line is judged by its cut text.
    char buf[128];
    ssize_t got = ::read(fd->get(), buf, sizeof buf);
    if (got > 0) head.assign(buf, static_cast<size_t>(got));
  }
  std::string first = text::utf8_lossy(head);
  first = first.substr(0, first.find('\n'));
  if (!first.empty() && first.back() == '\r' && head.find('\n') != std::string::npos) first.pop_back();
  if (first.size() >= 2 && first.starts_with("#!")) {
    auto words = text::split_whitespace(first);
    // The last word must be exactly "node": "#!/usr/bin/env node" matches, while "#!/usr/bin/node"
    // does not, since a fixed path does not depend on PATH.
    if (!words.empty() && words.back() == "node") out += ". " + std::string(kToolchainNote);
  }
  return out;
}

std::string strip_ansi_sequences(std::string_view s) {
  constexpr char kEsc = '\x1b';
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] != kEsc) {
      out += s[i++];
      continue;
    }
    if (i + 1 < s.size() && s[i + 1] == '[') {
      // Steps over '[' first because it lies in the range of final characters itself and would end
      // the sequence at once. For ESC "[31mred" the loop then skips "31", stops at 'm' and leaves
      // "red".
      i += 2;
      while (i < s.size() && !(s[i] >= 0x40 && s[i] <= 0x7E)) ++i;
      if (i < s.size()) ++i;  // the final character
      continue;
    }
    ++i;  // a lone ESC goes; what follows is ordinary text
  }
  return out;
}

}  // namespace local_harness
