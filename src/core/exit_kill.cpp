#include "core/exit_kill.hpp"

#include <signal.h>

#include <mutex>
#include <set>

#include "core/process.hpp"
#include "core/process_tree.hpp"

namespace proc {

namespace {

struct ExitKills {
  std::mutex mutex;
  std::multiset<pid_t> roots;
};
ExitKills& exit_kills() {
  static auto* kills = new ExitKills;  // outlives exit-time callers
  return *kills;
}

bool forget_one(ExitKills& kills, pid_t root) {
  auto it = kills.roots.find(root);
  if (it == kills.roots.end()) return false;
  kills.roots.erase(it);
  return true;
}

// The tree first: what is below a root that the group's KILL ends can still
// be found under it.
void kill_group_and_tree(pid_t root) {
  (void)signal_tree(root, SIGKILL);
  (void)signal_group_checked(root, SIGKILL);
}

}  // namespace

void note_exit_kill(pid_t root) {
  auto& kills = exit_kills();
  std::lock_guard lock(kills.mutex);
  kills.roots.insert(root);
}

bool forget_exit_kill(pid_t root) {
  auto& kills = exit_kills();
  std::lock_guard lock(kills.mutex);
  return forget_one(kills, root);
}

bool kill_noted(pid_t root) {
  auto& kills = exit_kills();
  std::lock_guard lock(kills.mutex);
  if (!forget_one(kills, root)) return false;
  kill_group_and_tree(root);
  return true;
}

void kill_all_noted() {
  auto& kills = exit_kills();
  std::lock_guard lock(kills.mutex);
  // A root noted twice is killed once.
  for (auto it = kills.roots.begin(); it != kills.roots.end(); it = kills.roots.upper_bound(*it))
    kill_group_and_tree(*it);
  kills.roots.clear();
}

}  // namespace proc
