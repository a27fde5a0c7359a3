#include "core/folder_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <utility>

#include "core/files.hpp"
#include "core/os.hpp"
#include "core/text.hpp"

namespace files {

using core::last_os_error;
using core::os_error;
using core::UniqueFd;

namespace {

// A folder the walk has yet to list: the open folder whose listing found it
// (shared with its siblings still to come), its name there, its path
// relative to the top and depth below it, its identity as listed, and
// whether it lies in a tree below a boundary (walk_below).
struct FolderToList {
  std::shared_ptr<const UniqueFd> parent;
  std::string name;
  fs::path rel;
  size_t depth = 0;
  dev_t dev = 0;
  ino_t ino = 0;
  bool nested = false;
};

// What a folder's listing (or lstat, where the listing gives no type) says
// of an entry: DT_DIR, DT_LNK, DT_REG, or DT_FIFO for anything else (a
// FIFO, socket or device); a folder's identity besides.
struct WalkedEntry {
  unsigned char type = DT_REG;
  dev_t dev = 0;
  ino_t ino = 0;
};

// One folder's entries, their names apart to be shown together.
struct WalkListing {
  std::vector<std::string> names;
  std::vector<WalkedEntry> entries;
};

// `rel` inside `top` as shown in an error.
std::string walked_path(const fs::path& top, const fs::path& rel) {
  return text::lossy_path(rel.empty() ? top : top / rel);
}

// Lists the open folder `rel` of `top` through a descriptor of its own, so
// that `fd` stays free to open what it holds. Errors: "{path}: {os error}".
Result<WalkListing> list_walked_folder(int fd, const fs::path& top, const fs::path& rel) {
  auto failed = [&](std::string_view name) {
    return fail(walked_path(top, name.empty() ? rel : rel / name) + ": " + last_os_error());
  };
  UniqueFd own(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!own) return failed({});
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(own.get()), ::closedir);
  if (!dir) return failed({});
  (void)own.release();
  WalkListing out;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (!entry) {
      if (errno != 0) return failed({});
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    WalkedEntry walked;
    // A folder's identity is needed to enter it; an unknown type is asked.
    if (entry->d_type == DT_DIR || entry->d_type == DT_UNKNOWN) {
      struct stat st{};
      if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // removed since it was listed
        return failed(name);
      }
      walked.type = S_ISDIR(st.st_mode)   ? DT_DIR
                    : S_ISLNK(st.st_mode) ? DT_LNK
                    : S_ISREG(st.st_mode) ? DT_REG
                                          : DT_FIFO;
      walked.dev = st.st_dev;
      walked.ino = st.st_ino;
    } else if (entry->d_type == DT_LNK) {
      walked.type = DT_LNK;
    } else if (entry->d_type != DT_REG) {
      walked.type = DT_FIFO;
    }
    out.names.emplace_back(name);
    out.entries.push_back(walked);
  }
  return out;
}

// Whether a walk goes on after what its walker was told.
enum class Go { On, Stop };

// A folder of a listing to walk into, by its place in the listing.
struct Below {
  size_t entry;
  bool nested = false;
};

// The one driver of the walks, depth first from `top`. A walker says what
// each event means and which folders of a listing to enter:
// - listed(folder, fd, listing, below): a folder (open as `fd`) was listed;
//   the walker appends the folders to enter to `below`;
// - unlisted(folder, error): a folder below the top that was opened could
//   not be listed;
// - unopened(folder, errno): a folder to enter could not be opened, or not
//   looked at once open (a folder gone since it was listed is passed over
//   unasked); ELOOP and ENOTDIR say it has become a link or a file;
// - replaced(folder): the folder opened under that name is not the one
//   listed (swapped meanwhile).
// Each answers whether the walk goes on. The top must open as a folder and
// list: "{path}: {os error}" otherwise.
template <class Walker>
Status walk_folders(const fs::path& top, Walker& walker) {
  UniqueFd first(::open(top.c_str(), kFolderNoFollowFlags));
  if (!first) return fail(walked_path(top, {}) + ": " + last_os_error());
  // The parent stays open while siblings are still to come, so those held
  // are at most one per level of the folder being listed.
  std::vector<FolderToList> pending;
  std::vector<Below> below;
  auto current = std::make_shared<const UniqueFd>(std::move(first));
  FolderToList at;
  for (;;) {
    auto listing = list_walked_folder(current->get(), top, at.rel);
    Result<Go> go = Go::On;
    if (!listing) {
      if (at.rel.empty()) return fail(listing.error());
      go = walker.unlisted(at, listing.error());
    } else {
      below.clear();
      go = walker.listed(at, current->get(), *listing, below);
      for (const Below& b : below) {
        const WalkedEntry& entry = listing->entries[b.entry];
        const std::string& name = listing->names[b.entry];
        pending.push_back({current, name, at.rel / name, at.depth + 1, entry.dev, entry.ino, b.nested});
      }
    }
    if (!go) return fail(go.error());
    if (*go == Go::Stop) return {};
    // The folder listed is held from here on only by what it holds still
    // to be walked.
    current.reset();
    UniqueFd fd;
    while (!fd) {
      if (pending.empty()) return {};
      at = std::move(pending.back());
      pending.pop_back();
      fd = UniqueFd(::openat(at.parent->get(), at.name.c_str(), kFolderNoFollowFlags));
      at.parent.reset();
      Result<Go> went = Go::On;
      if (!fd) {
        if (errno == ENOENT) continue;  // removed since it was listed
        went = walker.unopened(at, errno);
      } else if (struct stat st{}; ::fstat(fd.get(), &st) != 0) {
        went = walker.unopened(at, errno);
        fd.reset();
      } else if (st.st_dev != at.dev || st.st_ino != at.ino) {
        went = walker.replaced(at);
        fd.reset();
      }
      if (!went) return fail(went.error());
      if (*went == Go::Stop) return {};
    }
    current = std::make_shared<const UniqueFd>(std::move(fd));
  }
}

// first_link_below's walker.
struct LinkFinder {
  const fs::path& top;
  const PassedOver& passed_over;
  Specials specials;
  std::optional<BelowFound> found;

  Go stop(BelowFound::Kind kind, fs::path path) {
    found = BelowFound{kind, std::move(path)};
    return Go::Stop;
  }
  Result<Go> listed(const FolderToList& at, int, const WalkListing& listing, std::vector<Below>& below) {
    for (size_t i = 0; i < listing.names.size(); ++i) {
      const std::string& name = listing.names[i];
      const WalkedEntry& entry = listing.entries[i];
      if (passed_over && passed_over(at.rel, name, listing.names)) continue;
      if (entry.type == DT_LNK) return stop(BelowFound::Kind::Link, at.rel / name);
      if (entry.type == DT_FIFO && specials == Specials::Report) return stop(BelowFound::Kind::Special, at.rel / name);
      if (entry.type != DT_DIR) continue;
      if (at.depth >= kMaxLinkWalkDepth) return stop(BelowFound::Kind::TooDeep, at.rel / name);
      below.push_back({i});
    }
    return Go::On;
  }
  Result<Go> unlisted(const FolderToList&, const std::string& error) { return fail(error); }
  Result<Go> unopened(const FolderToList& at, int err) {
    if (err == ELOOP || err == ENOTDIR) return stop(BelowFound::Kind::Link, at.rel);
    return fail(walked_path(top, at.rel) + ": " + os_error(err));
  }
  // A folder swapped in under the name listed may lead anywhere, as a link
  // would.
  Result<Go> replaced(const FolderToList& at) { return stop(BelowFound::Kind::Link, at.rel); }
};

// walk_below's walker.
struct ReachWalker {
  size_t max_path;
  std::string_view boundary;
  std::span<const std::string_view> watched;
  const FolderFilter& passed_over;
  const WatchedFile& watched_file;
  const ListedFolder& listed_folder;
  BelowWalk found;

  // A watched regular file, handed to watched_file open.
  Result<Go> watched_regular(const FolderToList& at, int fd, const std::string& name) {
    UniqueFd file(::openat(fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file) {
      // Gone, or become a link, since it was listed: nothing to read.
      if (errno == ENOENT || errno == ELOOP) return Go::On;
      return fail(text::lossy_path(at.rel / name) + ": " + last_os_error());
    }
    struct stat st{};
    if (::fstat(file.get(), &st) != 0) return fail(text::lossy_path(at.rel / name) + ": " + last_os_error());
    if (S_ISDIR(st.st_mode)) return Go::On;
    if (!S_ISREG(st.st_mode)) {
      found.special = at.rel / name;
      return Go::Stop;
    }
    TRY_STATUS(watched_file(at.rel / name, file.get()));
    return Go::On;
  }

  Result<Go> listed(const FolderToList& at, int fd, const WalkListing& listing, std::vector<Below>& below) {
    using Kind = OutOfReach::Kind;
    const bool starts_tree = !at.rel.empty() && std::ranges::find(listing.names, boundary) != listing.names.end();
    if (starts_tree) found.bounded.push_back(at.rel);
    const bool inside = at.nested || starts_tree;
    if (inside && watched.empty()) return Go::On;
    // The watched names first: the filter may ask a program that opens them.
    for (size_t i = 0; i < listing.names.size(); ++i) {
      const std::string& name = listing.names[i];
      if (name == boundary || std::ranges::find(watched, name) == watched.end()) continue;
      if (listing.entries[i].type == DT_REG && watched_file) {
        auto went = watched_regular(at, fd, name);
        if (!went || *went == Go::Stop) return went;
        continue;
      }
      if (listing.entries[i].type != DT_FIFO) continue;
      found.special = at.rel / name;
      return Go::Stop;
    }
    if (listed_folder) {
      std::vector<char> is_folder(listing.entries.size());
      for (size_t i = 0; i < is_folder.size(); ++i) is_folder[i] = listing.entries[i].type == DT_DIR;
      TRY_STATUS(listed_folder(at.rel, listing.names, is_folder));
    }
    for (size_t i = 0; i < listing.names.size(); ++i) {
      const std::string& name = listing.names[i];
      if (name == boundary) continue;
      const bool is_folder = listing.entries[i].type == DT_DIR;
      fs::path rel = at.rel / name;
      if (!inside && rel.native().size() + (is_folder ? 1 : 0) > max_path) {
        found.out_of_reach.push_back({Kind::TooLong, std::move(rel)});
        continue;
      }
      if (!is_folder) continue;
      if (!inside && passed_over) {
        auto passed = passed_over(rel);
        if (!passed) return fail(passed.error());
        if (*passed) continue;
      }
      if (at.depth >= kMaxLinkWalkDepth)
        found.out_of_reach.push_back({Kind::TooDeep, std::move(rel)});
      else
        below.push_back({i, inside});
    }
    return Go::On;
  }
  // What cannot be looked at outside the other trees is out of reach; inside
  // them only the depth counts.
  Go unreadable(const FolderToList& at) {
    if (!at.nested) found.out_of_reach.push_back({OutOfReach::Kind::Unreadable, at.rel});
    return Go::On;
  }
  Result<Go> unlisted(const FolderToList& at, const std::string&) { return unreadable(at); }
  // A folder that has become a link or a file holds nothing a program
  // walking names would enter.
  Result<Go> unopened(const FolderToList& at, int err) {
    if (err == ELOOP || err == ENOTDIR) return Go::On;
    return unreadable(at);
  }
  // Another folder under the name listed: what it holds was not looked at.
  Result<Go> replaced(const FolderToList& at) { return unreadable(at); }
};

// What opens a file to other users: the special bits, and writing for the
// group or for others.
constexpr mode_t kOpenToOthers = S_ISUID | S_ISGID | S_ISVTX | S_IWGRP | S_IWOTH;

// Whether a folder's default access list, as the kernel stores it (a
// version word, then entries of a tag, permissions and an id), gives
// writing to anyone but the owner of what is made in the folder: the
// group-class entries through the mask, others directly. Clearing the
// folder's own bits does not reach it, and every file made there later,
// by whoever makes it, takes it as its own.
bool default_acl_opens_to_others(std::string_view acl) {
  constexpr uint16_t kUser = 0x02, kGroupObj = 0x04, kGroup = 0x08, kMask = 0x10, kOther = 0x20;
  constexpr uint16_t kWrite = 0x02;
  constexpr size_t kHeader = 4, kEntry = 8;
  uint16_t mask = 0x07;
  // Stored little-endian whatever the machine.
  const auto word = [&](size_t at) {
    return static_cast<uint16_t>(static_cast<unsigned char>(acl[at]) | static_cast<unsigned char>(acl[at + 1]) << 8);
  };
  std::vector<std::array<uint16_t, 2>> entries;  // tag, permissions
  for (size_t at = kHeader; at + kEntry <= acl.size(); at += kEntry) {
    entries.push_back({word(at), word(at + 2)});
    if (entries.back()[0] == kMask) mask = entries.back()[1];
  }
  return std::ranges::any_of(entries, [&](const auto& e) {
    if (e[0] == kOther) return (e[1] & kWrite) != 0;
    return (e[0] == kUser || e[0] == kGroupObj || e[0] == kGroup) && (e[1] & mask & kWrite) != 0;
  });
}

// What keep_to_owner leaves of a folder's own bits: enough for its owner to
// list and enter it, which the walk does next; or, past the depth the walk
// goes, nothing for anyone else at all, so that no other user reaches what
// lies below it.
enum class FolderReach { Enter, Close };

// Clears those bits on the file or folder `fd` (open as a path only, or as
// a folder) unless it is something else, sets a folder's as `reach` asks,
// and drops a folder's default access list that would give others writing;
// the first error met is kept.
void keep_to_owner_at(int fd, const fs::path& shown, std::string& first_error, FolderReach reach = FolderReach::Enter) {
  struct stat st{};
  int error = 0;
  // Through the descriptor, never again by name: the file it names may
  // have been swapped for a link since.
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  if (::fstat(fd, &st) != 0) {
    error = errno;
  } else if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) {
    mode_t wanted = st.st_mode & 07777 & ~kOpenToOthers;
    if (S_ISDIR(st.st_mode)) wanted = reach == FolderReach::Enter ? wanted | S_IRUSR | S_IXUSR : wanted & S_IRWXU;
    if (wanted != (st.st_mode & 07777) && ::chmod(self.c_str(), wanted) != 0) error = errno;
  }
  if (error == 0 && S_ISDIR(st.st_mode)) {
    constexpr const char* kDefaultAcl = "system.posix_acl_default";
    std::string acl(4096, '\0');
    const ssize_t got = ::getxattr(self.c_str(), kDefaultAcl, acl.data(), acl.size());
    // A list too long to read here is dropped as one that opens the folder.
    if ((got >= 0 && default_acl_opens_to_others(std::string_view(acl).substr(0, static_cast<size_t>(got)))) ||
        (got < 0 && errno == ERANGE)) {
      if (::removexattr(self.c_str(), kDefaultAcl) != 0) error = errno;
    }
  }
  if (error != 0 && first_error.empty()) first_error = text::lossy_path(shown) + ": " + os_error(error);
}

// keep_to_owner's walker: every folder and regular file it lists.
struct OwnerKeeper {
  const fs::path& top;
  std::string first_error;

  // Each folder is kept from its parent's listing, before the walk opens
  // it: one its owner cannot list (made so by whoever wrote there) is made
  // listable first, and one past the depth the walk goes is closed instead.
  Result<Go> listed(const FolderToList& at, int fd, const WalkListing& listing, std::vector<Below>& below) {
    keep_to_owner_at(fd, top / at.rel, first_error);
    for (size_t i = 0; i < listing.names.size(); ++i) {
      const WalkedEntry& entry = listing.entries[i];
      if (entry.type != DT_REG && entry.type != DT_DIR) continue;
      UniqueFd held(::openat(fd, listing.names[i].c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      if (!held) continue;  // gone since the listing
      const bool enter = at.depth < kMaxLinkWalkDepth;
      keep_to_owner_at(held.get(), top / at.rel / listing.names[i], first_error,
                       enter ? FolderReach::Enter : FolderReach::Close);
      if (entry.type == DT_DIR && enter) below.push_back({i});
    }
    return Go::On;
  }
  Result<Go> unlisted(const FolderToList& at, const std::string& error) {
    if (first_error.empty()) first_error = walked_path(top, at.rel) + ": " + error;
    return Go::On;
  }
  // Gone, or no longer a folder, holds nothing of it to keep; any other
  // failure leaves what it holds as it was, which is said.
  Result<Go> unopened(const FolderToList& at, int err) {
    if (err != ELOOP && err != ENOTDIR && first_error.empty())
      first_error = walked_path(top, at.rel) + ": " + os_error(err);
    return Go::On;
  }
  Result<Go> replaced(const FolderToList&) { return Go::On; }
};

}  // namespace

Result<std::optional<BelowFound>> first_link_below(const fs::path& folder, const PassedOver& passed_over,
                                                   Specials specials) {
  LinkFinder finder{folder, passed_over, specials, std::nullopt};
  TRY_STATUS(walk_folders(folder, finder));
  return std::move(finder.found);
}

Result<BelowWalk> walk_below(const fs::path& folder, size_t max_path, std::string_view boundary,
                             std::span<const std::string_view> watched, const FolderFilter& passed_over,
                             const WatchedFile& watched_file, const ListedFolder& listed) {
  ReachWalker walker{max_path, boundary, watched, passed_over, watched_file, listed, {}};
  TRY_STATUS(walk_folders(folder, walker));
  return std::move(walker.found);
}

namespace {

enum class KeepReach { Entry, Below };

Status keep_to_owner_reaching(const fs::path& path, KeepReach reach) {
  UniqueFd at(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!at) return errno == ENOENT ? Status{} : fail(text::lossy_path(path) + ": " + last_os_error());
  struct stat st{};
  if (::fstat(at.get(), &st) != 0) return fail(text::lossy_path(path) + ": " + last_os_error());
  std::string first_error;
  if (S_ISDIR(st.st_mode) && reach == KeepReach::Below) {
    // Listable by its owner before the walk lists it.
    keep_to_owner_at(at.get(), path, first_error);
    OwnerKeeper keeper{path, std::move(first_error)};
    TRY_STATUS(walk_folders(path, keeper));
    first_error = std::move(keeper.first_error);
  } else {
    keep_to_owner_at(at.get(), path, first_error);
  }
  if (!first_error.empty()) return fail(first_error);
  return {};
}

}  // namespace

Status keep_to_owner(const fs::path& path) { return keep_to_owner_reaching(path, KeepReach::Below); }

Status keep_entry_to_owner(const fs::path& path) { return keep_to_owner_reaching(path, KeepReach::Entry); }

}  // namespace files
