#pragma once
// tessivar-sandbox: runs one program confined by a sandbox profile.
//
//   tessivar-sandbox -f <profile> <program> <args...>
//   tessivar-sandbox --probe
//
// The outer step checks that it can confine (bubblewrap, user namespaces),
// reads the profile strictly (and the user's home from the file beside it
// named like it with ".home" in place of ".sb", which the profile writer
// puts there) and starts bubblewrap with the profile's file view (and an
// empty /tmp of the program's own) and a network namespace of its own.
// Inside, the inner step listens on 127.0.0.1:<proxy port> and relays each
// connection over a socket that the outer step connects to the real proxy
// and passes in; it makes the covers over the folders above denied paths
// (sandbox/own_mounts.hpp, planned outside and passed in a descriptor), and
// before the program runs it covers again a covered folder inside a folder
// of literal write entries that the host replaced meanwhile; once it runs
// the outer step, which the program cannot reach, ends the run when the
// host replaces one (saying why on standard error, after
// "tessivar-sandbox: "). For the whole run the inner step makes,
// opens and removes the program's literal write entries in such a folder,
// which the program sees read-only (sandbox/file_places.hpp).
// Where the system refuses it the right to (but not bubblewrap), it says so
// before anything runs, and the outer step runs bubblewrap again making
// those covers itself, after a line on standard error: "tessivar-sandbox:
// own mounts refused ({reason}); bubblewrap makes the covers instead, which
// is slower in large folders". Then it drops every capability,
// applies Landlock as far as the kernel offers, sets no_new_privs, installs
// the socket filter (no Unix socket for the program), the signal filter (no
// stopping a process group) and the filter that hands the program's file
// places to the inner side, and runs the program,
// whose exit (code or signal) the launcher then repeats. When it cannot
// confine it prints "tessivar-sandbox: cannot confine: {reason}" and exits
// 125 without running the program.
#include <string>

namespace sandbox {

inline constexpr int kCannotConfine = 125;

int launcher_main(int argc, char** argv);

// The probe's JSON line: {"bwrap":…,"user_namespaces":…,"landlock_abi":N}.
std::string probe_json();

}  // namespace sandbox
