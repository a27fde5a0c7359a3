#include "local_harness/worktrees/unseen_places.hpp"

#include "core/text.hpp"
#include "local_harness/worktrees/trusted_git.hpp"

namespace local_harness {

namespace fs = std::filesystem;

namespace {

constexpr size_t kShownPathChars = 120;

// Whether git ignores the place (its own name or a folder above it). "./"
// keeps a name that starts with ":" from being read as pathspec magic.
Result<bool> git_ignores(const fs::path& worktree, const fs::path& place) {
  auto out = git(worktree, {"check-ignore", "-q", "--", "./" + place.string()});
  if (!out) return fail(out.error());
  return out->status.success();
}

std::string shown(const fs::path& place) {
  const std::string text = text::lossy_path(place);
  const std::string cut = first_chars(text, kShownPathChars);
  return cut.size() < text.size() ? cut + "…" : cut;
}

}  // namespace

Result<std::vector<files::OutOfReach>> places_git_cannot_see(const fs::path& worktree, size_t limit) {
  auto found = files::out_of_reach_below(worktree, kGitPathLimit, ".git");
  if (!found) return fail("inspect task workspace " + found.error());
  std::vector<files::OutOfReach> out;
  for (files::OutOfReach& place : *found) {
    if (out.size() >= limit) break;
    auto ignored = git_ignores(worktree, place.path);
    if (!ignored) return fail(ignored.error());
    if (!*ignored) out.push_back(std::move(place));
  }
  return out;
}

std::string unseen_place_refusal(const files::OutOfReach& place) {
  using Kind = files::OutOfReach::Kind;
  const std::string path = shown(place.path);
  switch (place.kind) {
    case Kind::TooLong:
      return "workspace holds " + path +
             ", a path too long for Git to reach; move what it holds to a shorter path or delete it, then retry";
    case Kind::Unreadable:
      return "workspace holds " + path + ", a folder Git cannot open; make it readable or delete it, then retry";
    case Kind::TooDeep: break;
  }
  return "workspace nests folders more than " + std::to_string(files::kMaxLinkWalkDepth) + " deep at " + path +
         "; move what they hold to a shallower path or delete them, then retry";
}

Status require_no_place_git_cannot_see(const fs::path& worktree) {
  auto places = places_git_cannot_see(worktree, 1);
  if (!places) return fail(places.error());
  if (!places->empty()) return fail(unseen_place_refusal(places->front()));
  return {};
}

}  // namespace local_harness
