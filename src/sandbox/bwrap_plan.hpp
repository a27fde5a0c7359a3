#pragma once
// The file view of a confined program: the whole system read-only, an empty
// /tmp of its own, the session's private sockets, the kernel's key list and
// the application's own data hidden, the profile's deny-read entries out of
// view for the whole run (whether or not they exist yet), its write entries
// writable (a literal one in a folder it may not otherwise write made,
// opened and removed by the launcher for it), its deny-write entries
// read-only.
//
// bubblewrap makes the namespaces and the mounts whose number the profile
// bounds. The covers that keep denied paths out of view (an empty folder
// over the folder above them, its other entries shown again) take one
// mount for each entry of the folders they cover, so the launcher makes
// them itself afterwards, inside the namespaces (sandbox/own_mounts.hpp):
// bubblewrap reads the whole mount table again after each mount it makes.
// Nothing else the launch mounts grows with what a folder holds, least of
// all with what the program may make in a folder it writes.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "sandbox/profile.hpp"

namespace sandbox {

inline constexpr const char* kBwrap = "/usr/bin/bwrap";

enum class PathKind { Missing, Directory, Other };

// One entry of a folder as it stands (a link not followed).
struct FolderEntry {
  enum class Type { Directory, Link, Other };
  std::string name;
  Type type = Type::Other;
  std::string link_target;  // where a link points
  friend bool operator==(const FolderEntry&, const FolderEntry&) = default;
};

struct PlanInputs {
  unsigned uid = 0;
  // The application data folder; hidden except its managed repositories.
  std::optional<std::string> app_data;
  // The program as named and as its real path (absolute), and the launcher
  // itself: each one's folder stays in view, read-only, when it lies in /tmp
  // (the file alone when that folder is /tmp itself).
  std::vector<std::string> program;
  // The user's home, when it is known: never a system folder.
  std::optional<std::string> home;
  // What stands at a path (links followed), and a folder's entries by name
  // (none when it cannot be read); tests inject their own.
  std::function<PathKind(const std::string&)> kind_of;
  std::function<std::optional<std::vector<FolderEntry>>(const std::string&)> entries_of;
  // Whether a link stands at a path (not followed); none where unset.
  std::function<bool(const std::string&)> is_link;
};

// The folder above a rule path's "provider-homes" component, if any rule
// has one: the application data folder the profile was written for.
std::optional<std::string> app_data_from_profile(const Profile& profile);
// The user's home for a profile written without one beside it: the folder
// of the first deny-read entry when that is its ".ssh", as the credential
// list begins.
std::optional<std::string> home_from_profile(const Profile& profile);

// One mount the launcher makes itself, after bubblewrap's. Covers nest:
// entries are named within the folder entered last.
struct MountStep {
  enum class Kind : char {
    Cover = 'C',          // path: an empty folder over it, entered
    CoverReadOnly = 'c',  // the same; what it shows again is made read-only
    Folder = 'D',         // name: the folder beneath shown again, with what is mounted in it
    File = 'F',           // name: anything else beneath shown again
    Link = 'L',           // name, target: a link made anew
    Enter = 'E',          // name: an empty folder made and entered
    Leave = 'U',          // back to the folder above
    Seal = 'S',           // the cover made read-only
  };
  Kind kind = Kind::Cover;
  std::string name;  // the path for Cover and CoverReadOnly
  std::string target;
  friend bool operator==(const MountStep&, const MountStep&) = default;
};

// What planning a cover needs besides the folder's entries.
struct CoverRules {
  std::vector<Rule> deny_read;  // entries these hold are not shown again
  // Denied paths kept out of view: a folder holding one is entered, not shown.
  std::vector<std::string> kept_out;
  // Places shown as they stand in bubblewrap's view (with what is mounted
  // in them), in a denied folder too.
  std::vector<std::string> as_they_stand;
  friend bool operator==(const CoverRules&, const CoverRules&) = default;
};

// The steps of a cover over `folder` (`how`: Cover or CoverReadOnly): an
// empty folder, the entries `entries_of` gives shown again but the denied
// ones, then sealed. None when the folder cannot be read.
std::vector<MountStep> plan_cover(
    const std::string& folder, MountStep::Kind how, const CoverRules& rules,
    const std::function<std::optional<std::vector<FolderEntry>>(const std::string&)>& entries_of);

// A cover inside a folder of literal write entries, where the host's tool
// keeps replacing what it holds (a folder, link or file renamed over it, or
// the old one renamed away and a new one made); the kernel then detaches the
// cover from the place in every namespace. Before the program runs, the
// launcher's inner side covers a folder standing uncovered at that name
// again, planned afresh from its entries with these rules (those that bear
// on what lies in it); once it runs, the outer side ends the run when
// anything but the cover stands there (see sandbox/own_mounts.hpp).
struct CoverRenewal {
  std::string folder;
  MountStep::Kind how = MountStep::Kind::CoverReadOnly;
  CoverRules rules;
  friend bool operator==(const CoverRenewal&, const CoverRenewal&) = default;
};

struct LaunchPlan {
  // bubblewrap's arguments (without the program name and the command to
  // run), in mount order.
  std::vector<std::string> bwrap;
  // The launcher's own mounts, in order.
  std::vector<MountStep> mounts;
  // Where bubblewrap makes them when it makes every mount: the steps
  // [first_step, end_step) before its argument at `before`, in order.
  struct Placement {
    size_t before = 0;
    size_t first_step = 0;
    size_t end_step = 0;
  };
  std::vector<Placement> placements;
  // Folders holding literal write entries: read-only in the program's view
  // as all they hold, while the launcher makes, opens and removes those
  // entries there for the program (sandbox/file_places.hpp). Never a denied
  // folder.
  std::vector<std::string> file_folders;
  // The covers in them, renewed before the program runs and watched while
  // it runs.
  std::vector<CoverRenewal> renewals;
  // The folders the program writes in the user's home beside the host's
  // own tool (a sealed tool's state): no link may be made below them.
  std::vector<std::string> link_free;
};

LaunchPlan plan_launch(const Profile& profile, const PlanInputs& inputs);

// The names of the literal write entries directly in `folder`.
std::vector<std::string> file_place_names(const Profile& profile, const std::string& folder);

// bubblewrap's arguments when it makes every mount itself, for a system
// where the launcher gets no right to mount: its own mounts translated into
// bubblewrap's options, each cover placed before the mounts whose places it
// shows again (bubblewrap takes its sources from the host's view), so that
// the program sees what the launcher's mounts would show. A cover is an
// empty folder, its entries bound read-only again (the write binds that
// follow make writable what is), its links made anew, and it is made
// read-only last; the inner side renews no cover then (it has no right to
// mount), and the outer side watches them as ever.
std::vector<std::string> bwrap_options_making_every_mount(const LaunchPlan& plan);

// A step as text, for reading plans: "cover /h", "file .bashrc",
// "link .profile -> dotfiles/profile", "seal".
std::string describe(const MountStep& step);

// The inner side's part of a plan: its mounts and the covers it watches, as
// bytes for a descriptor, and back (refusing anything but a well-formed one).
struct OwnMounts {
  std::vector<MountStep> steps;
  std::vector<CoverRenewal> renewals;
};
std::string encode_own_mounts(const OwnMounts& own);
Result<OwnMounts> decode_own_mounts(std::string_view bytes);

// Whether `path` is `base` or lies beneath it, compared by components.
bool path_within(std::string_view path, std::string_view base);

PathKind kind_on_disk(const std::string& path);
bool link_on_disk(const std::string& path);
std::optional<std::vector<FolderEntry>> entries_on_disk(const std::string& folder);

}  // namespace sandbox
