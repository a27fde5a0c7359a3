#pragma once
// The mounts the launcher makes itself, inside the namespaces bubblewrap
// made and after bubblewrap's own mounts (see sandbox/bwrap_plan.hpp): each
// one a single system call, whatever the number of mounts already made.
//
// They are made in a user and mount namespace of the launcher's own, with
// the same user and group, and the launcher then enters a second pair: the
// mounts become locked there, so nothing run afterwards can take a cover
// away or make it writable, whatever its capabilities.
#include <sys/stat.h>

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

// The covers inside the folders of literal write entries, where the host's
// own tool keeps replacing what they cover. When the host replaces such a
// covered folder (by a folder, a link or a file renamed over it, exchanged
// with it, or made once it was renamed away), the kernel detaches the cover
// in every namespace and the program would see what now stands there
// whole. No cover made again afterwards could undo that: a program that
// opened it meanwhile (it can watch for the rename too) keeps it open.
//
// So before the program runs, the inner side, in the namespace the program
// will run in (whose capabilities it holds), covers again a folder that
// stands uncovered (as the host may have replaced it while the launch was
// made): renew_covers. An error text for each that could not be, or where
// a link or a file stands.
std::vector<std::string> renew_covers(const std::vector<CoverRenewal>& renewals);

// Once the program runs, anything but the cover at a covered name ends the
// program, and so does a folder made beside it, where the host stages a new
// one before renaming it into place (the program could read it there).
// The watch runs on the launcher's outer side, outside the program's
// process namespace, where the program cannot stop it; it looks at the
// covers through the program's root, and holds the program's mount
// namespace for as long as it looks: once its last process has ended, the
// kernel would take the covers away with it (those it did not lock), and
// what stands beneath them is no replacement.
//
// It is inotify on each folder above; where the user has no inotify
// instance or watch left (a program of the same user, confined or not, may
// hold them all), the folders are looked at every kCoverLookMilliseconds
// instead, which needs nothing of the user's.
inline constexpr int kCoverLookMilliseconds = 50;

class CoverWatch {
 public:
  // Watches the folder above each renewal's folder, and notes what stands
  // at each covered place now, as the program sees it from `root`, in the
  // mount namespace `mounts`, which it holds; nothing to watch without
  // renewals.
  static Result<CoverWatch> start(std::vector<CoverRenewal> renewals, core::UniqueFd root, core::UniqueFd mounts);

  // The descriptor to wait on (-1 when nothing is watched).
  int fd() const { return fd_.get(); }
  // Why the folders are looked at in turn rather than watched, if they are.
  const std::string& looking_instead() const { return looking_instead_; }
  // Reads what is waiting on fd() and answers a line for each reason to end
  // the program: a covered place that holds anything but its cover (or
  // cannot be looked at), a folder made beside one. Ask once right after
  // start, for what the host did before the watch began.
  std::vector<std::string> reasons_to_end();

 private:
  struct Watched {
    CoverRenewal renewal;
    int wd = -1;
    std::string above;  // the folder watched
    std::string name;   // the covered folder's name in it
    // The cover as it stood at the start; none when nothing stood there,
    // `uncovered` when something else did.
    dev_t cover_dev = 0;
    ino_t cover_ino = 0;
    bool uncovered = false;
  };
  // A folder above, as last looked at, when it is looked at in turn.
  struct Looked {
    std::string path;
    struct stat seen{};
    std::vector<std::string> folders;  // the folders it held, sorted
  };

  // Whether something but the cover stands at the watched place.
  bool replaced(const Watched& watched) const;
  // Starts looking at the folders in turn.
  Status look_instead(const std::string& why);
  std::vector<std::string> folders_made_since_looked();

  core::UniqueFd fd_;
  core::UniqueFd root_;
  core::UniqueFd mounts_;
  std::vector<Watched> watched_;
  std::string looking_instead_;
  std::vector<Looked> looked_;
};

}  // namespace sandbox
