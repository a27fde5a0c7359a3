#pragma once
// The executable's own entry, after the process entry ignored SIGPIPE.
namespace tessivar_desktop {
int main(int argc, char** argv);
// The file in the data folder that the running copy of the program holds
// locked; a start that finds it held ends with kAnotherCopyRuns.
inline constexpr const char* kInstanceLock = "instance.lock";
inline constexpr int kAnotherCopyRuns = 3;
// Whether this process holds that lock: only then is what ended runs left in
// the data folder its own to remove (a copy that could not take the lock
// runs on, beside whatever else may run).
bool holds_data_folder();
}  // namespace tessivar_desktop

namespace shell {
// The process entry: ignores SIGPIPE, raises the soft descriptor limit to the
// hard one, runs tessivar_desktop::main and answers its status; when it ended
// by a panic the process ends at once with 101.
int process_entry(int argc, char** argv);
}  // namespace shell
