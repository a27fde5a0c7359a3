#include "local_harness/worktrees/workspace_checkpoint.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <set>
#include <system_error>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/folder_walk.hpp"
#include "core/http_client.hpp"
#include "core/text.hpp"
#include "core/url.hpp"
#include "local_harness/discovery/codex_homes.hpp"
#include "local_harness/runtime/private_files.hpp"
#include "local_harness/runtime/task_id.hpp"
#include "local_harness/worktrees/checkpoint_artifact.hpp"
#include "local_harness/worktrees/checkpoint_digest.hpp"
#include "local_harness/worktrees/checkpoint_leftovers.hpp"
#include "local_harness/worktrees/host_git_hold.hpp"
#include "local_harness/worktrees/index_listing.hpp"
#include "local_harness/worktrees/large_files.hpp"
#include "local_harness/worktrees/trusted_git.hpp"
#include "local_harness/worktrees/workspace_guard.hpp"

namespace local_harness {

namespace fs = std::filesystem;

namespace {

std::string os_error(int err) { return std::system_category().message(err); }

// The names of one build; two builds of a task never share them.
struct BuildNames {
  fs::path index;
  fs::path path_list;
  fs::path bundle;
  std::string ref;
};

// Moves the bundle to its digest name unless a bundle of that digest is
// already sealed there, which is then kept and the new one dropped.
Status seal_bundle(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  const int err = errno;
  if (err != EEXIST) return fail("seal checkpoint bundle: " + os_error(err));
  std::error_code ec;
  fs::remove(from, ec);
  if (ec) return fail("discard duplicate checkpoint bundle: " + ec.message());
  return {};
}

// Of the paths staged (`taken`, each ended by a NUL), those on disk that
// the private index lacks: update-index passes over, with a warning only, a
// name git will not store (".GIT", "git~1", a link named ".gitmodules"),
// although git lists it as untracked.
Result<std::vector<std::string>> unstored_paths(const fs::path& worktree, const fs::path& index,
                                                std::string_view taken) {
  auto out = git_with(worktree, {"ls-files", "-z"}, {private_index_config(), index});
  if (!out) return fail(out.error());
  if (!out->status.success())
    return fail("list the checkpoint's staged paths failed: " + text::lossy_trimmed(out->stderr_bytes));
  // In the index's order, which is the bytes' order; each path ends in a
  // NUL.
  std::vector<std::string_view> staged = text::split(out->stdout_bytes, '\0');
  staged.pop_back();
  std::vector<std::string> unstored;
  for (std::string_view path : text::split(taken, '\0')) {
    struct stat st {};
    if (!path.empty() && !std::ranges::binary_search(staged, path) &&
        ::lstat((worktree / std::string(path)).c_str(), &st) == 0)
      unstored.emplace_back(path);
  }
  return unstored;
}

// The draft and the state digest of the moment its paths were listed.
struct Snapshot {
  WorkspaceCheckpointDraft draft;
  Result<std::string> state_digest;
};

// The snapshot, its bundle and the draft; the caller removes the
// temporaries. `source`: the repository the workspace was made from.
Result<Snapshot> snapshot_workspace(const fs::path& worktree, const fs::path& source, IndexListing& index,
                                    const fs::path& staging, const BuildNames& names, WorkspaceCheckpointDraft draft) {
  TRY_STATUS(git_with_index_success(worktree, names.index, {"read-tree", "HEAD"}));
  auto listing = list_workspace_state(worktree, draft.head_sha, &index);
  if (!listing) return fail(listing.error());

  // One running total over every candidate; the taken paths go to the
  // private index together. An excluded tracked path keeps its HEAD content.
  uint64_t total = 0;
  std::string taken;
  auto consider = [&](const std::string& path) {
    if (auto reason = classify_checkpoint_candidate(worktree, path, total)) {
      draft.exclusions.push_back({path, std::move(*reason)});
      return false;
    }
    taken.append(path);
    taken.push_back('\0');
    return true;
  };
  for (const std::string& path : listing->changed) {
    // Where a sparse checkout leaves the file out, git compares the index's
    // content, which is on no disk to carry.
    if (listing->view->from_index(path))
      draft.exclusions.push_back({path, "unscannable"});
    else
      consider(path);
  }
  for (const std::string& path : listing->untracked)
    if (consider(path)) draft.approved_untracked_paths.push_back(path);
  // What git cannot see is in none of its listings: each such place is left
  // out as a file that cannot be inspected, once (git may list a file whose
  // path is too long, which is then excluded already).
  if (!listing->unseen.empty()) {
    std::set<std::string> excluded;
    for (const CheckpointExclusion& exclusion : draft.exclusions) excluded.insert(exclusion.path);
    for (const files::OutOfReach& place : listing->unseen) {
      std::string path = text::lossy_path(place.path);
      if (excluded.insert(path).second) draft.exclusions.push_back({std::move(path), "unscannable"});
    }
  }
  draft.tracked_dirty = !listing->changed.empty();
  // A complete snapshot's state digest is taken before anything is staged:
  // an edit made while the snapshot is built then moves the workspace away
  // from the digest, and a later proof is refused rather than vouching for
  // a snapshot that lacks the edit. A partial one has no use for it, and
  // so no diff of the content it leaves out is taken.
  Result<std::string> state_digest = fail("no state digest for a partial checkpoint");
  if (draft.complete()) state_digest = listed_workspace_state_digest(worktree, *listing);
  // A path left out once staged: named, no longer among the new files
  // taken, and the snapshot partial.
  auto leave_out = [&](const std::vector<std::string>& paths, std::string_view reason) {
    if (paths.empty()) return;
    const std::set<std::string_view> dropped(paths.begin(), paths.end());
    for (const std::string& path : paths) draft.exclusions.push_back({path, std::string(reason)});
    std::erase_if(draft.approved_untracked_paths, [&](const std::string& path) { return dropped.contains(path); });
    state_digest = fail("no state digest for a partial checkpoint");
  };

  // Staged by name, each path as it is: a file as the disk holds it, a
  // deleted one as deleted, a file where a tracked folder was (or the
  // reverse) in place of it, whatever git ignores; a taken file named "*"
  // stages nothing else. Not by pathspec: an add matches every pathspec
  // against every entry of the index and every file of the work tree, which
  // on a large tree costs seconds for a thousand paths. The private index
  // made from HEAD holds no file's stat, so every taken file is read. The
  // large-file filter is off: it would keep the content in the workspace's
  // own store, which the bundle does not carry, and give the snapshot only
  // its pointer.
  if (!taken.empty()) {
    TRY_STATUS(write_private_file(names.path_list, taken));
    auto list = files::open_regular(names.path_list);
    if (!list) return fail("read checkpoint path list: " + list.error());
    std::vector<std::string> update = large_file_filter_off();
    update.insert(update.end(), {"update-index", "--add", "--remove", "--replace", "-z", "--stdin"});
    TRY_STATUS(git_with_index_success(worktree, names.index, update, list->get()));
    auto refused = unstored_paths(worktree, names.index, taken);
    if (!refused) return fail(refused.error());
    leave_out(*refused, "unsafe");
  }
  auto tree = git_with_index_success(worktree, names.index, {"write-tree"});
  if (!tree) return fail(tree.error());
  // A file on disk that is itself a large-file pointer (its content left
  // in the workspace's own store) is taken as the pointer text, which the
  // bundle carries without the content: such a path is left out and named,
  // as a place git cannot see is.
  auto only_here = large_files_only_in_workspace(worktree, source, draft.base_sha, *tree);
  if (!only_here) return fail(only_here.error());
  if (!only_here->empty()) {
    std::string left_out;
    std::vector<std::string> dropped;
    for (const LargeFilePointer& pointer : *only_here) {
      left_out.append(pointer.path);
      left_out.push_back('\0');
      dropped.push_back(pointer.path);
    }
    leave_out(dropped, "unscannable");
    TRY_STATUS(write_private_file(names.path_list, left_out));
    // No refresh: the private index holds no stat, so one would read every
    // tracked file again, through the large-file filter too.
    std::vector<std::string> reset = large_file_filter_off();
    reset.insert(reset.end(), {"--literal-pathspecs", "reset", "-q", "--no-refresh", "HEAD",
                               "--pathspec-from-file=" + names.path_list.string(), "--pathspec-file-nul"});
    TRY_STATUS(git_with_index_success(worktree, names.index, reset));
    tree = git_with_index_success(worktree, names.index, {"write-tree"});
    if (!tree) return fail(tree.error());
  }
  auto commit = git_with_index_success(worktree, names.index,
                                       {"-c", std::string("user.name=") + kCheckpointName, "-c",
                                        std::string("user.email=") + kCheckpointEmail, "commit-tree", *tree, "-p",
                                        draft.head_sha, "-m", std::string(kCheckpointSnapshotMessage)});
  if (!commit) return fail(commit.error());
  auto snapshot = validate_full_sha(*commit);
  if (!snapshot) return fail(snapshot.error());
  draft.snapshot_commit_sha = *snapshot;

  TRY_STATUS(git_success(worktree, {"update-ref", names.ref, *snapshot}));
  if (!text::is_valid_utf8(names.bundle.native())) return fail("checkpoint path is not UTF-8");
  TRY_STATUS(git_success(worktree, {"bundle", "create", names.bundle.string(), names.ref, "^" + draft.base_sha}));

  auto loaded = files::read_regular(names.bundle, kMaxCheckpointBundleBytes);
  if (!loaded) return fail("read checkpoint bundle: " + loaded.error());
  const crypto::SecretBytes bundle(std::move(*loaded));
  if (bundle.size() > kMaxCheckpointBundleBytes) return fail("checkpoint artifact exceeds the local size policy");
  draft.artifact_digest = crypto::sha256_hex(bundle.view());
  draft.artifact_size_bytes = bundle.size();
  draft.encrypted_size_bytes = bundle.size() + kCheckpointFramingBytes;
  TRY_STATUS(seal_bundle(names.bundle, staging / (draft.artifact_digest + ".bundle")));

  draft.environment_digest = checkpoint_environment_digest(worktree);
  return Snapshot{std::move(draft), std::move(state_digest)};
}

}  // namespace

json::Value to_json(const WorkspaceCheckpointDraft& d) {
  json::Value untracked = json::Value::array();
  for (const auto& path : d.approved_untracked_paths) untracked.push(path);
  json::Value exclusions = json::Value::array();
  for (const auto& exclusion : d.exclusions) exclusions.push(to_json(exclusion));
  return json::obj({{"task_id", d.task_id},
                    {"base_sha", d.base_sha},
                    {"head_sha", d.head_sha},
                    {"snapshot_commit_sha", d.snapshot_commit_sha},
                    {"artifact_digest", d.artifact_digest},
                    {"artifact_size_bytes", d.artifact_size_bytes},
                    {"encrypted_size_bytes", d.encrypted_size_bytes},
                    {"environment_digest", d.environment_digest},
                    {"tracked_dirty", d.tracked_dirty},
                    {"approved_untracked_paths", std::move(untracked)},
                    {"excluded_path_count", static_cast<uint64_t>(d.exclusions.size())},
                    {"completeness", d.complete() ? "complete" : "partial"},
                    {"exclusions", std::move(exclusions)}});
}

Result<WorkspaceCheckpointDraft> build_workspace_checkpoint(LocalHarnessState& state, std::string_view task_id) {
  TRY_STATUS(validate_task_id(task_id));
  auto task = state.get_task(task_id);
  if (!task) return fail(task.error());
  const fs::path worktree = (*task)->worktree_path;
  // The agent stays paused from the check until the last git below is done.
  auto hold = hold_workspace_for_host_git(**task);
  if (!hold) return fail(hold.error());
  // One listing of its index serves the guard and the snapshot's listings.
  IndexListing index(worktree, {(*task)->base_sha, (*task)->repo_root});
  TRY_STATUS(guard_workspace_git(worktree, &index));

  auto head_text = git_success(worktree, {"rev-parse", "HEAD"});
  if (!head_text) return fail(head_text.error());
  auto head = validate_full_sha(*head_text);
  if (!head) return fail(head.error());
  auto base = validate_full_sha((*task)->base_sha);
  if (!base) return fail(base.error());
  TRY_STATUS(validate_checkpoint_head(*base, *head));

  auto staging = checkpoint_staging_dir(task_id, "create checkpoint staging directory");
  if (!staging) return fail(staging.error());
  const std::string nonce = random_hex(12);
  const BuildNames names{*staging / (nonce + ".index"), *staging / (nonce + ".paths"), *staging / (nonce + ".bundle"),
                         std::string(kCheckpointRefPrefix) + std::string(task_id) + "/" + nonce};
  // Noted until it is deleted below: the start sweep leaves it alone.
  const LiveCheckpointRef live_ref(names.ref);

  WorkspaceCheckpointDraft start;
  start.task_id = std::string(task_id);
  start.base_sha = *base;
  start.head_sha = *head;
  auto snapshot = snapshot_workspace(worktree, (*task)->repo_root, index, *staging, names, std::move(start));

  (void)git(worktree, {"update-ref", "-d", names.ref});
  std::error_code ec;
  fs::remove(names.index, ec);
  fs::remove(names.path_list, ec);
  if (!snapshot) {
    fs::remove(names.bundle, ec);
    return fail(snapshot.error());
  }
  WorkspaceCheckpointDraft& draft = snapshot->draft;

  PendingCheckpointArtifact entry{draft.snapshot_commit_sha, draft.head_sha, std::nullopt, false};
  if (draft.complete()) {
    if (!snapshot->state_digest) return fail(snapshot->state_digest.error());
    entry.workspace_state_digest = std::move(*snapshot->state_digest);
  }
  {
    auto pending = (*task)->pending_checkpoint_artifacts.lock();
    if (!pending) return fail(pending.error());
    (**pending)[draft.artifact_digest] = std::move(entry);
  }
  return std::move(draft);
}

Result<UploadWorkspaceCheckpointInput> read(const json::Value& v, json::Tag<UploadWorkspaceCheckpointInput>) {
  using U = UploadWorkspaceCheckpointInput;
  static const std::array<json::Field<U>, 5> fields = {
      json::field("task_id", &U::task_id, json::required),
      json::field("artifact_digest", &U::artifact_digest, json::required),
      json::field("data_key", &U::data_key, json::required),
      json::field("signed_url", &U::signed_url, json::required),
      json::field("content_type", &U::content_type, json::required),
  };
  return json::read_record<U>(v, "UploadWorkspaceCheckpointInput", fields);
}

json::Value to_json(const UploadWorkspaceCheckpointOutput& output) {
  return json::obj({{"uploaded_size_bytes", output.uploaded_size_bytes}});
}

Result<UploadWorkspaceCheckpointOutput> upload_workspace_checkpoint(LocalHarnessState& state,
                                                                    const UploadWorkspaceCheckpointInput& input) {
  TRY_STATUS(validate_task_id(input.task_id));
  auto task = state.get_task(input.task_id);
  if (!task) return fail(task.error());
  if (input.artifact_digest.size() != 64 || !std::ranges::all_of(input.artifact_digest, text::is_hex_digit))
    return fail("checkpoint artifact digest is invalid");
  auto target = url::parse(text::trim(input.signed_url));
  if (!target) return fail("checkpoint signed upload URL is invalid");
  if (target->scheme != "https" || target->host.empty() || target->has_credentials())
    return fail("checkpoint upload requires a credential-free HTTPS URL");
  if (input.content_type != "application/octet-stream") return fail("checkpoint upload content type is invalid");

  const std::string digest = text::ascii_lower(input.artifact_digest);
  {
    auto pending = (*task)->pending_checkpoint_artifacts.lock();
    if (!pending) return fail(pending.error());
    if (!(**pending).contains(digest)) return fail("checkpoint artifact was not built by this Desktop runtime");
  }
  auto key = read_checkpoint_data_key(input.data_key);
  if (!key) return fail(key.error());

  auto staging = app_data_subdir(kCheckpointStagingFolder);
  if (!staging) return fail("read staged checkpoint artifact: " + staging.error());
  // Read once into the buffer the artifact will fill and sealed there: the
  // plain bundle is overwritten as it is encrypted (and wiped if it is not).
  auto bundle = BundleForSealing::read(*staging / input.task_id / (digest + ".bundle"));
  if (!bundle) return fail("read staged checkpoint artifact: " + bundle.error());
  if (!checkpoint_digest_matches(bundle->bundle(), digest)) return fail("staged checkpoint artifact digest changed");
  auto artifact = seal_checkpoint_artifact(*key, std::move(*bundle));
  key->wipe();
  if (!artifact) return fail(artifact.error());
  const uint64_t size = artifact->size();

  http::ClientOptions options;
  options.connect_timeout = std::chrono::seconds(10);
  options.timeout = std::chrono::seconds(120);
  options.follow_redirects = false;
  auto client = http::Client::create(options);
  if (!client) return fail("initialize checkpoint upload: " + client.error());
  http::Request request;
  request.method = "PUT";
  request.url = std::string(text::trim(input.signed_url));
  WipeOnExit url_wipe(request.url);
  request.headers = {{"Content-Type", input.content_type}, {"x-upsert", "false"}};
  request.body = std::move(*artifact);
  // The answer's body is of no use: it is dropped as it arrives.
  auto head = client->stream(
      request, [](const http::Head&) -> Status { return {}; }, [](std::string_view) -> Status { return {}; });
  if (!head) return fail("upload encrypted checkpoint: " + head.error().message);
  if (!head->success()) return fail("checkpoint upload failed with status " + head->status_text());

  {
    auto pending = (*task)->pending_checkpoint_artifacts.lock();
    if (!pending) return fail(pending.error());
    auto found = (**pending).find(digest);
    if (found == (**pending).end()) return fail("checkpoint artifact proof disappeared before upload completed");
    found->second.uploaded = true;
  }
  return UploadWorkspaceCheckpointOutput{size};
}

}  // namespace local_harness
