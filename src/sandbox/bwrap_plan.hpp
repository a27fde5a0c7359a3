#pragma once
// The bubblewrap command line that gives a confined program its file view:
// the whole system read-only, an empty /tmp of its own, the session's
// private sockets, the kernel's key list and the application's own data
// hidden, the profile's deny-read entries out of view for the whole run
// (whether or not they exist yet), its write entries writable, its
// deny-write entries read-only.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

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
  // The user's home, when the profile names it: a cover may replace it even
  // where it lies directly under the root.
  std::optional<std::string> home;
  // What stands at a path (links followed), and a folder's entries by name
  // (none when it cannot be read); tests inject their own.
  std::function<PathKind(const std::string&)> kind_of;
  std::function<std::optional<std::vector<FolderEntry>>(const std::string&)> entries_of;
};

// The folder above a rule path's "provider-homes" component, if any rule
// has one: the application data folder the profile was written for.
std::optional<std::string> app_data_from_profile(const Profile& profile);
// The user's home: the folder of the first deny-read entry when that is
// its ".ssh", as the credential list begins.
std::optional<std::string> home_from_profile(const Profile& profile);

// bwrap's arguments (without the program name and without the command to
// run) in mount order.
std::vector<std::string> bwrap_arguments(const Profile& profile, const PlanInputs& inputs);

// Whether `path` is `base` or lies beneath it, compared by components.
bool path_within(std::string_view path, std::string_view base);

PathKind kind_on_disk(const std::string& path);
std::optional<std::vector<FolderEntry>> entries_on_disk(const std::string& folder);

}  // namespace sandbox
