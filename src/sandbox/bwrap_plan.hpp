#pragma once
// The bubblewrap command line that gives a confined program its file view:
// the whole system read-only, an empty /tmp of its own, the session's
// private sockets, the kernel's key list and the application's own data
// hidden, the profile's deny-read entries emptied, its write entries
// writable, its deny-write entries read-only.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sandbox/profile.hpp"

namespace sandbox {

inline constexpr const char* kBwrap = "/usr/bin/bwrap";

enum class PathKind { Missing, Directory, Other };

struct PlanInputs {
  unsigned uid = 0;
  // The application data folder; hidden except its managed repositories.
  std::optional<std::string> app_data;
  // The program as named and as its real path (absolute), and the launcher
  // itself: each one's folder stays in view, read-only, when it lies in /tmp
  // (the file alone when that folder is /tmp itself).
  std::vector<std::string> program;
  // What stands at a path (links followed); tests inject their own.
  std::function<PathKind(const std::string&)> kind_of;
};

// The folder above a rule path's "provider-homes" component, if any rule
// has one: the application data folder the profile was written for.
std::optional<std::string> app_data_from_profile(const Profile& profile);

// bwrap's arguments (without the program name and without the command to
// run) in mount order.
std::vector<std::string> bwrap_arguments(const Profile& profile, const PlanInputs& inputs);

// Whether `path` is `base` or lies beneath it, compared by components.
bool path_within(std::string_view path, std::string_view base);

PathKind kind_on_disk(const std::string& path);

}  // namespace sandbox
