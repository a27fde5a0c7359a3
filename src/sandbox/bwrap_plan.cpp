#include "sandbox/bwrap_plan.hpp"

#include <sys/stat.h>

#include <algorithm>

namespace sandbox {

namespace {

// The terminal devices of a profile come from bwrap's own /dev.
bool under_dev(const std::string& path) { return path_within(path, "/dev") || path_within(path, "/proc"); }

struct Builder {
  const PlanInputs& in;
  std::vector<std::string> args;
  std::vector<std::string> read_only_tmpfs;  // remounted read-only at the end

  void add(std::initializer_list<std::string> more) { args.insert(args.end(), more); }

  // An empty read-only folder over a folder, /dev/null over anything else.
  void hide(const std::string& path) {
    PathKind kind = in.kind_of(path);
    if (kind == PathKind::Missing || under_dev(path)) return;
    if (kind == PathKind::Directory) {
      add({"--tmpfs", path});
      read_only_tmpfs.push_back(path);
    } else {
      add({"--ro-bind", "/dev/null", path});
    }
  }
  void bind_back(const std::string& flag, const std::string& path) {
    if (under_dev(path) || in.kind_of(path) == PathKind::Missing) return;
    add({flag, path, path});
  }
};

bool hidden_by(const std::string& path, const std::vector<Rule>& deny_read) {
  return std::any_of(deny_read.begin(), deny_read.end(), [&](const Rule& d) {
    return d.kind == RuleKind::Subpath ? path_within(path, d.path) : path == d.path;
  });
}

}  // namespace

bool path_within(std::string_view path, std::string_view base) {
  while (base.size() > 1 && base.ends_with('/')) base.remove_suffix(1);
  if (!path.starts_with(base)) return false;
  return path.size() == base.size() || base == "/" || path[base.size()] == '/';
}

PathKind kind_on_disk(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return PathKind::Missing;
  return S_ISDIR(st.st_mode) ? PathKind::Directory : PathKind::Other;
}

std::optional<std::string> app_data_from_profile(const Profile& profile) {
  for (const auto* rules : {&profile.write, &profile.deny_read, &profile.deny_write}) {
    for (const Rule& rule : *rules) {
      size_t at = rule.path.find("/provider-homes/");
      if (at == std::string::npos && rule.path.ends_with("/provider-homes")) at = rule.path.size() - 15;
      if (at != std::string::npos && at > 0) return rule.path.substr(0, at);
    }
  }
  return std::nullopt;
}

std::vector<std::string> bwrap_arguments(const Profile& profile, const PlanInputs& inputs) {
  Builder b{inputs, {}, {}};
  b.add({"--unshare-all", "--die-with-parent", "--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc"});
  // The kernel's key list names every key its owner may view, those of the
  // user's login session among them: the program's shows none.
  if (inputs.kind_of("/proc/keys") == PathKind::Other) b.add({"--ro-bind", "/dev/null", "/proc/keys"});

  // 1. The host's /tmp (the user's agent and other sockets among its files)
  // is not the program's: an empty read-only one, with the program's own
  // folder shown again first and its write entries bound back below.
  const bool private_tmp = inputs.kind_of("/tmp") == PathKind::Directory;
  std::vector<std::string> shown_in_tmp;
  if (private_tmp) {
    b.add({"--tmpfs", "/tmp"});
    b.read_only_tmpfs.push_back("/tmp");
    for (const std::string& program : inputs.program) {
      if (!program.starts_with('/') || !path_within(program, "/tmp")) continue;
      std::string shown = std::filesystem::path(program).parent_path().string();
      if (shown == "/tmp") shown = program;
      if (std::find(shown_in_tmp.begin(), shown_in_tmp.end(), shown) != shown_in_tmp.end()) continue;
      shown_in_tmp.push_back(shown);
      b.bind_back("--ro-bind", shown);
    }
    for (const Rule& rule : profile.write) shown_in_tmp.push_back(rule.path);
  }
  // What lies in the private /tmp apart from everything shown there is out
  // of view already; hiding it again or binding it back would only show it.
  auto out_of_view = [&](const std::string& path) {
    return private_tmp && path_within(path, "/tmp") &&
           std::none_of(shown_in_tmp.begin(), shown_in_tmp.end(),
                        [&](const std::string& shown) { return path_within(path, shown) || path_within(shown, path); });
  };
  // The session's sockets and the application's own data are not the
  // program's either; workspaces borrow objects from the managed
  // repositories, which stay readable.
  if (std::string run = "/run/user/" + std::to_string(inputs.uid); inputs.kind_of(run) == PathKind::Directory)
    b.add({"--tmpfs", run});
  if (inputs.app_data && inputs.kind_of(*inputs.app_data) == PathKind::Directory) {
    b.add({"--tmpfs", *inputs.app_data});
    b.bind_back("--ro-bind", *inputs.app_data + "/managed-repositories");
  }
  // 2. Deny-read entries.
  for (const Rule& rule : profile.deny_read)
    if (!out_of_view(rule.path)) b.hide(rule.path);
  // 3. Write entries, writable.
  for (const Rule& rule : profile.write) b.bind_back("--bind", rule.path);
  auto inside_a_write_entry = [&](const std::string& path) {
    return std::any_of(profile.write.begin(), profile.write.end(), [&](const Rule& w) {
      return path != w.path && path_within(path, w.path) && !under_dev(w.path);
    });
  };
  // A deny-read entry inside a write entry was uncovered by that bind.
  for (const Rule& rule : profile.deny_read)
    if (inside_a_write_entry(rule.path)) b.hide(rule.path);
  // 4. Deny-write entries, read-only; one that must not be read either stays
  // hidden (a read-only bind of the real path would show it again).
  for (const Rule& rule : profile.deny_write) {
    if (out_of_view(rule.path)) continue;
    if (!hidden_by(rule.path, profile.deny_read))
      b.bind_back("--ro-bind", rule.path);
    else if (inside_a_write_entry(rule.path))
      b.hide(rule.path);
  }
  for (const std::string& path : b.read_only_tmpfs) b.add({"--remount-ro", path});
  return b.args;
}

}  // namespace sandbox
