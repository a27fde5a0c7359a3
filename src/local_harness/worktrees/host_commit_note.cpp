/*
 * Saves a description of a planned commit as JSON and later tells whether a given HEAD is that
 * commit. note_host_commit must run before the commit is made. noted_host_commit then compares in
 * two stages: first the stored identity with the caller's arguments, then what git shows of the
 * commit with the stored tree and subject. The saved file carries the state between these calls
 * until forget_host_commit removes it.
 */
#include "local_harness/worktrees/host_commit_note.hpp"

#include <unistd.h>

#include <array>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/json_read.hpp"
#include "core/text.hpp"
#include "local_harness/worktrees/trusted_git.hpp"

namespace local_harness {

namespace fs = std::filesystem;

namespace {

// One file a task, named by a digest of its id, whatever characters the id
// holds.
Result<fs::path> note_path(std::string_view task_id) {
  auto dir = files::app_data_dir();
  if (!dir) return fail(dir.error());
  // A hex digest holds no slash or dot, so an id such as "a/../b" still names a file directly in
  // host-commits.
  return *dir / "host-commits" / (crypto::sha256_hex(task_id) + ".json");
}

json::Value to_json(const HostCommitNote& note) {
  json::Value paths = json::Value::array();
  for (const std::string& path : note.changed_paths) paths.push(path);
  // The keys must match the field names in the read functions below, where all are required: one
  // renamed here alone would make new notes unreadable, and noted_host_commit would answer nothing
  // for them.
  return json::obj({{"task_id", note.task_id},
                    {"worktree", note.worktree.string()},
                    {"base_sha", note.base_sha},
                    {"branch", note.branch},
                    {"tree", note.tree},
                    {"actor", json::obj({{"name", note.actor.name}, {"email", note.actor.email}})},
                    {"subject", note.subject},
                    {"changed_paths", std::move(paths)}});
}

}  // namespace

Result<CanonicalGitCommitActor> read(const json::Value& v, json::Tag<CanonicalGitCommitActor>) {
  using A = CanonicalGitCommitActor;
  static const std::array<json::Field<A>, 2> fields = {
      json::field("name", &A::name, json::required),
      json::field("email", &A::email, json::required),
  };
  return json::read_record<A>(v, "CanonicalGitCommitActor", fields);
}

Result<HostCommitNote> read(const json::Value& v, json::Tag<HostCommitNote>) {
  using N = HostCommitNote;
  static const std::array<json::Field<N>, 8> fields = {
      json::field("task_id", &N::task_id, json::required),
      json::field("worktree", &N::worktree, json::required),
      json::field("base_sha", &N::base_sha, json::required),
      json::field("branch", &N::branch, json::required),
      json::field("tree", &N::tree, json::required),
      json::field("actor", &N::actor, json::required),
      json::field("subject", &N::subject, json::required),
      json::field("changed_paths", &N::changed_paths, json::required),
  };
  return json::read_record<N>(v, "HostCommitNote", fields);
}

Status note_host_commit(const HostCommitNote& note) {
  auto written = [&]() -> Status {
    auto path = note_path(note.task_id);
    if (!path) return fail(path.error());
    TRY_STATUS(files::create_private_dirs(path->parent_path()));
    return files::write_atomic(*path, to_json(note).dump());
  }();
  if (!written) return fail("note the host commit before making it: " + written.error());
  return {};
}

void forget_host_commit(std::string_view task_id) {
  // A failed unlink is ignored: noted_host_commit still checks a note left behind against the
  // commit before it answers the paths.
  if (auto path = note_path(task_id)) (void)::unlink(path->c_str());
}

Result<std::optional<std::vector<std::string>>> noted_host_commit(const fs::path& worktree, std::string_view task_id,
                                                                  std::string_view base_sha, std::string_view branch,
                                                                  std::string_view head_sha,
                                                                  const CanonicalGitCommitActor& actor) {
  // HEAD still at the base means there is no commit to recognise, so neither the note nor git is
  // read.
  if (head_sha == base_sha) return std::nullopt;
  auto path = note_path(task_id);
  if (!path) return std::nullopt;
  auto text = files::read_regular_if_exists(*path);
  if (!text || !*text) return std::nullopt;
  auto value = json::parse(**text);
  if (!value) return std::nullopt;
  auto note = read(*value, json::Tag<HostCommitNote>{});
  // Paths compare by their elements, not by what they name on disk: /w/a and /w/./a differ here. A
  // mismatch ends the call before a git child starts.
  if (!note || note->task_id != task_id || note->worktree != worktree || note->base_sha != base_sha ||
      note->branch != branch || note->actor != actor)
    return std::nullopt;
  // %P lists every parent; %B is the whole message, which `git commit -m`
  // ends with a line feed (trimmed with the rest of the output).
  auto shown = git_success(worktree, {"show", "-s", "--no-show-signature",
                                      "--format=%P%x00%T%x00%an%x00%ae%x00%cn%x00%ce%x00%B", std::string(head_sha)});
  if (!shown) return fail(shown.error());
  const auto parts = text::split(*shown, '\0');
  // A merge shows its parents as "p1 p2", which equals no single base, and a message with a body
  // differs from the bare subject. The size is tested first, as the indexes up to 6 depend on it.
  const bool noted = parts.size() == 7 && parts[0] == base_sha && parts[1] == note->tree && parts[2] == actor.name &&
                     parts[3] == actor.email && parts[4] == actor.name && parts[5] == actor.email &&
                     parts[6] == note->subject;
  if (!noted) return std::nullopt;
  // Git is not asked for the paths again: with the same parent and tree, the commit holds the same
  // changes as were noted.
  return std::move(note->changed_paths);
}

}  // namespace local_harness
