/*
 * Takes a checkpoint record to an imported commit through a chain of gates: the record's fields,
 * the base commit, the download, decryption, the digest, the bundle's contents and at last the
 * commit's ancestry. Each gate returns at once on failure, so cleanup rests on which object owns
 * what at that moment. Plaintext in memory is wiped inside one block, the file on disk then
 * belongs to StagedBundleFile, and after the import StagedCheckpointRestore takes over both the
 * file and the reference. The order matters: git needs the base commit before it can verify the
 * bundle, and the reference must exist before the ancestry checks read it.
 */
#include "local_harness/worktrees/checkpoint_restore.hpp"

#include <utility>
#include <vector>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/http_client.hpp"
#include "core/text.hpp"
#include "core/url.hpp"
#include "local_harness/discovery/codex_homes.hpp"
#include "local_harness/runtime/task_id.hpp"
#include "local_harness/worktrees/checkpoint_artifact.hpp"
#include "local_harness/worktrees/trusted_git.hpp"

namespace local_harness {

namespace fs = std::filesystem;

// Ownership starts here, not at a later call: from this point the destructor deletes both the
// reference and the file, so a caller must hand over a bundle that nothing else will delete.
StagedCheckpointRestore::StagedCheckpointRestore(fs::path repo_root, fs::path bundle_path, std::string restore_ref,
                                                 std::string snapshot_commit, std::string head_commit)
    : repo_root_(std::move(repo_root)),
      bundle_path_(std::move(bundle_path)),
      restore_ref_(std::move(restore_ref)),
      snapshot_commit_(std::move(snapshot_commit)),
      head_commit_(std::move(head_commit)),
      owned_(true) {}

// Clearing the source's flag keeps its destructor from deleting the reference and bundle that the
// new object now holds.
StagedCheckpointRestore::StagedCheckpointRestore(StagedCheckpointRestore&& o) noexcept
    : repo_root_(std::move(o.repo_root_)),
      bundle_path_(std::move(o.bundle_path_)),
      restore_ref_(std::move(o.restore_ref_)),
      snapshot_commit_(std::move(o.snapshot_commit_)),
      head_commit_(std::move(o.head_commit_)),
      owned_(std::exchange(o.owned_, false)) {}

StagedCheckpointRestore& StagedCheckpointRestore::operator=(StagedCheckpointRestore&& o) noexcept {
  // Without this test a self-move would release the very reference and bundle the object is meant
  // to keep.
  if (this != &o) {
    // Must come before the fields are overwritten: they are this object's record of which old
    // reference and file to delete.
    release();
    repo_root_ = std::move(o.repo_root_);
    bundle_path_ = std::move(o.bundle_path_);
    restore_ref_ = std::move(o.restore_ref_);
    snapshot_commit_ = std::move(o.snapshot_commit_);
    head_commit_ = std::move(o.head_commit_);
    owned_ = std::exchange(o.owned_, false);
  }
  return *this;
}

StagedCheckpointRestore::~StagedCheckpointRestore() { release(); }

void StagedCheckpointRestore::release() {
  if (!owned_) return;
  // Cleared before the work starts, so a second call, or the destructor after an explicit release,
  // does nothing.
  owned_ = false;
  (void)git_success_to_the_end(repo_root_, {"update-ref", "-d", restore_ref_});
  // The error_code form does not throw on a file system error, which matters as this runs in a
  // destructor and in a noexcept move.
  std::error_code ec;
  fs::remove(bundle_path_, ec);
}

namespace {

constexpr std::string_view kSnapshotRefPrefix = "refs/tessivar/checkpoints/";
// The header writes the default cap as a plain number; the build stops if it drifts from the
// artifact limit, since a smaller cap would refuse downloads whose record is within policy.
static_assert(CheckpointDownloadLimits{}.received_cap == kMaxCheckpointArtifactBytes);

// The decrypted bundle on disk: deleted when the object goes away unless it
// was handed on.
class StagedBundleFile {
 public:
  explicit StagedBundleFile(fs::path path) : path_(std::move(path)) {}
  ~StagedBundleFile() {
    // An empty path is the sign that hand_on has passed the file to another owner.
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove(path_, ec);
  }
  StagedBundleFile(const StagedBundleFile&) = delete;
  StagedBundleFile& operator=(const StagedBundleFile&) = delete;
  const fs::path& path() const { return path_; }
  // The exchange leaves path_ surely empty, which the destructor relies on; a bare move would
  // promise only some valid value.
  fs::path hand_on() { return std::exchange(path_, fs::path()); }

 private:
  fs::path path_;
};

// The snapshot reference comes from the downloaded bundle and becomes part
// of a fetch refspec: only plain reference names below the checkpoint
// namespace are taken.
bool is_snapshot_ref(std::string_view ref) {
  // The bare prefix is refused too, so at least one character must name something below it.
  if (!ref.starts_with(kSnapshotRefPrefix) || ref.size() == kSnapshotRefPrefix.size()) return false;
  if (ref.find("..") != std::string_view::npos || ref.find("//") != std::string_view::npos ||
      ref.find("@{") != std::string_view::npos || ref.ends_with('/') || ref.ends_with(".lock") || ref.ends_with('.'))
    return false;
  // A ':' would end the source side of the refspec early and a '*' would turn it into a pattern.
  // Reading bytes as unsigned keeps those from 0x80 up from turning negative and being caught as
  // control characters.
  for (unsigned char c : ref)
    if (c <= 0x20 || c == 0x7F || std::string_view(":~^?*[\\").find(static_cast<char>(c)) != std::string_view::npos)
      return false;
  return true;
}

Status check_signed_url(std::string_view signed_url) {
  auto parsed = url::parse(text::trim(signed_url));
  if (!parsed) return fail("checkpoint signed download URL is invalid");
  // The messages here say what is wrong without quoting the URL, whose query may carry the right
  // to download.
  if (parsed->scheme != "https" || parsed->host.empty() || parsed->has_credentials() || parsed->fragment)
    return fail("checkpoint download requires an HTTPS signed URL");
  return {};
}


// Reads the artifact into `buffer` (reserved at the announced size, never
// grown): bytes past the announced size are only counted, so a body that
// runs long is refused without ever holding more than the record allows.
Status download_artifact(std::string_view signed_url, uint64_t expected, const CheckpointDownloadLimits& limits,
                         std::string& buffer) {
  http::ClientOptions options;
  options.connect_timeout = limits.connect;
  options.timeout = limits.whole;
  options.follow_redirects = false;
  auto client = http::Client::create(options);
  if (!client) return fail("initialize checkpoint download: " + client.error());

  http::Request request;
  request.url = std::string(text::trim(signed_url));
  // The request holds its own copy of the signed URL, so that copy is wiped however this function
  // returns.
  WipeOnExit url_wipe(request.url);
  buffer.reserve(expected);
  uint64_t received = 0;
  auto on_head = [&](const http::Head& head) -> Status {
    if (!head.success()) return fail("checkpoint download failed with status " + head.status_text());
    // A response without a length passes here; the byte count after the stream settles it.
    if (auto length = head.content_length(); length && *length != expected)
      return fail("checkpoint download size did not match its immutable record");
    return {};
  };
  auto on_chunk = [&](std::string_view chunk) -> Status {
    // The first test keeps the unsigned subtraction from wrapping, and comparing against the room
    // left avoids an overflowing sum. With a cap of 100 and 90 received, a chunk of 11 exceeds the
    // 10 left and is refused.
    if (received > limits.received_cap || chunk.size() > limits.received_cap - received)
      return fail("checkpoint download exceeded the local size policy");
    received += chunk.size();
    // With 10 bytes expected and 8 held, a chunk of 5 adds only 2, while `received` becomes 13 and
    // fails the final comparison.
    if (buffer.size() < expected) buffer.append(chunk.substr(0, expected - buffer.size()));
    return {};
  };
  auto head = client->stream(request, on_head, on_chunk);
  if (!head) {
    // The wording tells how far the transfer came: "read" once a response head had arrived,
    // "download" before that.
    const http::Error& e = head.error();
    if (e.kind == http::ErrorKind::Stopped) return fail(e.message);
    if (e.head_received) return fail("read encrypted checkpoint: " + e.message);
    return fail("download encrypted checkpoint: " + e.message);
  }
  // Equality catches both short and overlong bodies, and the framing is checked before the caller
  // reads the data key.
  if (received != expected || !checkpoint_artifact_framed(buffer))
    return fail("checkpoint ciphertext is truncated or invalid");
  return {};
}

}  // namespace

Result<StagedCheckpointRestore> stage_workspace_checkpoint_restore(const fs::path& repo_root, std::string_view task_id,
                                                                  const std::optional<ManagedRepositoryAccess>& access,
                                                                  const WorkspaceCheckpointRestoreInput& checkpoint,
                                                                  const CheckpointDownloadLimits& limits) {
  if (!validate_task_id(checkpoint.checkpoint_id)) return fail("checkpoint identity is invalid");
  auto base = validate_full_sha(checkpoint.base_sha);
  if (!base) return fail(base.error());
  auto head = validate_full_sha(checkpoint.head_sha);
  if (!head) return fail(head.error());
  const std::string& digest = checkpoint.artifact_digest;
  if (digest.size() != 64 || !std::ranges::all_of(digest, text::is_hex_digit))
    return fail("checkpoint artifact digest is invalid");
  const uint64_t expected = checkpoint.encrypted_size_bytes;
  // Bounded before the download, because this number sizes the buffer reserved there.
  if (expected < 1 || expected > kMaxCheckpointArtifactBytes) return fail("checkpoint encrypted size exceeds policy");
  TRY_STATUS(check_signed_url(checkpoint.signed_url));

  // The "^{commit}" suffix makes git look the object up; rev-parse accepts a bare full hash even
  // when the repository lacks it.
  const std::vector<std::string> base_probe = {"rev-parse", "--verify", *base + "^{commit}"};
  auto found = git_probe(repo_root, base_probe);
  if (!found) return fail(found.error());
  if (!*found) {
    (void)git_maybe_with_access(repo_root, {"fetch", "--no-tags", "origin", *base}, access);
    // The fetch's own result is ignored; this second probe alone decides whether the base is
    // there.
    found = git_probe(repo_root, base_probe);
    if (!found) return fail(found.error());
    if (!*found) return fail("checkpoint base commit is unavailable in the target repository");
  }

  fs::path bundle_path;
  {
    std::string artifact;
    WipeOnExit artifact_wipe(artifact);
    TRY_STATUS(download_artifact(checkpoint.signed_url, expected, limits, artifact));
    auto key = read_checkpoint_data_key(checkpoint.data_key);
    if (!key) return fail(key.error());
    // Decrypted where it lies: the buffer is the bundle once the tag checks.
    auto plain = open_checkpoint_artifact_in_place(*key, std::move(artifact));
    // Wiped before the outcome is looked at, so a failed decryption leaves no key behind either.
    key->wipe();
    if (!plain) return fail(plain.error());
    // Clears what the moved-from string may still hold without waiting for the end of the block.
    artifact_wipe.wipe();
    if (plain->size() > kMaxCheckpointBundleBytes || !checkpoint_digest_matches(plain->view(), digest))
      return fail("checkpoint plaintext digest did not match its immutable record");

    auto dir = checkpoint_staging_dir(task_id, "create checkpoint restore directory");
    if (!dir) return fail(dir.error());
    // The random part gives each restore of a task its own file, so one cannot overwrite or delete
    // another's.
    bundle_path = *dir / ("restore-" + random_hex(12) + ".bundle");
    auto written = files::write_private_nofollow(bundle_path, plain->view());
    plain->wipe();
    if (!written) {
      // No StagedBundleFile guards the path yet, so a partly written file has to be removed by
      // hand.
      std::error_code ec;
      fs::remove(bundle_path, ec);
      return fail("stage decrypted checkpoint bundle: " + written.error());
    }
  }
  // From here until hand_on, an early return deletes the decrypted file.
  StagedBundleFile bundle(bundle_path);
  if (!text::is_valid_utf8(bundle.path().native())) return fail("checkpoint restore path is not UTF-8");

  // Verification also fails when the repository lacks commits the bundle builds on, which is why
  // the base was made available first.
  auto verified = git(repo_root, {"bundle", "verify", bundle.path().string()});
  if (!verified) return fail(verified.error());
  if (!verified->status.success())
    return fail("checkpoint bundle is not valid for this repository: " + text::lossy_trimmed(verified->stderr_bytes));

  auto heads = git_success(repo_root, {"bundle", "list-heads", bundle.path().string()});
  if (!heads) return fail(heads.error());
  const std::string_view listed = text::trim(*heads);
  // Git prints one head per line, and trimming has removed the final newline, so a newline still
  // present means a second reference.
  if (listed.empty() || listed.find('\n') != std::string_view::npos)
    return fail("checkpoint bundle must contain exactly one snapshot ref");
  const auto fields = text::split_whitespace(listed);
  if (fields.empty()) return fail("checkpoint bundle omitted its snapshot commit");
  auto snapshot = validate_full_sha(fields[0]);
  if (!snapshot) return fail(snapshot.error());
  // The size is tested first because fields[1] exists only when the line has a second word.
  if (fields.size() < 2 || !is_snapshot_ref(fields[1]))
    return fail("checkpoint bundle contains an unauthorized ref");
  if (fields.size() > 2) return fail("checkpoint bundle head is malformed");
  const std::string snapshot_ref(fields[1]);

  const std::string restore_ref = "refs/tessivar/restores/" + std::string(task_id) + "/" + random_hex(12);
  auto imported =
      git_success(repo_root, {"fetch", "--no-tags", bundle.path().string(), snapshot_ref + ":" + restore_ref});
  if (!imported) {
    // A failed fetch may still have written the reference.
    (void)git_success_to_the_end(repo_root, {"update-ref", "-d", restore_ref});
    return fail(imported.error());
  }

  // The file changes owner here, and the failures below delete the imported reference along with
  // it.
  StagedCheckpointRestore staged(repo_root, bundle.hand_on(), restore_ref, *snapshot, *head);
  auto at_ref = git_success(repo_root, {"rev-parse", restore_ref});
  if (!at_ref) return fail(at_ref.error());
  // Only git's answer is lower-cased, so the comparisons here and below need *snapshot and *head
  // in lower case already.
  if (text::ascii_lower(*at_ref) != *snapshot) return fail("checkpoint snapshot ref changed while importing");
  // The trailing "^" asks for the first parent. A snapshot without a parent makes rev-parse fail,
  // which ends the restore as well.
  auto parent = git_success(repo_root, {"rev-parse", *snapshot + "^{commit}^"});
  if (!parent) return fail(parent.error());
  if (text::ascii_lower(*parent) != *head) return fail("checkpoint snapshot parent does not match its recorded head");
  // Git counts a commit as its own ancestor, so a head equal to the base passes.
  auto descends = git_probe(repo_root, {"merge-base", "--is-ancestor", *base, *head});
  if (!descends) return fail(descends.error());
  if (!*descends) return fail("checkpoint head is not descended from its recorded base");
  return staged;
}

}  // namespace local_harness
