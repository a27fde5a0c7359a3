#include "core/exit_kill.hpp"

#include <signal.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

#include "core/process.hpp"
#include "core/process_tree.hpp"

namespace proc {

namespace {

struct ExitKills {
  std::mutex mutex;
  std::multimap<pid_t, ExitEnd> roots;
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

// SIGTERM to the groups of the roots at once, then SIGKILL to those whose
// root is still there after the grace.
void end_term_first(std::vector<pid_t> roots) {
  for (pid_t root : term_groups_within(std::move(roots), kExitTermGrace)) kill_group_and_tree(root);
}

}  // namespace

void note_exit_kill(pid_t root, ExitEnd end) {
  auto& kills = exit_kills();
  std::lock_guard lock(kills.mutex);
  kills.roots.emplace(root, end);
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
  // A root noted twice is ended once, its group given SIGTERM first only
  // when every note of it says so.
  std::vector<pid_t> term_first;
  for (auto it = kills.roots.begin(); it != kills.roots.end();) {
    const auto [first, last] = kills.roots.equal_range(it->first);
    if (std::all_of(first, last, [](const auto& note) { return note.second == ExitEnd::TermFirst; }))
      term_first.push_back(it->first);
    else
      kill_group_and_tree(it->first);
    it = last;
  }
  end_term_first(std::move(term_first));
  kills.roots.clear();
}

}  // namespace proc
