#include "sandbox/bwrap_plan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace sandbox {

namespace {

// The terminal devices of a profile come from bwrap's own /dev.
bool under_dev(const std::string& path) { return path_within(path, "/dev") || path_within(path, "/proc"); }

bool hidden_by(const std::string& path, const std::vector<Rule>& deny_read) {
  return std::any_of(deny_read.begin(), deny_read.end(), [&](const Rule& d) {
    return d.kind == RuleKind::Subpath ? path_within(path, d.path) : path == d.path;
  });
}

// Whether some path of `paths` lies strictly beneath `folder`.
bool holds_any(const std::string& folder, const std::vector<std::string>& paths) {
  return std::any_of(paths.begin(), paths.end(),
                     [&](const std::string& p) { return p != folder && path_within(p, folder); });
}

// Folders a cover never replaces: the root and the system's own trees. Any
// other folder may be covered, one directly under the root included (a
// home such as root's, or a second disk a link leads to).
bool system_folder(const std::string& path, const std::optional<std::string>& home) {
  if (path == "/") return true;
  if (home && path == *home) return false;
  for (const char* tree : {"/usr", "/etc", "/proc", "/sys", "/dev", "/boot", "/run", "/bin", "/sbin", "/lib", "/lib32",
                           "/lib64", "/libx32"})
    if (path_within(path, tree)) return true;
  return false;
}

std::string child_of(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

std::string parent_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos || path == "/") return path;
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool among(const std::vector<std::string>& paths, const std::string& path) {
  return std::find(paths.begin(), paths.end(), path) != paths.end();
}

using Kind = MountStep::Kind;
using EntriesOf = std::function<std::optional<std::vector<FolderEntry>>(const std::string&)>;

// A cover's steps: an empty folder over a folder, the host's entries shown
// again in it but the denied ones. The covering folder lives in the
// program's own mount namespace: what the host later makes, renames or
// removes in the covered folder does not reach the program, so a denied path
// stays denied whether it exists now, appears later or is replaced.
struct CoverPlanner {
  const CoverRules& rules;
  const EntriesOf& entries_of;
  std::vector<MountStep>& steps;

  void step(Kind kind, std::string name = {}, std::string target = {}) {
    steps.push_back({kind, std::move(name), std::move(target)});
  }

  void show(const FolderEntry& entry) {
    if (entry.type == FolderEntry::Type::Link)
      step(Kind::Link, entry.name, entry.link_target);
    else
      step(entry.type == FolderEntry::Type::Directory ? Kind::Folder : Kind::File, entry.name);
  }

  void enter(const std::string& path, const std::string& name, bool only_as_they_stand) {
    step(Kind::Enter, name);
    if (auto inner = entries_of(path)) show_again(path, *inner, only_as_they_stand);
    step(Kind::Leave);
  }

  // `only_as_they_stand`: inside a denied folder, where nothing but the
  // places shown as they stand (a write entry there) comes back.
  void show_again(const std::string& folder, const std::vector<FolderEntry>& entries, bool only_as_they_stand) {
    for (const FolderEntry& entry : entries) {
      if (entry.name.empty() || entry.name == "." || entry.name == ".." || entry.name.contains('/')) continue;
      const std::string path = child_of(folder, entry.name);
      if (among(rules.as_they_stand, path)) {
        show(entry);
      } else if (only_as_they_stand || hidden_by(path, rules.deny_read)) {
        // Only a real folder is entered; a link or file standing where a
        // place to show lies beneath is left out.
        if (entry.type == FolderEntry::Type::Directory && holds_any(path, rules.as_they_stand))
          enter(path, entry.name, true);
      } else if (holds_any(path, rules.kept_out)) {
        if (entry.type == FolderEntry::Type::Directory) enter(path, entry.name, false);
      } else {
        show(entry);
      }
    }
  }
};

// The rules that bear on what lies in `folder`.
CoverRules rules_within(const CoverRules& all, const std::string& folder) {
  CoverRules within;
  for (const Rule& rule : all.deny_read)
    if (path_within(rule.path, folder) || path_within(folder, rule.path)) within.deny_read.push_back(rule);
  for (const std::string& path : all.kept_out)
    if (path_within(path, folder)) within.kept_out.push_back(path);
  for (const std::string& path : all.as_they_stand)
    if (path_within(path, folder)) within.as_they_stand.push_back(path);
  return within;
}

struct Builder {
  const PlanInputs& in;
  LaunchPlan plan;
  std::vector<std::string> read_only_tmpfs;  // remounted read-only at the end
  // The denied paths the covers keep out of view, and what a cover shows
  // again as it stands in bubblewrap's view, with what is mounted in it:
  // the write entries that exist, the folders holding literal write entries
  // and the application's data folder (hidden by bubblewrap but for what it
  // keeps in view).
  CoverRules rules;
  std::optional<std::string> app_data;

  void add(std::initializer_list<std::string> more) { plan.bwrap.insert(plan.bwrap.end(), more); }

  // Whether a link stands at `path`: bubblewrap would follow it.
  bool is_link(const std::string& path) const { return in.is_link && in.is_link(path); }

  // An empty read-only folder over a folder, /dev/null over anything else.
  // The host replacing the path (a file renamed over it) undoes this; it
  // serves where no folder above the path can be covered.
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

  // The nearest existing folder strictly above `path`.
  std::optional<std::string> folder_above(std::string path) const {
    while (path != "/") {
      size_t slash = path.rfind('/');
      if (slash == std::string::npos) return std::nullopt;
      path = slash == 0 ? "/" : path.substr(0, slash);
      if (in.kind_of(path) == PathKind::Directory) return path;
    }
    return std::nullopt;
  }

  // A cover over `folder`; false when the folder cannot be read.
  bool cover(const std::string& folder, Kind how) {
    if (!in.entries_of) return false;
    std::vector<MountStep> steps = plan_cover(folder, how, rules, in.entries_of);
    if (steps.empty()) return false;
    plan.mounts.insert(plan.mounts.end(), std::make_move_iterator(steps.begin()), std::make_move_iterator(steps.end()));
    return true;
  }

  // Covers the folder above each denied path (`folder`, `path` pairs) that
  // no other of these covers holds; a folder that cannot be read has its
  // denied paths hidden where they stand. Answers the folders covered.
  std::vector<std::string> cover_all(std::vector<std::pair<std::string, std::string>> anchors, Kind how) {
    std::sort(anchors.begin(), anchors.end());
    std::vector<std::string> covered;
    std::optional<std::string> unreadable;
    for (const auto& [folder, path] : anchors) {
      if (folder == unreadable) {
        hide(path);
        continue;
      }
      if (std::any_of(covered.begin(), covered.end(), [&](const std::string& c) { return path_within(folder, c); }))
        continue;
      if (cover(folder, how)) {
        covered.push_back(folder);
      } else {
        unreadable = folder;
        hide(path);
      }
    }
    return covered;
  }
};

}  // namespace

bool path_within(std::string_view path, std::string_view base) {
  while (base.size() > 1 && base.ends_with('/')) base.remove_suffix(1);
  if (!path.starts_with(base)) return false;
  return path.size() == base.size() || base == "/" || path[base.size()] == '/';
}

std::vector<MountStep> plan_cover(const std::string& folder, MountStep::Kind how, const CoverRules& rules,
                                  const EntriesOf& entries_of) {
  std::vector<MountStep> steps;
  auto entries = entries_of(folder);
  if (!entries) return steps;
  CoverPlanner planner{rules, entries_of, steps};
  planner.step(how, folder);
  planner.show_again(folder, *entries, false);
  planner.step(Kind::Seal);
  return steps;
}

std::vector<std::string> file_place_names(const Profile& profile, const std::string& folder) {
  std::vector<std::string> names;
  for (const Rule& rule : profile.write) {
    if (rule.kind != RuleKind::Literal || rule.path == folder || parent_of(rule.path) != folder) continue;
    std::string name = rule.path.substr(rule.path.rfind('/') + 1);
    if (!among(names, name)) names.push_back(std::move(name));
  }
  return names;
}

bool link_on_disk(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

PathKind kind_on_disk(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return PathKind::Missing;
  return S_ISDIR(st.st_mode) ? PathKind::Directory : PathKind::Other;
}

std::optional<std::vector<FolderEntry>> entries_on_disk(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return std::nullopt;
  }
  std::vector<FolderEntry> entries;
  while (const dirent* d = ::readdir(dir)) {
    FolderEntry entry;
    entry.name = d->d_name;
    if (entry.name == "." || entry.name == "..") continue;
    // The entry's kind as the folder records it; asked of the entry itself
    // only where the file system does not say.
    unsigned char kind = d->d_type;
    if (kind == DT_UNKNOWN) {
      struct stat st{};
      if (::fstatat(fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      kind = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
    }
    if (kind == DT_DIR) {
      entry.type = FolderEntry::Type::Directory;
    } else if (kind == DT_LNK) {
      char target[PATH_MAX];
      ssize_t n = ::readlinkat(fd, d->d_name, target, sizeof(target));
      if (n <= 0 || n == static_cast<ssize_t>(sizeof(target))) continue;
      entry.type = FolderEntry::Type::Link;
      entry.link_target.assign(target, static_cast<size_t>(n));
    }
    entries.push_back(std::move(entry));
  }
  ::closedir(dir);
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return entries;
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

std::optional<std::string> home_from_profile(const Profile& profile) {
  if (profile.deny_read.empty() || !profile.deny_read.front().path.ends_with("/.ssh")) return std::nullopt;
  const std::string& ssh = profile.deny_read.front().path;
  return ssh.size() == 5 ? std::string("/") : ssh.substr(0, ssh.size() - 5);
}

LaunchPlan plan_launch(const Profile& profile, const PlanInputs& inputs) {
  Builder b{inputs, {}, {}, {profile.deny_read, {}, {}}, {}};
  // The launcher's inner side is the first process of the program's
  // process namespace: bubblewrap's own would be the one process there
  // outside the program's filters that the program could trace, where
  // neither Landlock nor a user namespace of the inner side's parts them.
  b.add(
      {"--unshare-all", "--die-with-parent", "--as-pid-1", "--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc"});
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
      if (among(shown_in_tmp, shown)) continue;
      shown_in_tmp.push_back(shown);
      b.bind_back("--ro-bind", shown);
    }
  }
  const std::vector<std::string> programs_in_tmp = shown_in_tmp;
  if (private_tmp)
    for (const Rule& rule : profile.write) shown_in_tmp.push_back(rule.path);
  // What lies in the private /tmp apart from everything shown there is out
  // of view already; hiding it again or binding it back would only show it.
  auto out_of_view = [&](const std::string& path) {
    return private_tmp && path_within(path, "/tmp") &&
           std::none_of(shown_in_tmp.begin(), shown_in_tmp.end(),
                        [&](const std::string& shown) { return path_within(path, shown) || path_within(shown, path); });
  };
  auto inside_a_write_entry = [&](const std::string& path) {
    return std::any_of(profile.write.begin(), profile.write.end(), [&](const Rule& w) {
      return path != w.path && path_within(path, w.path) && !under_dev(w.path);
    });
  };
  // The session's sockets are not the program's either.
  if (std::string run = "/run/user/" + std::to_string(inputs.uid); inputs.kind_of(run) == PathKind::Directory)
    b.add({"--tmpfs", run});

  // A literal write entry that does not exist yet must be made, and a file
  // beside it (a database's journal) made and removed, in its folder; yet a
  // folder writable for those names is writable for every name and for all
  // below it (a program kept there among them). Such a folder stays as
  // bubblewrap shows it, read-only, with what the host makes there later in
  // view, and the launcher's inner side makes, opens and removes those
  // entries on the program's behalf (sandbox/file_places.hpp), at no cost
  // per entry the folder holds. Not in a denied folder, which a cover keeps
  // as it stood. Nor where a denied path inside it could be covered only by
  // covering the folder itself. There the entry is writable only when it
  // exists at launch. Nor a folder a link stands at.
  std::vector<std::string>& file_folders = b.plan.file_folders;
  for (const Rule& rule : profile.write) {
    if (rule.kind != RuleKind::Literal || under_dev(rule.path)) continue;
    const std::string folder = parent_of(rule.path);
    if (among(file_folders, folder) || inputs.kind_of(folder) != PathKind::Directory || b.is_link(folder) ||
        (private_tmp && path_within(folder, "/tmp")) || system_folder(folder, inputs.home) ||
        hidden_by(folder, profile.deny_read) ||
        std::any_of(profile.write.begin(), profile.write.end(), [&](const Rule& w) {
          return w.kind == RuleKind::Subpath && !under_dev(w.path) && path_within(folder, w.path);
        }))
      continue;
    auto coverable_inside = [&](const Rule& denied) {
      if (denied.path == folder || !path_within(denied.path, folder)) return true;
      auto above = b.folder_above(denied.path);
      return above && *above != folder && path_within(*above, folder);
    };
    if (std::all_of(profile.deny_read.begin(), profile.deny_read.end(), coverable_inside) &&
        std::all_of(profile.deny_write.begin(), profile.deny_write.end(), coverable_inside))
      file_folders.push_back(folder);
  }
  auto in_a_file_folder = [&](const Rule& rule) {
    return rule.kind == RuleKind::Literal && among(file_folders, parent_of(rule.path));
  };
  // A write entry a link stands at is left out: bubblewrap would bind
  // where the link leads.
  auto bound = [&](const Rule& rule) {
    return !under_dev(rule.path) && !in_a_file_folder(rule) && inputs.kind_of(rule.path) != PathKind::Missing &&
           !b.is_link(rule.path);
  };
  b.rules.as_they_stand = file_folders;
  for (const Rule& rule : profile.write)
    if (bound(rule)) b.rules.as_they_stand.push_back(rule.path);
  if (inputs.app_data && inputs.kind_of(*inputs.app_data) == PathKind::Directory) {
    b.app_data = inputs.app_data;
    b.rules.as_they_stand.push_back(*inputs.app_data);
  }

  // 2. Deny-read entries: the nearest existing folder above each is
  // covered. One inside a write entry is hidden after that entry's bind
  // (step 5); one that can only be hidden where it stands is hidden so.
  using Anchors = std::vector<std::pair<std::string, std::string>>;  // folder, denied path
  Anchors anchors, in_data, in_file_folders;
  std::vector<std::string> in_place;
  const std::optional<std::string> repositories =
      b.app_data ? std::optional(*b.app_data + "/managed-repositories") : std::nullopt;
  for (const Rule& rule : profile.deny_read) {
    const std::string& path = rule.path;
    if (out_of_view(path) || inside_a_write_entry(path) || under_dev(path)) continue;
    if (std::any_of(profile.deny_read.begin(), profile.deny_read.end(), [&](const Rule& d) {
          return d.kind == RuleKind::Subpath && d.path != path && path_within(path, d.path);
        }))
      continue;  // out of view with the entry that holds it
    auto anchor = b.folder_above(path);
    // The private /tmp keeps the host's out of view but the folders shown.
    if (anchor && private_tmp && path_within(*anchor, "/tmp") &&
        std::none_of(programs_in_tmp.begin(), programs_in_tmp.end(),
                     [&](const std::string& shown) { return path_within(*anchor, shown); }))
      continue;
    if (!anchor || system_folder(*anchor, inputs.home)) {
      in_place.push_back(path);
      continue;
    }
    b.rules.kept_out.push_back(path);
    // A cover inside a place shown as it stands lies on that place.
    if (std::any_of(file_folders.begin(), file_folders.end(),
                    [&](const std::string& folder) { return path_within(*anchor, folder); }))
      in_file_folders.emplace_back(std::move(*anchor), path);
    else if (b.app_data && path_within(*anchor, *b.app_data)) {
      // The application's own data is hidden on its own below: only what
      // it shows again needs a cover.
      if (path_within(*anchor, *repositories)) in_data.emplace_back(std::move(*anchor), path);
    } else {
      anchors.emplace_back(std::move(*anchor), path);
    }
  }
  // Where bubblewrap makes the covers when it makes every mount: before
  // the mounts whose places they show again (its sources are the host's).
  const size_t covers_at = b.plan.bwrap.size();
  for (const std::string& path : in_place) b.hide(path);

  // 3. The application's own data; workspaces borrow objects from the
  // managed repositories, which stay readable unless a deny entry holds
  // them.
  if (b.app_data) {
    b.add({"--tmpfs", *b.app_data});
    if (!hidden_by(*repositories, profile.deny_read)) b.bind_back("--ro-bind", *repositories);
  }
  const size_t data_covers_at = b.plan.bwrap.size();
  // 4. Write entries, writable.
  for (const Rule& rule : profile.write)
    if (bound(rule)) b.add({"--bind", rule.path, rule.path});
  // 5. A deny-read entry inside a write entry was uncovered by that bind.
  for (const Rule& rule : profile.deny_read)
    if (inside_a_write_entry(rule.path)) b.hide(rule.path);
  // 6. Deny-write entries, read-only; one that must not be read either stays
  // hidden (a read-only bind of the real path would show it again).
  for (const Rule& rule : profile.deny_write) {
    if (out_of_view(rule.path)) continue;
    if (!hidden_by(rule.path, profile.deny_read))
      b.bind_back("--ro-bind", rule.path);
    else if (inside_a_write_entry(rule.path))
      b.hide(rule.path);
  }

  // Then the launcher's own mounts, innermost first, as each outer one
  // shows again what the inner ones left: the covers inside the folders of
  // literal write entries (whose entries are made read-only, and which are
  // watched while the program runs, as the host's tool keeps replacing what
  // it holds there), the covers inside the application's data, then the
  // others.
  const size_t inner_covers_at = b.plan.bwrap.size();
  for (const std::string& folder : b.cover_all(std::move(in_file_folders), Kind::CoverReadOnly))
    b.plan.renewals.push_back({folder, Kind::CoverReadOnly, rules_within(b.rules, folder)});
  const size_t data_steps = b.plan.mounts.size();
  b.cover_all(std::move(in_data), Kind::Cover);
  const size_t home_steps = b.plan.mounts.size();
  b.cover_all(std::move(anchors), Kind::Cover);
  b.plan.placements = {{covers_at, home_steps, b.plan.mounts.size()},
                       {data_covers_at, data_steps, home_steps},
                       {inner_covers_at, 0, data_steps}};

  for (const std::string& path : b.read_only_tmpfs) b.add({"--remount-ro", path});

  // The extra write entries (after the worktree and the private home) that
  // are folders in the user's home: the host's tool writes there after the
  // run, and would follow a link it found there to the user's files.
  for (size_t i = 2; i < profile.write.size() && inputs.home; ++i) {
    const Rule& rule = profile.write[i];
    if (rule.kind == RuleKind::Subpath && !under_dev(rule.path) && path_within(rule.path, *inputs.home) &&
        !(b.app_data && path_within(rule.path, *b.app_data)) && inputs.kind_of(rule.path) == PathKind::Directory &&
        !b.is_link(rule.path))
      b.plan.link_free.push_back(rule.path);
  }
  return std::move(b.plan);
}

std::vector<std::string> bwrap_options_making_every_mount(const LaunchPlan& plan) {
  std::vector<std::string> options, sealed;
  size_t next = 0;
  for (const LaunchPlan::Placement& place : plan.placements) {
    options.insert(options.end(), plan.bwrap.begin() + static_cast<ptrdiff_t>(next),
                   plan.bwrap.begin() + static_cast<ptrdiff_t>(place.before));
    next = place.before;
    std::vector<std::string> entered;  // the cover, then the folders entered in it
    for (size_t i = place.first_step; i < place.end_step; ++i) {
      const MountStep& step = plan.mounts[i];
      const std::string path = entered.empty() ? step.name : child_of(entered.back(), step.name);
      switch (step.kind) {
        case Kind::Cover:
        case Kind::CoverReadOnly:
          options.insert(options.end(), {"--tmpfs", step.name});
          sealed.push_back(step.name);
          entered = {step.name};
          break;
        case Kind::Folder:
        case Kind::File: options.insert(options.end(), {"--ro-bind-try", path, path}); break;
        case Kind::Link: options.insert(options.end(), {"--symlink", step.target, path}); break;
        case Kind::Enter:
          options.insert(options.end(), {"--dir", path});
          entered.push_back(path);
          break;
        case Kind::Leave:
        case Kind::Seal:
          if (!entered.empty()) entered.pop_back();
          break;
      }
    }
  }
  options.insert(options.end(), plan.bwrap.begin() + static_cast<ptrdiff_t>(next), plan.bwrap.end());
  for (const std::string& cover : sealed) options.insert(options.end(), {"--remount-ro", cover});
  return options;
}

std::string describe(const MountStep& step) {
  switch (step.kind) {
    case Kind::Cover: return "cover " + step.name;
    case Kind::CoverReadOnly: return "cover read-only " + step.name;
    case Kind::Folder: return "folder " + step.name;
    case Kind::File: return "file " + step.name;
    case Kind::Link: return "link " + step.name + " -> " + step.target;
    case Kind::Enter: return "enter " + step.name;
    case Kind::Leave: return "leave";
    case Kind::Seal: return "seal";
  }
  return "?";
}

namespace {

// Records of a renewal, after the steps: the folder (and how it is
// covered), then its rules.
constexpr char kRenewed = 'W';
constexpr char kDenied = 'X';
constexpr char kKeptOut = 'K';
constexpr char kAsItStands = 'A';

// Each record: its letter, then two texts, each ended by a zero byte (which
// no path holds).
void put_record(std::string& out, char letter, std::string_view first, std::string_view second) {
  out += letter;
  out += first;
  out += '\0';
  out += second;
  out += '\0';
}

struct Record {
  char letter = 0;
  std::string first, second;
};

// The records in `bytes`; nothing when they are cut short.
std::optional<std::vector<Record>> records_of(std::string_view bytes) {
  std::vector<Record> records;
  auto take = [&](std::string& into) {
    size_t end = bytes.find('\0');
    if (end == std::string_view::npos) return false;
    into.assign(bytes.substr(0, end));
    bytes.remove_prefix(end + 1);
    return true;
  };
  while (!bytes.empty()) {
    Record record;
    record.letter = bytes.front();
    bytes.remove_prefix(1);
    if (!take(record.first) || !take(record.second)) return std::nullopt;
    records.push_back(std::move(record));
  }
  return records;
}

std::optional<MountStep> step_of(Record record) {
  MountStep step{static_cast<Kind>(record.letter), std::move(record.first), std::move(record.second)};
  const bool absolute = step.name.starts_with('/');
  const bool plain_name = !step.name.empty() && step.name != "." && step.name != ".." && !step.name.contains('/');
  bool valid = false;
  switch (step.kind) {
    case Kind::Cover:
    case Kind::CoverReadOnly: valid = absolute && step.target.empty(); break;
    case Kind::Folder:
    case Kind::File:
    case Kind::Enter: valid = plain_name && step.target.empty(); break;
    case Kind::Link: valid = plain_name && !step.target.empty(); break;
    case Kind::Leave:
    case Kind::Seal: valid = step.name.empty() && step.target.empty(); break;
  }
  if (!valid) return std::nullopt;
  return step;
}

Result<std::vector<MountStep>> steps_of(std::vector<Record> records) {
  std::vector<MountStep> steps;
  for (Record& record : records) {
    auto step = step_of(std::move(record));
    if (!step) return fail("malformed mount step");
    steps.push_back(std::move(*step));
  }
  return steps;
}

}  // namespace

std::string encode_own_mounts(const OwnMounts& own) {
  std::string out;
  for (const MountStep& step : own.steps) put_record(out, static_cast<char>(step.kind), step.name, step.target);
  for (const CoverRenewal& renewal : own.renewals) {
    put_record(out, kRenewed, renewal.folder, std::string(1, static_cast<char>(renewal.how)));
    for (const Rule& rule : renewal.rules.deny_read)
      put_record(out, kDenied, rule.path, rule.kind == RuleKind::Subpath ? "subpath" : "literal");
    for (const std::string& path : renewal.rules.kept_out) put_record(out, kKeptOut, path, "");
    for (const std::string& path : renewal.rules.as_they_stand) put_record(out, kAsItStands, path, "");
  }
  return out;
}

Result<OwnMounts> decode_own_mounts(std::string_view bytes) {
  auto records = records_of(bytes);
  if (!records) return fail("truncated mount step");
  auto first_renewal =
      std::find_if(records->begin(), records->end(), [](const Record& r) { return r.letter == kRenewed; });
  OwnMounts own;
  auto steps =
      steps_of(std::vector<Record>(std::make_move_iterator(records->begin()), std::make_move_iterator(first_renewal)));
  if (!steps) return fail(steps.error());
  own.steps = std::move(*steps);
  for (auto it = first_renewal; it != records->end(); ++it) {
    if (!it->first.starts_with('/')) return fail("malformed cover renewal");
    if (it->letter == kRenewed) {
      const char how = it->second.size() == 1 ? it->second[0] : 0;
      if (how != static_cast<char>(Kind::Cover) && how != static_cast<char>(Kind::CoverReadOnly))
        return fail("malformed cover renewal");
      own.renewals.push_back({it->first, static_cast<Kind>(how), {}});
      continue;
    }
    CoverRules& rules = own.renewals.back().rules;
    if (it->letter == kDenied && (it->second == "subpath" || it->second == "literal"))
      rules.deny_read.push_back({it->second == "subpath" ? RuleKind::Subpath : RuleKind::Literal, it->first});
    else if (it->letter == kKeptOut && it->second.empty())
      rules.kept_out.push_back(it->first);
    else if (it->letter == kAsItStands && it->second.empty())
      rules.as_they_stand.push_back(it->first);
    else
      return fail("malformed cover renewal");
  }
  return own;
}

}  // namespace sandbox
