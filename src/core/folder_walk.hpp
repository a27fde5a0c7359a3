#pragma once
// Walks of a folder tree that an agent may change while they run: names
// only, no link ever followed, each folder opened by its name inside its
// parent's open descriptor (never by a longer path, so no depth makes a path
// too long for the walk itself) and taken only when it is the very folder
// its parent listed. Depth first, holding open only the folders with entries
// still to walk, one a level at most, and so no deeper than
// kMaxLinkWalkDepth levels.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace files {

namespace fs = std::filesystem;

// How deep the walks go: folders this many levels below the top are listed,
// one further down is reported instead of entered.
inline constexpr size_t kMaxLinkWalkDepth = 128;

// What first_link_below found, at a path relative to the folder walked: a
// symbolic link, a folder nested deeper than kMaxLinkWalkDepth (the first
// one found past it), or, when asked for, an entry that is neither a
// regular file nor a folder (a FIFO, socket or device: opening one may
// wait).
struct BelowFound {
  enum class Kind { Link, TooDeep, Special };
  Kind kind;
  fs::path path;
  bool operator==(const BelowFound&) const = default;
};

// Whether first_link_below passes over an entry (neither looks at it nor
// below it): `folder` is the folder holding it, relative to the top (empty
// for the top itself), `name` the entry's name and `names` every name the
// folder holds.
using PassedOver =
    std::function<bool(const fs::path& folder, std::string_view name, std::span<const std::string> names)>;

// The first symbolic link anywhere inside a folder; nothing when there is
// none. The walk reads the listing's file types (lstat where the file
// system gives none) and never follows a link: the folder itself is opened
// without following a link at its last component, and a folder below that
// is swapped for a link, or for another folder, by the time it is opened is
// reported as that link. A folder further down than kMaxLinkWalkDepth is
// reported as too deep. With Specials::Report, an entry that is neither a
// regular file, a folder nor a link is reported too (Kind::Special).
// Errors: "{path}: {os error}".
enum class Specials { PassOver, Report };
Result<std::optional<BelowFound>> first_link_below(const fs::path& folder, const PassedOver& passed_over = {},
                                                   Specials specials = Specials::PassOver);

// A place walk_below found out of reach, at a path relative to the folder
// walked: an entry whose path is too long, a folder that could not be opened
// or listed (or was no longer the folder listed when it was opened), or a
// folder nested deeper than kMaxLinkWalkDepth. Hidden and Unlisted are never
// walk_below's own findings but its caller's: Hidden an entry named like the
// boundary that the program reading the tree passes over although it starts
// no tree there; Unlisted a folder that the program takes for the top of
// another tree, and so lists nothing in, although none starts there;
// OwnCommits the top of another tree that holds history of its own that the
// program's record of that tree does not reach; Unasked one whose history
// could not be judged, since the place that holds the rest of it could not
// be asked (`why` says what failed).
struct OutOfReach {
  enum class Kind { TooLong, Unreadable, TooDeep, Hidden, Unlisted, OwnCommits, Unasked };
  Kind kind;
  fs::path path;
  std::string why = {};
  bool operator==(const OutOfReach&) const = default;
};

// What walk_below found, at paths relative to the folder walked.
struct BelowWalk {
  // Every place that a program reaching the folder's files by paths
  // relative to it (as git does in its work tree) cannot look into: an entry
  // whose relative path is longer than `max_path` bytes, or a folder whose
  // path is with a "/" after it; a folder that cannot be opened or listed; a
  // folder past kMaxLinkWalkDepth (inside the trees below boundaries too).
  // Only the first on each branch: nothing below it is looked at.
  std::vector<OutOfReach> out_of_reach;
  // The first entry named one of the watched names that is neither a
  // regular file, a folder nor a link (a FIFO, socket or device): the walk
  // ends there.
  std::optional<fs::path> special;
  // The folders below the top that hold an entry named `boundary`.
  std::vector<fs::path> bounded;
};

// Whether walk_below passes over a folder (at its path relative to the top),
// neither listing it nor anything below it. An error ends the walk with it.
using FolderFilter = std::function<Result<bool>(const fs::path& folder)>;

// What walk_below makes of a watched entry that is a regular file: given its
// path relative to the top and a descriptor open on it for reading. An
// error ends the walk with it.
using WatchedFile = std::function<Status(const fs::path& file, int fd)>;

// What walk_below tells of each folder it lists, once the folder's watched
// files have gone to `watched_file` and before `passed_over` is asked of
// anything in it: the folder's path relative to the top, and its entries'
// names, each with whether it is a folder (a link is not). An error ends
// the walk with it.
using ListedFolder =
    std::function<Status(const fs::path& folder, std::span<const std::string> names, std::span<const char> is_folder)>;

// Walks a folder for the places out of reach, the first entry named one of
// `watched` that is neither a regular file, a folder nor a link (from the
// listing's types: nothing is opened but folders), and the folders that
// start another tree. A folder that is gone by the time it is opened, or has
// become a link or a file, is passed over. An entry named `boundary` is
// passed over, and a folder below the top that holds one is not walked into,
// unless watched names are given: then those trees are walked too, for the
// watched names and further trees only (no place is out of reach there but a
// folder past the depth). `passed_over` is asked of each folder outside
// those trees that the walk would enter or report (one whose path is too
// long aside), and only once the watched names of the folders above it and
// beside it have been looked at. `watched_file` is given each watched entry
// that is a regular file, opened inside its folder's descriptor without
// following a link and without blocking, as the walk reaches its folder (so
// before `passed_over` is asked of anything there or below); one that is no
// longer a regular file once open counts as `special`. `listed` is told of
// every folder listed, those of the other trees too. Errors: "{path}: {os
// error}" for the folder itself, and those of `passed_over`, `watched_file`
// and `listed`.
Result<BelowWalk> walk_below(const fs::path& folder, size_t max_path, std::string_view boundary,
                             std::span<const std::string_view> watched, const FolderFilter& passed_over = {},
                             const WatchedFile& watched_file = {}, const ListedFolder& listed = {});

// Clears, on the file or folder at `path` and on everything below such a
// folder, the bits that open a file to other users: setuid, setgid and
// sticky, and writing for the group or for others (which also takes
// writing from whom a file's access list names, through its group bits);
// and a folder's default access list where it would give writing to anyone
// but the owner of the files made there later. A folder its owner could
// not list is made listable by its owner to be walked; one deeper than
// kMaxLinkWalkDepth below `path` is not walked but closed to everyone but
// its owner, so that nothing below it can be reached by other users.
// Only regular files and folders are changed; links are neither followed
// nor changed, and nothing is opened but folders. Nothing at `path` is no
// error. Errors: "{path}: {os error}", the first met; the rest is cleared
// all the same.
Status keep_to_owner(const fs::path& path);

// The same on the file or folder at `path` alone, not on what a folder
// holds: for an entry whose own mode or access list changed.
Status keep_entry_to_owner(const fs::path& path);

}  // namespace files
