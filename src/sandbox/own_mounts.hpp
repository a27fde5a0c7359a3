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

#include "core/os.hpp"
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

// The covers inside writable folders, watched for the whole run from the
// inner side. When the host replaces such a covered folder, the kernel
// detaches the cover in every namespace and the program would see the new
// folder whole. No cover made again afterwards could undo that: a program
// that opened the folder meanwhile (it can watch for the rename too) keeps
// it open, and the folder above is writable for it. So before the program
// runs, a folder found uncovered is covered again (in the namespace the
// program will run in, whose capabilities the inner side holds); once it
// runs, a folder made or renamed at a covered name ends the program.
class CoverWatch {
 public:
  // Watches the folder above each renewal's folder (a folder made or
  // renamed there); nothing to watch without renewals.
  static Result<CoverWatch> start(std::vector<CoverRenewal> renewals);

  // The descriptor to wait on (-1 when nothing is watched).
  int fd() const { return fd_.get(); }
  // Before the program runs: covers again each watched folder that stands
  // uncovered (as the host may have replaced it while the launch was
  // made); an error text for each that could not be.
  std::vector<std::string> renew_all();
  // Reads the events waiting and answers each watched folder that now
  // stands uncovered, or cannot be looked at (every one after the kernel
  // dropped events).
  std::vector<std::string> replaced_after_events();

 private:
  struct Watched {
    CoverRenewal renewal;
    int wd = -1;
    std::string above;  // the folder watched
    std::string name;   // the covered folder's name in it
  };

  core::UniqueFd fd_;
  std::vector<Watched> watched_;
};

}  // namespace sandbox
