#include "local_harness/worktrees/module_commits.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "core/files.hpp"
#include "core/os.hpp"
#include "core/text.hpp"
#include "local_harness/worktrees/git_dir_files.hpp"
#include "local_harness/worktrees/index_listing.hpp"
#include "local_harness/worktrees/trusted_git.hpp"
#include "local_harness/worktrees/workspace_guard.hpp"

namespace local_harness {

namespace fs = std::filesystem;

// Helpers of this file alone, named apart from other units' in the unity
// build.
namespace module_commits_detail {

constexpr size_t kShownChars = 120;
// git writes a loose reference as an id or "ref: {name}" and a line end.
constexpr size_t kLooseRefBytes = 4096;
// A packed-refs file larger than this is left to git (one repository
// asked alone).
constexpr size_t kPackedRefsBytes = size_t{64} << 20;
constexpr size_t kShallowBytes = size_t{16} << 20;
// Folders deeper than git names references.
constexpr int kMaxRefDepth = 64;
// What the one git lists of the commits only the workspace holds, at most.
constexpr size_t kOwnCommitsListBytes = size_t{4} << 20;

std::string shown_path(const fs::path& place) {
  const std::string text = text::lossy_path(place);
  const std::string cut = first_chars(text, kShownChars);
  return cut.size() < text.size() ? cut + "…" : cut;
}

bool is_object_id(std::string_view s) {
  return s.size() == 40 &&
         std::ranges::all_of(s, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

enum class TipKind { Remote, Tag, Other };

struct Tip {
  std::string id;
  std::string peeled;  // an annotated tag's commit, where packed-refs names it
  TipKind kind;
  bool head = false;  // the repository's own HEAD
};

// A repository's references as git would list them for `rev-list --all`:
// HEAD, every reference below "refs" (loose over packed), and the HEAD and
// references of each of its worktrees; or nothing read (`readable` false)
// where the repository is laid out otherwise than git lays out a
// submodule's (a "commondir", references kept in tables, an id of another
// length, a link or anything but a file or folder where git reads, a
// packed-refs file past its bound).
struct Refs {
  bool readable = true;
  std::vector<Tip> tips;
  std::vector<std::string> shallow;
};

enum class Read { Ok, Missing, Odd };

// A small file below `dir`, opened without following a link and without
// waiting on a FIFO, and read only when it is a regular file.
Read read_small(int dir, const char* name, size_t limit, std::string& out) {
  core::UniqueFd fd(::openat(dir, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  if (!fd) return errno == ENOENT || errno == ENOTDIR ? Read::Missing : Read::Odd;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Read::Odd;
  auto bytes = files::read_to_end(fd.get(), limit);
  if (!bytes || bytes->size() > limit) return Read::Odd;
  out = std::move(*bytes);
  return Read::Ok;
}

// The loose references below the folder `dir` (named `prefix`), into
// `loose`; false where something there is not what git writes.
bool walk_loose(int dir, const std::string& prefix, int depth, std::map<std::string, std::string>& loose,
                size_t& counted) {
  if (depth > kMaxRefDepth) return false;
  core::UniqueFd listing_fd(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listing_fd) return false;
  DIR* listing = ::fdopendir(listing_fd.get());
  if (!listing) return false;
  (void)listing_fd.release();
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(listing);
  for (const std::string& name : names) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (S_ISDIR(st.st_mode)) {
      core::UniqueFd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub || !walk_loose(sub.get(), prefix + name + "/", depth + 1, loose, counted)) return false;
      continue;
    }
    if (!S_ISREG(st.st_mode)) return false;
    // git leaves its lock files beside the references it writes.
    if (name.ends_with(".lock")) continue;
    std::string value;
    if (read_small(dir, name.c_str(), kLooseRefBytes, value) != Read::Ok) return false;
    if (++counted > kMaxModuleRefs) return true;
    loose[prefix + name] = std::string(text::trim(value));
  }
  return true;
}

// "refs" and "HEAD" below the folder `dir`, named with `prefix` ("" for the
// repository's own, "worktrees/{id}/" for a worktree's, whose references
// stand beside the shared ones).
bool read_ref_folder(int dir, std::map<std::string, std::string>& loose, size_t& counted) {
  std::string head;
  const Read got = read_small(dir, "HEAD", kLooseRefBytes, head);
  if (got == Read::Odd) return false;
  if (got == Read::Ok) loose["HEAD"] = std::string(text::trim(head));
  core::UniqueFd refs(::openat(dir, "refs", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!refs) return errno == ENOENT;
  return walk_loose(refs.get(), "refs/", 0, loose, counted);
}

// What `value` leads to through symbolic references, or nothing.
std::optional<std::string> resolved(const std::map<std::string, std::string>& refs, std::string value) {
  for (int hop = 0; hop < 5; ++hop) {
    if (!value.starts_with("ref:")) return value;
    const std::string target(text::trim(std::string_view(value).substr(4)));
    auto at = refs.find(target);
    if (at == refs.end()) return std::nullopt;
    value = at->second;
  }
  return std::nullopt;
}

TipKind kind_of(std::string_view name) {
  if (name.starts_with("refs/remotes/")) return TipKind::Remote;
  if (name.starts_with("refs/tags/")) return TipKind::Tag;
  return TipKind::Other;
}

// Adds the tips of one set of references (the repository's, or a
// worktree's own); false where a value is no id git writes in a submodule's
// repository.
bool add_tips(const std::map<std::string, std::string>& refs, std::map<std::string, std::string>& peeled,
              std::vector<Tip>& tips) {
  for (const auto& [name, value] : refs) {
    if (name.starts_with("refs/remotes/") && value.starts_with("ref:")) continue;  // origin/HEAD
    auto id = resolved(refs, value);
    // A symbolic reference to nothing (an unborn branch) leads nowhere; git
    // passes over a broken one too.
    if (!id) continue;
    if (id->size() == 64 && std::ranges::all_of(*id, ::isxdigit)) return false;  // another hash
    if (!is_object_id(*id)) continue;
    auto p = peeled.find(name);
    tips.push_back({*id, p == peeled.end() ? std::string() : p->second, kind_of(name), name == "HEAD"});
  }
  return true;
}

Refs read_refs(const fs::path& git_dir, size_t& counted) {
  Refs out;
  out.readable = false;
  core::UniqueFd dir(::open(git_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return out;
  std::string scratch;
  if (read_small(dir.get(), "commondir", 1, scratch) != Read::Missing) return out;
  // References kept in tables (a git set to make repositories so) leave
  // nothing in "refs" that names a commit: only git lists them.
  struct stat st {};
  if (::fstatat(dir.get(), "reftable", &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) return out;
  std::map<std::string, std::string> packed;
  std::map<std::string, std::string> peeled;
  std::string packed_text;
  const Read packed_read = read_small(dir.get(), "packed-refs", kPackedRefsBytes, packed_text);
  if (packed_read == Read::Odd) return out;
  // "{id} {name}" lines, each annotated tag's followed by "^{commit}".
  std::string last;
  for (std::string_view line : text::split(packed_text, '\n')) {
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '^') {
      if (!last.empty() && is_object_id(line.substr(1))) peeled[last] = std::string(line.substr(1));
      continue;
    }
    const size_t space = line.find(' ');
    if (space == std::string_view::npos) continue;
    last = std::string(line.substr(space + 1));
    packed[last] = std::string(line.substr(0, space));
    if (++counted > kMaxModuleRefs) return out;
  }
  std::map<std::string, std::string> refs = std::move(packed);
  std::map<std::string, std::string> loose;
  if (!read_ref_folder(dir.get(), loose, counted)) return out;
  for (auto& [name, value] : loose) {
    peeled.erase(name);
    refs[name] = std::move(value);
  }
  if (!add_tips(refs, peeled, out.tips)) return out;
  // Each worktree's HEAD and own references, which `--all` lists too.
  core::UniqueFd worktrees(::openat(dir.get(), "worktrees", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!worktrees && errno != ENOENT) return out;
  if (worktrees) {
    DIR* listing = ::fdopendir(::dup(worktrees.get()));
    if (!listing) return out;
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(listing))
      if (std::string_view(entry->d_name) != "." && std::string_view(entry->d_name) != "..")
        names.emplace_back(entry->d_name);
    ::closedir(listing);
    for (const std::string& name : names) {
      core::UniqueFd one(::openat(worktrees.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!one) return out;
      // Only what the worktree holds itself: a HEAD that names a shared
      // branch leads to a tip taken above, and the shared references read
      // again for each worktree would cost their number times the
      // worktrees'.
      std::map<std::string, std::string> theirs;
      if (!read_ref_folder(one.get(), theirs, counted)) return out;
      std::vector<Tip> tips;
      if (!add_tips(theirs, peeled, tips)) return out;
      for (Tip& tip : tips) {
        tip.head = false;
        if (tip.kind == TipKind::Other) out.tips.push_back(std::move(tip));
      }
    }
  }
  std::string shallow;
  const Read shallow_read = read_small(dir.get(), "shallow", kShallowBytes, shallow);
  if (shallow_read == Read::Odd) return out;
  for (std::string_view line : text::split(shallow, '\n'))
    if (is_object_id(text::trim(line))) out.shallow.emplace_back(text::trim(line));
  out.readable = true;
  return out;
}

// Which objects a repository holds, as far as can be told without git:
// loose ones by their file, packed ones by a search of each pack's index
// (version 2, as git writes it). A repository that borrows objects from
// another (objects/info/alternates), or whose packs are not all read so,
// cannot be told, and every object counts as held there.
class ObjectLookup {
 public:
  explicit ObjectLookup(const fs::path& git_dir) {
    objects_ = core::UniqueFd(::open((git_dir / "objects").c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!objects_) return;
    struct stat st {};
    if (::fstatat(objects_.get(), "info/alternates", &st, AT_SYMLINK_NOFOLLOW) == 0) return;
    core::UniqueFd packs(::openat(objects_.get(), "pack", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (packs) {
      DIR* listing = ::fdopendir(::dup(packs.get()));
      if (!listing) return;
      std::vector<std::string> names;
      while (const dirent* entry = ::readdir(listing))
        if (std::string_view(entry->d_name).ends_with(".idx")) names.emplace_back(entry->d_name);
      ::closedir(listing);
      if (names.size() > kMaxPacks) return;
      for (const std::string& name : names) {
        Index index;
        index.fd = core::UniqueFd(
            ::openat(packs.get(), name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
        if (!index.fd || ::fstat(index.fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
        unsigned char head[8 + 256 * 4];
        if (::pread(index.fd.get(), head, sizeof head, 0) != static_cast<ssize_t>(sizeof head)) return;
        if (head[0] != 0xff || head[1] != 't' || head[2] != 'O' || head[3] != 'c' || head[7] != 2) return;
        for (size_t i = 0; i < 256; ++i) {
          const unsigned char* at = head + 8 + i * 4;
          index.fanout[i] = (uint32_t{at[0]} << 24) | (uint32_t{at[1]} << 16) | (uint32_t{at[2]} << 8) | at[3];
        }
        if (8 + 256 * 4 + uint64_t{index.fanout[255]} * 20 > static_cast<uint64_t>(st.st_size)) return;
        indexes_.push_back(std::move(index));
      }
    } else if (errno != ENOENT) {
      return;
    }
    known_ = true;
  }

  // Whether the repository holds the object `id` (40 lower-case hex).
  bool holds(std::string_view id) const {
    if (!known_) return true;
    const std::string loose = std::string(id.substr(0, 2)) + "/" + std::string(id.substr(2));
    struct stat st {};
    if (::fstatat(objects_.get(), loose.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
    unsigned char wanted[20];
    for (size_t i = 0; i < 20; ++i)
      wanted[i] = static_cast<unsigned char>(std::stoi(std::string(id.substr(i * 2, 2)), nullptr, 16));
    for (const Index& index : indexes_) {
      uint32_t lo = wanted[0] == 0 ? 0 : index.fanout[wanted[0] - 1];
      uint32_t hi = index.fanout[wanted[0]];
      while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        unsigned char got[20];
        if (::pread(index.fd.get(), got, 20, 8 + 256 * 4 + off_t{mid} * 20) != 20) return true;
        const int order = std::memcmp(got, wanted, 20);
        if (order == 0) return true;
        if (order < 0)
          lo = mid + 1;
        else
          hi = mid;
      }
    }
    return false;
  }

 private:
  static constexpr size_t kMaxPacks = 256;
  struct Index {
    core::UniqueFd fd;
    uint32_t fanout[256] = {};
  };
  core::UniqueFd objects_;
  std::vector<Index> indexes_;
  bool known_ = false;
};

// The commits `commit` records for its gitlinks.
Result<std::vector<std::string>> recorded_commits(const fs::path& worktree, const std::string& commit) {
  auto out = git(worktree, {"ls-tree", "-r", "-z", "--full-tree", commit.empty() ? "HEAD" : commit});
  if (!out) return fail(out.error());
  if (!out->status.success())
    return fail("inspect the workspace's submodule repositories: " + text::lossy_trimmed(out->stderr_bytes));
  // "{mode} {type} {id} TAB {path}" NUL.
  std::vector<std::string> ids;
  for (std::string_view entry : text::split(out->stdout_bytes, '\0')) {
    if (!entry.starts_with("160000 commit ")) continue;
    const std::string_view id = entry.substr(14, 40);
    if (is_object_id(id)) ids.emplace_back(id);
  }
  return ids;
}

// A private folder for the one git, removed with the object.
struct ModulesScratch {
  fs::path dir;
  ~ModulesScratch() {
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};

Result<fs::path> make_scratch(ModulesScratch& scratch, const char* stem) {
  auto base = files::private_temp_base();
  if (!base) return fail(base.error());
  TRY_STATUS(files::create_private_dir(*base));
  std::string pattern = (*base / (std::string(stem) + "-XXXXXX")).native();
  if (!::mkdtemp(pattern.data())) return fail("create a private folder: " + core::last_os_error());
  scratch.dir = pattern;
  return scratch.dir;
}

// A line of an alternates file naming `dir`, quoted as git unquotes one
// where the plain form would be misread.
std::string alternate_line(const std::string& dir) {
  const bool plain = std::ranges::none_of(
      dir, [](char c) { return c == '\n' || c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20; });
  if (plain) return dir + "\n";
  std::string out = "\"";
  for (const char c : dir) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      const char oct[] = {'\\', static_cast<char>('0' + (u >> 6)), static_cast<char>('0' + ((u >> 3) & 7)),
                          static_cast<char>('0' + (u & 7)), '\0'};
      out += oct;
    } else {
      out += c;
    }
  }
  return out + "\"\n";
}

// A bare repository of its own in `scratch` (its Git directory answered)
// borrowing the objects in `object_dirs`, which no setting of the
// workspace's reaches: nothing but the objects is read of the submodules'.
Result<fs::path> borrowing_repository(ModulesScratch& scratch, const std::vector<fs::path>& object_dirs,
                                      const std::set<std::string>& shallow) {
  auto dir = make_scratch(scratch, "tessivar-modules");
  if (!dir) return fail(dir.error());
  std::string alternates;
  for (const fs::path& objects : object_dirs) alternates += alternate_line(objects.string());
  std::string shallow_text;
  for (const std::string& id : shallow) shallow_text += id + "\n";
  const fs::path git_dir = *dir / "git";
  std::error_code ec;
  fs::create_directories(git_dir / "objects" / "info", ec);
  fs::create_directories(git_dir / "refs", ec);
  if (ec) return fail("create a private folder: " + ec.message());
  TRY_STATUS(files::write_atomic(git_dir / "HEAD", "ref: refs/heads/none\n"));
  TRY_STATUS(files::write_atomic(git_dir / "config", "[core]\n\tbare = true\n"));
  TRY_STATUS(files::write_atomic(git_dir / "objects" / "info" / "alternates", alternates));
  if (!shallow_text.empty()) TRY_STATUS(files::write_atomic(git_dir / "shallow", shallow_text));
  return git_dir;
}

// One git in the borrowing repository `git_dir` (its scratch folder
// `scratch`): of the commits that `tips` reach and `held` do not, the tip
// each was reached from, each once.
Result<std::set<std::string>> walk_unheld(const fs::path& worktree, const ModulesScratch& scratch,
                                          const fs::path& git_dir, const std::set<std::string>& tips,
                                          const std::set<std::string>& held) {
  std::string revisions;
  for (const std::string& id : tips) revisions += id + "\n";
  for (const std::string& id : held) revisions += "^" + id + "\n";
  TRY_STATUS(files::write_atomic(scratch.dir / "revisions", revisions));
  auto input = files::open_regular(scratch.dir / "revisions");
  if (!input) return fail(input.error());
  GitExtras extras;
  extras.input_fd = input->get();
  auto out = git_with(worktree,
                      {"--git-dir=" + git_dir.string(), "log", "--no-show-signature", "--no-notes", "--no-decorate",
                       "--no-color", "--no-mailmap", "--source", "--format=%S", "--ignore-missing", "--stdin"},
                      extras, kOwnCommitsListBytes,
                      "workspace keeps in .git/modules submodule repositories holding more commits of their own than "
                      "host Git lists in bounded time; push them to their remotes or delete them, then retry");
  if (!out) return fail(out.error());
  if (!out->status.success())
    return fail("inspect the workspace's submodule repositories: " + text::lossy_trimmed(out->stderr_bytes));
  std::set<std::string> sources;
  for (std::string_view line : text::split(out->stdout_bytes, '\n'))
    if (is_object_id(text::trim(line))) sources.emplace(text::trim(line));
  return sources;
}

// One git over the objects of the repositories in `object_dirs` together:
// of the commits that `tips` reach and `held` do not, the tip each was
// reached from, each once.
Result<std::set<std::string>> tips_reaching_unheld(const fs::path& worktree, const std::vector<fs::path>& object_dirs,
                                                   const std::set<std::string>& tips, const std::set<std::string>& held,
                                                   const std::set<std::string>& shallow) {
  ModulesScratch scratch;
  auto git_dir = borrowing_repository(scratch, object_dirs, shallow);
  if (!git_dir) return fail(git_dir.error());
  return walk_unheld(worktree, scratch, *git_dir, tips, held);
}

// Of `ids`, the commits the borrowing repository `git_dir` holds: one git.
Result<std::set<std::string>> commits_held(const fs::path& worktree, const ModulesScratch& scratch,
                                           const fs::path& git_dir, const std::set<std::string>& ids) {
  std::string asked;
  for (const std::string& id : ids) asked += id + "\n";
  TRY_STATUS(files::write_atomic(scratch.dir / "asked", asked));
  auto input = files::open_regular(scratch.dir / "asked");
  if (!input) return fail(input.error());
  GitExtras extras;
  extras.input_fd = input->get();
  // "{id} {type} {size}" for each, "{id} missing" for one it lacks.
  auto out =
      git_with(worktree, {"--git-dir=" + git_dir.string(), "cat-file", "--batch-check=%(objectname) %(objecttype)"},
               extras, kOwnCommitsListBytes, "inspect the workspace's submodule repositories: too much listed");
  if (!out) return fail(out.error());
  if (!out->status.success())
    return fail("inspect the workspace's submodule repositories: " + text::lossy_trimmed(out->stderr_bytes));
  std::set<std::string> held;
  for (std::string_view line : text::split(out->stdout_bytes, '\n')) {
    const size_t space = line.find(' ');
    if (space != std::string_view::npos && line.substr(space + 1) == "commit" && is_object_id(line.substr(0, space)))
      held.emplace(line.substr(0, space));
  }
  return held;
}

// What the task's base names for its submodules in its ".gitmodules":
// each name's address, and the name of each path.
struct BaseModules {
  std::map<std::string, std::string> address;
  std::map<std::string, std::string> name_at;
};

BaseModules base_modules(const fs::path& worktree, const std::string& commit) {
  BaseModules out;
  auto listed =
      git(worktree, {"config", "--blob", (commit.empty() ? "HEAD" : commit) + ":.gitmodules", "-z", "--list"});
  if (!listed || !listed->status.success()) return out;
  // "{key} LF {value}" NUL; the name is what lies between "submodule." and
  // the last dot.
  for (std::string_view entry : text::split(listed->stdout_bytes, '\0')) {
    const size_t lf = entry.find('\n');
    if (lf == std::string_view::npos) continue;
    const std::string_view key = entry.substr(0, lf);
    const std::string_view value = entry.substr(lf + 1);
    const size_t dot = key.rfind('.');
    if (!key.starts_with("submodule.") || dot <= 10) continue;
    const std::string name(key.substr(10, dot - 10));
    const std::string_view var = key.substr(dot + 1);
    if (var == "url") out.address[name] = std::string(value);
    if (var == "path") out.name_at[std::string(value)] = name;
  }
  return out;
}

// What each address's remote was last heard to advertise: a tag it holds
// keeps holding it, and a later look asks again only for one it did not.
std::mutex advertised_mutex;
std::map<std::string, std::set<std::string>>& advertised_cache() {
  static std::map<std::string, std::set<std::string>> cache;
  return cache;
}

// The branch and tag tips (annotated tags peeled too) the remote at
// `address` advertises. git runs in a private empty folder, outside every
// repository: only the user's own settings apply, and the address, the
// task's base's text, is used as the user's own `git submodule update`
// uses it.
Result<std::set<std::string>> advertised_tips(const std::string& address, const std::set<std::string>& wanted) {
  {
    std::lock_guard lock(advertised_mutex);
    auto at = advertised_cache().find(address);
    if (at != advertised_cache().end() &&
        std::ranges::all_of(wanted, [&](const std::string& id) { return at->second.contains(id); }))
      return at->second;
  }
  ModulesScratch scratch;
  auto dir = make_scratch(scratch, "tessivar-ask");
  if (!dir) return fail(dir.error());
  auto out = git_without_discovery(*dir, {"ls-remote", "--heads", "--tags", address}, true);
  if (!out) return fail(out.error());
  if (!out->status.success()) return fail(text::lossy_trimmed(out->stderr_bytes));
  std::set<std::string> ids;
  for (std::string_view line : text::split(out->stdout_bytes, '\n')) {
    const std::string_view id = line.substr(0, line.find('\t'));
    if (is_object_id(id)) ids.emplace(id);
  }
  std::lock_guard lock(advertised_mutex);
  advertised_cache()[address] = ids;
  return ids;
}

std::optional<std::string> named_address(const std::string& name, const BaseModules& modules,
                                         const std::optional<std::string>& source_origin);

// The address the task's base names for the repository, made absolute as
// git makes it; nothing where it names none (a repository the agent made,
// a submodule's own submodule) or one git would refuse.
std::optional<std::string> module_address(const ModuleRepository& repository, const BaseModules& modules,
                                          const std::optional<std::string>& source_origin) {
  std::string name;
  if (repository.checked_out) {
    auto at = modules.name_at.find(repository.shown.generic_string());
    if (at == modules.name_at.end()) return std::nullopt;
    name = at->second;
  } else {
    const std::string shown = repository.shown.generic_string();
    constexpr std::string_view kKept = ".git/modules/";
    if (!shown.starts_with(kKept)) return std::nullopt;
    name = shown.substr(kKept.size());
  }
  return named_address(name, modules, source_origin);
}

// The address the task's base names for the submodule `name`, made
// absolute as git makes it; nothing where it names none or one git would
// refuse.
std::optional<std::string> named_address(const std::string& name, const BaseModules& modules,
                                         const std::optional<std::string>& source_origin) {
  auto at = modules.address.find(name);
  if (at == modules.address.end() || at->second.empty() || at->second.starts_with('-')) return std::nullopt;
  const std::string& address = at->second;
  if (!address.starts_with("./") && !address.starts_with("../")) return address;
  if (!source_origin) return std::nullopt;
  auto absolute = resolve_relative_address(*source_origin, address);
  if (!absolute || absolute->starts_with('-')) return std::nullopt;
  return absolute;
}

// The origin address of the repository the workspace was made from, as
// written there.
std::optional<std::string> origin_of(const fs::path& source) {
  if (source.empty()) return std::nullopt;
  auto out = git(source, {"config", "--get", "remote.origin.url"});
  if (!out || !out->status.success()) return std::nullopt;
  std::string address(text::trim(out->stdout_bytes));
  if (address.empty()) return std::nullopt;
  return address;
}

// The repository asked alone, as git lists its references itself: its
// Git directory looked at first where no checkout leads to it, and given
// itself as its work tree, which rev-list never reads (the folder its
// configuration names may be gone).
Result<bool> asked_alone(const fs::path& worktree, const ModuleRepository& repository,
                         const std::vector<std::string>& held) {
  if (!repository.checked_out)
    TRY_STATUS(guard_kept_module_git_dir(worktree, repository.git_dir, repository.shown.string()));
  std::vector<std::string> args = {"--git-dir=" + repository.git_dir.string()};
  if (!repository.checked_out) args.push_back("--work-tree=" + repository.git_dir.string());
  args.insert(args.end(), {"rev-list", "-1", "--ignore-missing", "--all", "--not", "--remotes"});
  args.insert(args.end(), held.begin(), held.end());
  if (repository.checked_out) args.push_back("HEAD");
  auto out = git(worktree, args);
  if (!out) return fail(out.error());
  if (!out->status.success())
    return fail("inspect the submodule's repository in " + shown_path(repository.shown) + ": " +
                text::lossy_trimmed(out->stderr_bytes));
  return !text::trim(out->stdout_bytes).empty();
}

// A name git would take for a submodule's folder below ".git/modules":
// no empty, "." or ".." component.
bool plain_module_name(std::string_view name) {
  return !name.empty() && std::ranges::none_of(text::split(name, '/'), [](std::string_view part) {
    return part.empty() || part == "." || part == "..";
  });
}

// The repository the workspace keeps for the submodule at `path`: the one
// its folder's ".git" is or names, else the one below ".git/modules" under
// the name `name_of` gives (the task's base's, or the path itself).
std::optional<ModuleRepository> repository_at(const fs::path& worktree, const std::string& path,
                                              const std::function<std::string()>& name_of) {
  const fs::path folder = worktree / path;
  std::optional<fs::path> dir;
  struct stat st {};
  if (::lstat((folder / ".git").c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) dir = files::canonical_or_none(folder / ".git");
    if (S_ISREG(st.st_mode))
      if (auto named = pointed_folder(folder / ".git", folder, "gitdir: ")) dir = files::canonical_or_none(*named);
    if (dir && is_git_dir(*dir)) return ModuleRepository{*dir, path, true};
  }
  const std::string name = name_of();
  if (!plain_module_name(name)) return std::nullopt;
  const auto kept_below = files::canonical_or_none(worktree / ".git" / "modules");
  dir = files::canonical_or_none(worktree / ".git" / "modules" / name);
  if (!kept_below || !dir || !is_git_dir(*dir)) return std::nullopt;
  // Nothing but a folder of the workspace's own Git directory.
  const auto rel = dir->lexically_relative(*kept_below);
  if (rel.empty() || *rel.begin() == "..") return std::nullopt;
  return ModuleRepository{*dir, fs::path(".git") / "modules" / name, false};
}

}  // namespace module_commits_detail

std::optional<std::string> resolve_relative_address(std::string_view remote, std::string_view relative) {
  std::string base(remote);
  while (base.ends_with('/')) base.pop_back();
  char separator = '/';
  while (true) {
    if (relative.starts_with("./")) {
      relative.remove_prefix(2);
    } else if (relative.starts_with("../")) {
      relative.remove_prefix(3);
      const size_t slash = base.rfind('/');
      const size_t colon = base.rfind(':');
      // "scheme://host" has no component left to drop.
      if (slash != std::string::npos && (colon == std::string::npos || slash > colon)) {
        if (slash > 0 && base[slash - 1] == '/') return std::nullopt;
        base.resize(slash);
        separator = '/';
      } else if (colon != std::string::npos) {
        base.resize(colon);
        separator = ':';
      } else {
        return std::nullopt;
      }
    } else {
      break;
    }
  }
  if (base.empty() || relative.empty()) return std::nullopt;
  return base + separator + std::string(relative);
}

std::string unasked_module_refusal(const std::string& shown, const std::string& why) {
  return "workspace holds " + module_commits_detail::shown_path(shown) +
         ", a submodule whose repository holds commits only its tags reach, and its remote could not be asked which "
         "tags it holds (" +
         why + "); retry once it can be reached, or delete the tags it does not hold, then retry";
}

Result<ModuleCommits> repositories_with_own_commits(const fs::path& worktree,
                                                    std::span<const ModuleRepository> repositories,
                                                    IndexListing& index) {
  using namespace module_commits_detail;
  ModuleCommits found;
  std::vector<size_t>& own = found.own;
  if (repositories.empty()) return found;
  const TaskBase& base = index.task_base();

  size_t counted = 0;
  std::vector<Refs> refs;
  std::vector<size_t> alone;
  // Held wherever they are: remote-tracking tips, and each checked-out
  // repository's HEAD (a checked-out commit other than the recorded one is
  // a change git's listings show).
  std::set<std::string> held;
  for (size_t i = 0; i < repositories.size(); ++i) {
    refs.push_back(read_refs(repositories[i].git_dir, counted));
    if (counted > kMaxModuleRefs)
      return fail("workspace keeps in .git/modules more references than host Git looks through in bounded time (past " +
                  std::to_string(kMaxModuleRefs) +
                  "); delete the submodule repositories there that no submodule uses, then retry");
    if (!refs.back().readable) {
      alone.push_back(i);
      continue;
    }
    for (const Tip& tip : refs.back().tips)
      if (tip.kind == TipKind::Remote || (tip.head && repositories[i].checked_out)) held.insert(tip.id);
  }
  if (alone.size() > kMaxModulesAskedAlone)
    return fail("workspace keeps in .git/modules " + std::to_string(alone.size()) +
                " submodule repositories laid out as host Git reads one at a time, more than " +
                std::to_string(kMaxModulesAskedAlone) + "; delete those no submodule uses, then retry");

  // The other tips: only those need the base's recorded commits and a git.
  std::vector<std::map<std::string, TipKind>> left(repositories.size());
  bool any_left = false;
  for (size_t i = 0; i < repositories.size(); ++i) {
    for (const Tip& tip : refs[i].tips) {
      if (held.contains(tip.id) || (!tip.peeled.empty() && held.contains(tip.peeled))) continue;
      auto [at, added] = left[i].emplace(tip.id, tip.kind);
      // One id behind a branch and a tag is a branch's.
      if (!added && tip.kind != TipKind::Tag) at->second = tip.kind;
      any_left = true;
    }
  }
  if (!any_left && alone.empty()) return found;

  auto recorded = recorded_commits(worktree, base.commit);
  if (!recorded) return fail(recorded.error());
  held.insert(recorded->begin(), recorded->end());

  std::vector<char> flagged(repositories.size(), 0);
  for (size_t i : alone) {
    auto answer = asked_alone(worktree, repositories[i], *recorded);
    if (!answer) return fail(answer.error());
    flagged[i] = *answer;
  }

  // One git for the repositories named: of each, the tips left that reach
  // a commit neither `held` nor `also_held` reach.
  const auto ask = [&](const std::vector<size_t>& which,
                       const std::set<std::string>& also_held) -> Result<std::map<size_t, std::set<std::string>>> {
    std::vector<fs::path> objects;
    std::set<std::string> tips;
    std::set<std::string> shallow;
    // Only what these repositories may hold: every id git finds in none of
    // them it looks for again in each.
    std::set<std::string> all_held(recorded->begin(), recorded->end());
    all_held.insert(also_held.begin(), also_held.end());
    for (size_t i : which) {
      objects.push_back(repositories[i].git_dir / "objects");
      for (const auto& [id, kind] : left[i]) tips.insert(id);
      for (const Tip& tip : refs[i].tips)
        if (tip.kind == TipKind::Remote || (tip.head && repositories[i].checked_out)) all_held.insert(tip.id);
      shallow.insert(refs[i].shallow.begin(), refs[i].shallow.end());
    }
    for (const std::string& id : all_held) tips.erase(id);
    std::map<size_t, std::set<std::string>> credited;
    if (tips.empty()) return credited;
    auto sources = tips_reaching_unheld(worktree, objects, tips, all_held, shallow);
    if (!sources) return fail(sources.error());
    for (size_t i : which)
      for (const auto& [id, kind] : left[i])
        if (sources->contains(id)) credited[i].insert(id);
    return credited;
  };

  // A tip whose commit its repository does not hold leads to nothing to
  // lose (git, asked, would look for it in every repository's objects).
  std::vector<size_t> asked;
  for (size_t i = 0; i < repositories.size(); ++i) {
    if (!refs[i].readable || left[i].empty()) continue;
    const ObjectLookup objects(repositories[i].git_dir);
    std::erase_if(left[i], [&](const auto& tip) { return !objects.holds(tip.first); });
    if (!left[i].empty()) asked.push_back(i);
  }
  if (asked.size() > kMaxModulesWalked)
    return fail("workspace keeps in .git/modules " + std::to_string(asked.size()) +
                " submodule repositories with branches or tags that their remotes do not hold, more than the " +
                std::to_string(kMaxModulesWalked) +
                " host Git looks through together; delete those no submodule "
                "uses, then retry");
  auto credited = ask(asked, {});
  if (!credited) return fail(credited.error());

  // Where only tags reach them, the remote may hold them: asked once per
  // address, at the address the task's base names.
  std::vector<size_t> tags_only;
  for (const auto& [i, ids] : *credited) {
    const bool tags = std::ranges::all_of(ids, [&](const std::string& id) { return left[i].at(id) == TipKind::Tag; });
    if (tags)
      tags_only.push_back(i);
    else
      flagged[i] = 1;
  }
  if (!tags_only.empty()) {
    const BaseModules modules = base_modules(worktree, base.commit);
    const std::optional<std::string> origin = origin_of(base.source);
    std::set<std::string> advertised;
    std::vector<size_t> again;
    // A remote that could not be asked is asked once per look.
    std::map<std::string, std::string> unreachable;
    for (size_t i : tags_only) {
      auto address = module_address(repositories[i], modules, origin);
      if (!address) {
        flagged[i] = 1;
        continue;
      }
      auto failed = unreachable.find(*address);
      auto tips = failed != unreachable.end() ? Result<std::set<std::string>>(fail(failed->second))
                                              : advertised_tips(*address, (*credited)[i]);
      if (!tips) {
        unreachable.emplace(*address, tips.error());
        found.unasked.emplace_back(i, tips.error());
        continue;
      }
      const ObjectLookup objects(repositories[i].git_dir);
      for (const std::string& id : *tips)
        if (objects.holds(id)) advertised.insert(id);
      again.push_back(i);
    }
    auto still = ask(again, advertised);
    if (!still) return fail(still.error());
    for (const auto& [i, ids] : *still) flagged[i] = 1;
  }
  for (size_t i = 0; i < repositories.size(); ++i)
    if (flagged[i]) own.push_back(i);
  return found;
}

Result<std::optional<std::string>> unheld_gitlink_refusal(const fs::path& worktree,
                                                          std::span<const RecordedGitlink> gitlinks,
                                                          const std::string& base_commit, const fs::path& source) {
  using namespace module_commits_detail;
  const auto unheld = [](const RecordedGitlink& link) {
    return "the commit to push records " + shown_path(link.path) + " at " + link.commit +
           ", a submodule commit that neither the workspace nor the submodule's remote shows to be held elsewhere; "
           "push that commit to the submodule's remote, or put back what the task's base records at " +
           shown_path(link.path) + ", then retry";
  };
  const auto unasked = [](const RecordedGitlink& link, const std::string& why) {
    return "the commit to push records " + shown_path(link.path) + " at " + link.commit +
           ", and the submodule's remote could not be asked whether it holds that commit (" + why +
           "); retry once it can be reached, or put back what the task's base records at " + shown_path(link.path) +
           ", then retry";
  };
  // Read only where a gitlink needs them.
  std::optional<BaseModules> modules;
  const auto base_names = [&]() -> const BaseModules& {
    if (!modules) modules = base_modules(worktree, base_commit);
    return *modules;
  };

  struct Pending {
    const RecordedGitlink* link;
    std::optional<ModuleRepository> repository;
  };
  std::vector<Pending> pending;
  size_t counted = 0;
  std::set<std::string> held;
  std::set<std::string> shallow;
  for (const RecordedGitlink& link : gitlinks) {
    if (!is_object_id(link.commit)) return unheld(link);
    auto repository = repository_at(worktree, link.path, [&] {
      auto at = base_names().name_at.find(link.path);
      return at == base_names().name_at.end() ? link.path : at->second;
    });
    if (repository) {
      // The repository must hold the commit; one at a tip of its
      // remote-tracking branches needs nothing more.
      if (!ObjectLookup(repository->git_dir).holds(link.commit)) return unheld(link);
      const Refs refs = read_refs(repository->git_dir, counted);
      bool at_remote_tip = false;
      for (const Tip& tip : refs.tips) {
        if (tip.kind != TipKind::Remote) continue;
        held.insert(tip.id);
        if (!tip.peeled.empty()) held.insert(tip.peeled);
        at_remote_tip = at_remote_tip || tip.id == link.commit || tip.peeled == link.commit;
      }
      shallow.insert(refs.shallow.begin(), refs.shallow.end());
      if (at_remote_tip) continue;
    }
    pending.push_back({&link, std::move(repository)});
  }
  if (pending.empty()) return std::optional<std::string>();

  auto recorded = recorded_commits(worktree, base_commit);
  if (!recorded) return fail(recorded.error());
  held.insert(recorded->begin(), recorded->end());
  const std::optional<std::string> origin = origin_of(source);
  // A remote that could not be asked is asked once per look; one that
  // answered is asked again only for a commit it was not heard to hold
  // (two submodules of one address each look for their own commit).
  std::map<std::string, std::string> unreachable;
  const auto advertised = [&](const Pending& p) -> std::optional<Result<std::set<std::string>>> {
    auto at = base_names().name_at.find(p.link->path);
    if (at == base_names().name_at.end()) return std::nullopt;
    auto address = named_address(at->second, base_names(), origin);
    if (!address) return std::nullopt;
    if (auto failed = unreachable.find(*address); failed != unreachable.end())
      return Result<std::set<std::string>>(fail(failed->second));
    auto tips = advertised_tips(*address, {p.link->commit});
    if (!tips) unreachable.emplace(*address, tips.error());
    return tips;
  };

  // Where the workspace keeps the repository: the commit is there, and
  // what counts as held reaches it; one git over them all together.
  std::vector<fs::path> objects;
  std::set<std::string> tips;
  for (const Pending& p : pending) {
    if (!p.repository) continue;
    objects.push_back(p.repository->git_dir / "objects");
    tips.insert(p.link->commit);
  }
  std::set<std::string> reaching;
  ModulesScratch scratch;
  std::optional<fs::path> borrowing;
  if (!tips.empty()) {
    auto made = borrowing_repository(scratch, objects, shallow);
    if (!made) return fail(made.error());
    borrowing = *made;
    auto present = commits_held(worktree, scratch, *borrowing, tips);
    if (!present) return fail(present.error());
    for (const Pending& p : pending)
      if (p.repository && !present->contains(p.link->commit)) return unheld(*p.link);
    auto walked = walk_unheld(worktree, scratch, *borrowing, tips, held);
    if (!walked) return fail(walked.error());
    reaching = std::move(*walked);
  }

  // The rest is held only where the remote says so: what it advertises,
  // or (with the repository here) reaches from it.
  std::set<std::string> again;
  for (const Pending& p : pending) {
    if (p.repository && !reaching.contains(p.link->commit)) continue;
    auto tips_there = advertised(p);
    if (!tips_there) return unheld(*p.link);
    if (!*tips_there) return unasked(*p.link, tips_there->error());
    if ((*tips_there)->contains(p.link->commit)) continue;
    if (!p.repository) return unheld(*p.link);
    held.insert((*tips_there)->begin(), (*tips_there)->end());
    again.insert(p.link->commit);
  }
  if (again.empty()) return std::optional<std::string>();
  auto still = walk_unheld(worktree, scratch, *borrowing, again, held);
  if (!still) return fail(still.error());
  for (const Pending& p : pending)
    if (still->contains(p.link->commit)) return unheld(*p.link);
  return std::optional<std::string>();
}

}  // namespace local_harness
