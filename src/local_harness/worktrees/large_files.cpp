#include "local_harness/worktrees/large_files.hpp"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <map>
#include <set>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/os.hpp"
#include "core/saturating.hpp"
#include "core/text.hpp"
#include "local_harness/worktrees/task_workspace.hpp"
#include "local_harness/worktrees/trusted_git.hpp"

namespace local_harness {

namespace fs = std::filesystem;

namespace {

// git-lfs reads no blob of this size or more as a pointer.
constexpr size_t kPointerSizeLimit = 1024;
// Object ids given to one `git lfs push`, so that its arguments stay short.
constexpr size_t kObjectIdsPerPush = 512;
constexpr size_t kShownLargeFilePathChars = 120;

std::string shown_large_file(std::string_view path) {
  const std::string cut = first_chars(path, kShownLargeFilePathChars);
  return cut.size() < path.size() ? cut + "…" : cut;
}

// Where a store keeps the content of `oid`, as git-lfs lays it out.
fs::path object_in_store(const fs::path& store, std::string_view oid) {
  return store / std::string(oid.substr(0, 2)) / std::string(oid.substr(2, 2)) / std::string(oid);
}

fs::path workspace_large_file_store(const fs::path& worktree) { return worktree / ".git" / "lfs" / "objects"; }

// Whether the store holds the pointer's content: a regular file of its size
// (in the workspace's store, which the agent writes, a link is none).
bool store_holds(const fs::path& store, const LargeFilePointer& pointer, bool follow) {
  struct stat st {};
  const fs::path object = object_in_store(store, pointer.oid);
  if ((follow ? ::stat(object.c_str(), &st) : ::lstat(object.c_str(), &st)) != 0) return false;
  return S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) == pointer.size;
}

// git in the workspace reading `input` on its standard input.
Result<ChildOutput> git_fed(const fs::path& repository, const std::vector<std::string>& args, std::string_view input) {
  core::UniqueFd fd(::memfd_create("large-file-objects", MFD_CLOEXEC));
  if (!fd || !core::write_all(fd.get(), input.data(), input.size()) || ::lseek(fd.get(), 0, SEEK_SET) != 0)
    return fail("failed to spawn git: " + core::last_os_error());
  return git_with(repository, args, {{}, std::nullopt, fd.get(), std::nullopt});
}

// The large-file store of the repository at `source`: its common Git
// directory's "lfs/objects", as git-lfs keeps it by default.
Result<fs::path> source_large_file_store(const fs::path& source) {
  auto out = git_without_discovery(source, {"rev-parse", "--path-format=absolute", "--git-common-dir"});
  if (!out) return fail("inspect the large-file store of " + source.string() + ": " + out.error());
  if (!out->status.success())
    return fail("inspect the large-file store of " + source.string() + ": " + text::lossy_trimmed(out->stderr_bytes));
  const std::string common(text::split(text::lossy_trimmed(out->stdout_bytes), '\n').front());
  return fs::path(common) / "lfs" / "objects";
}

// Each blob that `commit` records where `base` records another, with its
// path, in git's order.
struct ChangedBlob {
  std::string path;
  std::string blob;
};
Result<std::vector<ChangedBlob>> blobs_changed_since(const fs::path& worktree, std::string_view base,
                                                     std::string_view commit) {
  const std::string failed = "list the large-file pointers of " + std::string(commit) + " failed: ";
  auto out = git(worktree, {"diff-tree", "-r", "-z", "--no-renames", std::string(base), std::string(commit), "--"});
  if (!out) return fail(out.error());
  if (!out->status.success()) return fail(failed + text::lossy_trimmed(out->stderr_bytes));
  // Records ":{old mode} {new mode} {old id} {new id} {status}" NUL {path}
  // NUL; a file (not a link or gitlink) that is there after the change.
  std::vector<ChangedBlob> changed;
  const auto fields = text::split(out->stdout_bytes, '\0');
  for (size_t i = 0; i + 1 < fields.size(); i += 2) {
    const auto record = text::split(fields[i], ' ');
    if (record.size() < 5 || record[4] == "D") continue;
    if (record[1] != "100644" && record[1] != "100755") continue;
    changed.push_back({text::utf8_lossy(fields[i + 1]), std::string(record[3])});
  }
  return changed;
}

// The blobs, of those named, that are small enough to be pointers, by id,
// with their content.
Result<std::vector<std::pair<std::string, std::string>>> small_blobs(const fs::path& worktree,
                                                                     const std::set<std::string>& ids) {
  std::string asked;
  for (const std::string& id : ids) asked += id + "\n";
  auto sizes = git_fed(worktree, {"cat-file", "--batch-check"}, asked);
  if (!sizes) return fail(sizes.error());
  if (!sizes->status.success())
    return fail("git cat-file --batch-check failed: " + text::lossy_trimmed(sizes->stderr_bytes));
  // "{id} {type} {size}" a line, or "{id} missing".
  std::string small;
  for (std::string_view line : text::split(sizes->stdout_bytes, '\n')) {
    const auto words = text::split(line, ' ');
    uint64_t size = 0;
    if (words.size() != 3 || words[1] != "blob") continue;
    const auto [end, ec] = std::from_chars(words[2].data(), words[2].data() + words[2].size(), size);
    if (ec == std::errc() && end == words[2].data() + words[2].size() && size < kPointerSizeLimit)
      small += std::string(words[0]) + "\n";
  }
  std::vector<std::pair<std::string, std::string>> out;
  if (small.empty()) return out;
  auto contents = git_fed(worktree, {"cat-file", "--batch"}, small);
  if (!contents) return fail(contents.error());
  if (!contents->status.success())
    return fail("git cat-file --batch failed: " + text::lossy_trimmed(contents->stderr_bytes));
  // "{id} blob {size}" LF, the content, LF; one after the other.
  std::string_view rest = contents->stdout_bytes;
  while (!rest.empty()) {
    const size_t lf = rest.find('\n');
    if (lf == std::string_view::npos) break;
    const auto words = text::split(rest.substr(0, lf), ' ');
    rest.remove_prefix(lf + 1);
    uint64_t size = 0;
    if (words.size() != 3) continue;  // "{id} missing"
    const auto [end, ec] = std::from_chars(words[2].data(), words[2].data() + words[2].size(), size);
    if (ec != std::errc() || size > rest.size()) break;
    out.emplace_back(std::string(words[0]), std::string(rest.substr(0, size)));
    rest.remove_prefix(std::min<size_t>(rest.size(), size + 1));
  }
  return out;
}

// The content ids that the pointers `commit` records name, wherever they
// lie in its tree.
Result<std::set<std::string>> pointer_oids_in(const fs::path& worktree, std::string_view commit) {
  auto out = git(worktree, {"ls-tree", "-r", "-z", std::string(commit)});
  if (!out) return fail(out.error());
  if (!out->status.success())
    return fail("list the large-file pointers of " + std::string(commit) +
                " failed: " + text::lossy_trimmed(out->stderr_bytes));
  // Records "{mode} {type} {id}" TAB {path} NUL; a file, not a link.
  std::set<std::string> ids;
  for (std::string_view record : text::split(out->stdout_bytes, '\0')) {
    const auto words = text::split(record.substr(0, record.find('\t')), ' ');
    if (words.size() == 3 && words[1] == "blob" && (words[0] == "100644" || words[0] == "100755"))
      ids.insert(std::string(words[2]));
  }
  std::set<std::string> oids;
  if (ids.empty()) return oids;
  auto small = small_blobs(worktree, ids);
  if (!small) return fail(small.error());
  for (const auto& [id, content] : *small)
    if (auto pointer = parse_large_file_pointer(content)) oids.insert(std::move(pointer->oid));
  return oids;
}

// Copies the workspace's content of `pointer` into `store`: read without
// following a link, hashed as it goes, and put in place only when it is
// what the pointer names. git-lfs takes any file at an object's place for
// the object, so the copy is written in its own temporary folder beside the
// store ("lfs/tmp"), where a copy cut short is only a leftover, and renamed
// into place once whole.
Status copy_into_store(const fs::path& worktree, const fs::path& store, const LargeFilePointer& pointer) {
  const std::string file = shown_large_file(pointer.path);
  auto from = files::open_regular(object_in_store(workspace_large_file_store(worktree), pointer.oid));
  const fs::path to = object_in_store(store, pointer.oid);
  const fs::path temp = store.parent_path() / "tmp";
  const std::string failed = "copy the large-file content of " + file + " into " + store.string() + ": ";
  if (!from) return fail(failed + from.error());
  std::error_code ec;
  fs::create_directories(to.parent_path(), ec);
  if (!ec) fs::create_directories(temp, ec);
  if (ec) return fail(failed + ec.message());
  auto writer = files::AtomicWriter::open_via(temp, to, 0644);
  if (!writer) return fail(failed + writer.error().text);
  crypto::Sha256 hash;
  uint64_t total = 0;
  bool written = true;
  std::array<char, 65536> buf{};
  while (written) {
    const ssize_t got = ::read(from->get(), buf.data(), buf.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(failed + core::last_os_error());
    }
    if (got == 0) break;
    const std::string_view piece(buf.data(), static_cast<size_t>(got));
    hash.update(piece);
    total += piece.size();
    writer->pending().append(piece);
    written = writer->spill();
  }
  const crypto::Digest digest = hash.finish();
  const std::string oid =
      text::hex_lower(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
  // A writer given up removes what it wrote; one whose write failed (a full
  // disk) answers that failure at its commit, where the content read so far
  // tells nothing.
  if (written && (total != pointer.size || oid != pointer.oid))
    return fail("the workspace's large-file store holds for " + file +
                " other content than its pointer names; undo the change to " + file + ", then retry");
  if (auto done = writer->commit(); !done) return fail(failed + done.error().text);
  return {};
}

// The large-file store the code host serves for a repository it hosts,
// from the repository's checked HTTPS clone address.
std::string managed_large_file_endpoint(std::string_view clone_url) {
  while (clone_url.ends_with('/')) clone_url.remove_suffix(1);
  if (clone_url.ends_with(".git")) clone_url.remove_suffix(4);
  return std::string(clone_url) + ".git/info/lfs";
}

}  // namespace

std::optional<LargeFilePointer> parse_large_file_pointer(std::string_view blob) {
  if (blob.size() >= kPointerSizeLimit || !blob.ends_with('\n')) return std::nullopt;
  blob.remove_suffix(1);
  const auto lines = text::split(blob, '\n');
  if (lines.empty() || (lines.front() != "version https://git-lfs.github.com/spec/v1" &&
                        lines.front() != "version https://hawser.github.com/spec/v1"))
    return std::nullopt;
  std::optional<std::string> oid;
  std::optional<uint64_t> size;
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (line.starts_with("oid sha256:")) {
      const std::string_view hex = line.substr(11);
      if (hex.size() != 64 || !text::is_lower_hex(hex) || oid) return std::nullopt;
      oid = std::string(hex);
    } else if (line.starts_with("size ")) {
      const std::string_view digits = line.substr(5);
      uint64_t n = 0;
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
      if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || size) return std::nullopt;
      size = n;
    } else if (line.find(' ') == std::string_view::npos) {
      return std::nullopt;
    }
  }
  if (!oid || !size) return std::nullopt;
  return LargeFilePointer{{}, std::move(*oid), *size};
}

Result<std::vector<LargeFilePointer>> large_file_pointers_since(const fs::path& worktree, std::string_view base,
                                                                std::string_view commit) {
  std::vector<LargeFilePointer> pointers;
  struct stat st {};
  if (::lstat(workspace_large_file_store(worktree).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return pointers;
  auto changed = blobs_changed_since(worktree, base, commit);
  if (!changed) return fail(changed.error());
  if (changed->empty()) return pointers;
  std::set<std::string> ids;
  for (const ChangedBlob& c : *changed) ids.insert(c.blob);
  auto small = small_blobs(worktree, ids);
  if (!small) return fail(small.error());
  std::map<std::string, LargeFilePointer> by_blob;
  for (const auto& [id, content] : *small)
    if (auto pointer = parse_large_file_pointer(content)) by_blob.emplace(id, std::move(*pointer));
  for (const ChangedBlob& c : *changed) {
    auto found = by_blob.find(c.blob);
    if (found == by_blob.end()) continue;
    pointers.push_back(found->second);
    pointers.back().path = c.path;
  }
  return pointers;
}

Result<std::vector<LargeFilePointer>> large_files_only_in_workspace(const fs::path& worktree, const fs::path& source,
                                                                    std::string_view base, std::string_view commit) {
  auto pointers = large_file_pointers_since(worktree, base, commit);
  if (!pointers) return fail(pointers.error());
  const fs::path own = workspace_large_file_store(worktree);
  std::erase_if(*pointers, [&](const LargeFilePointer& p) { return !store_holds(own, p, false); });
  if (pointers->empty()) return pointers;
  auto store = source_large_file_store(source);
  if (!store) return fail(store.error());
  std::erase_if(*pointers, [&](const LargeFilePointer& p) { return store_holds(*store, p, true); });
  return pointers;
}

std::string large_file_only_here_refusal(const LargeFilePointer& pointer) {
  return "workspace holds " + shown_large_file(pointer.path) +
         ", whose content Git's large-file filter keeps in the workspace's own store alone: neither the checkout's "
         "large-file store holds it nor has a push of the task branch carried it to the remote's; push the task "
         "branch, or once the remote's large-file store holds it fetch it into the checkout (git lfs fetch), or copy "
         "what you need out of the workspace, then retry";
}

std::string large_file_in_no_store_refusal(const LargeFilePointer& pointer) {
  const std::string file = shown_large_file(pointer.path);
  return "workspace holds " + file +
         ", a large-file pointer whose content no large-file store here holds (neither the workspace's nor the "
         "checkout's), so a push would name content no one could fetch; where the remote's large-file store holds "
         "it, fetch it into the checkout (git lfs fetch --all), then retry; else that content is lost, and only "
         "work without " +
         file + " can be pushed";
}

Status carry_large_file_content(const fs::path& worktree, const fs::path& source, std::string_view repo_full_name,
                                std::string_view base, std::string_view head,
                                const std::optional<ManagedRepositoryAccess>& access) {
  auto pointers = large_file_pointers_since(worktree, base, head);
  if (!pointers) return fail(pointers.error());
  if (pointers->empty()) return {};
  // git-lfs finds the remote's store from the settings, the `.lfsconfig`
  // and the remote of the repository it runs in: there, they are the
  // user's, as they are for the user's own push.
  auto gone = source_repository_gone(source, base, worktree);
  if (!gone) return fail(gone.error());
  if (*gone)
    return fail("the checkout " + source.string() +
                " that the task workspace was made from is gone, and only git-lfs run there sends " +
                shown_large_file(pointers->front().path) +
                "'s large-file content where your own push would; move the checkout back, then retry");
  TRY_STATUS(validate_repository_origin(source, repo_full_name));
  TRY_STATUS(validate_repository_push_origin(source, repo_full_name));
  auto store = source_large_file_store(source);
  if (!store) return fail(store.error());
  const fs::path own = workspace_large_file_store(worktree);
  std::vector<const LargeFilePointer*> carried, to_copy, in_no_store;
  std::set<std::string> seen;
  for (const LargeFilePointer& pointer : *pointers) {
    if (!seen.insert(pointer.oid).second) continue;
    if (store_holds(*store, pointer, true)) {
      carried.push_back(&pointer);
    } else if (store_holds(own, pointer, false)) {
      to_copy.push_back(&pointer);
      carried.push_back(&pointer);
    } else {
      in_no_store.push_back(&pointer);
    }
  }
  // git-lfs refuses to send what neither store holds, even where the
  // remote's store has it. Content that a pointer of the base names (a
  // picture moved or copied, whose content the checkout never fetched) is
  // the remote's as much as the base is, and is left to it; anything else
  // is named before anything is written or sent.
  if (!in_no_store.empty()) {
    auto in_base = pointer_oids_in(worktree, base);
    if (!in_base) return fail(in_base.error());
    for (const LargeFilePointer* pointer : in_no_store)
      if (!in_base->contains(pointer->oid)) return fail(large_file_in_no_store_refusal(*pointer));
  }
  for (const LargeFilePointer* pointer : to_copy) TRY_STATUS(copy_into_store(worktree, *store, *pointer));
  if (carried.empty()) return {};
  // What the remote's store lacks of these, git-lfs sends.
  std::vector<std::string> settings = {"-c", "lfs.allowincompletepush=false"};
  if (access) {
    // The access's token goes to whatever server asks git's credential
    // helper for one: only to the code host's store of the repository,
    // whatever the repository's own .lfsconfig names.
    const std::string endpoint = managed_large_file_endpoint(access->clone_url);
    settings.insert(settings.end(), {"-c", "lfs.url=" + endpoint, "-c", "lfs.pushurl=" + endpoint});
  }
  for (size_t at = 0; at < carried.size(); at += kObjectIdsPerPush) {
    std::vector<std::string> args = settings;
    args.insert(args.end(), {"lfs", "push", "--object-id", "origin"});
    const size_t end = std::min(carried.size(), at + kObjectIdsPerPush);
    // A push's time, and a second for each MiB it may send: large files
    // are what the store is for.
    uint64_t limit = git_time_limit_seconds(args);
    for (size_t i = at; i < end; ++i) {
      args.push_back(carried[i]->oid);
      limit = core::saturating_add(limit, carried[i]->size >> 20);
    }
    auto out = access ? git_with_repository_access(source, args, *access, limit) : git_within(source, args, limit);
    if (!out) return fail(out.error());
    if (!out->status.success()) {
      std::string error = "push the large-file content of " + shown_large_file(carried[at]->path) +
                          " to the remote's large-file store failed: " + text::lossy_trimmed(out->stderr_bytes);
      return fail(access ? without_token(std::move(error), access->token) : std::move(error));
    }
  }
  return {};
}

std::vector<std::string> large_file_filter_off() {
  return {"-c", "filter.lfs.clean=",   "-c", "filter.lfs.smudge=",
          "-c", "filter.lfs.process=", "-c", "filter.lfs.required=false"};
}

}  // namespace local_harness
