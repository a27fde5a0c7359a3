#pragma once
// The mounts the launcher makes itself, inside the namespaces bubblewrap
// made and after bubblewrap's own mounts (see sandbox/bwrap_plan.hpp): each
// one a single system call, whatever the number of mounts already made.
//
// They are made in a user and mount namespace of the launcher's own, with
// the same user and group, and the launcher then enters a second pair: the
// mounts become locked there, so nothing run afterwards can take a cover
// away or make it writable, whatever its capabilities.
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "sandbox/bwrap_plan.hpp"

namespace sandbox {

// Makes the steps in order; nothing when there are none. A cover's entries
// are taken from the folder beneath the cover, each opened without
// following a link, so a folder or entry the host replaced since the plan
// was made is never followed elsewhere: an entry gone or of another kind
// is left out.
//
// Some systems let bubblewrap mount but refuse the namespaces made inside
// it, or every right in them (a security module's profile for the
// programs bubblewrap runs, a system call filter). Where the namespaces or
// the first mount are refused so (EPERM, EACCES), nothing has been mounted
// and the answer is why, for the launcher to have bubblewrap make the
// mounts instead; nothing when they were made. Any other failure is an
// error.
Result<std::optional<std::string>> make_own_mounts(const std::vector<MountStep>& steps);

}  // namespace sandbox
