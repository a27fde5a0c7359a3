/*
 * Builds checkpoint bundles by running git in a scratch clone, and seals or opens them with small
 * node scripts that exchange files with the test through a temporary directory. Shell commands
 * whose failure matters go through one helper that throws, so a git or node error surfaces as an
 * exception, while a missing node is answered with nothing. The deep file is made and read through
 * folder descriptors instead, one path component at a time.
 */
#include "support/checkpoint_fixture.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>

#include "core/files.hpp"
#include "core/os.hpp"
#include "core/remove_tree.hpp"

#include "support/test_support.hpp"

namespace testing_support {

namespace {

// Keeps a path with spaces as one shell word; the path itself has to be free of single quotes.
std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

// Trailing line feeds and spaces are cut so that an answer such as a commit id can be pasted
// straight into the next command.
std::string run(const std::string& line) {
  auto r = sh(line + " 2>&1");
  if (r.code != 0) throw std::runtime_error("command failed: " + line + "\n" + r.out);
  while (!r.out.empty() && (r.out.back() == '\n' || r.out.back() == ' ')) r.out.pop_back();
  return r.out;
}

}  // namespace

CheckpointSnapshot make_checkpoint_snapshot(const fs::path& checkout, const std::vector<std::string>& refs) {
  const fs::path scratch = make_temp_dir("snapshot");
  const fs::path clone = scratch / "clone";
  run("git clone -q " + q(checkout) + " " + q(clone));
  const std::string in = "cd " + q(clone) + " && ";
  // Read before the snapshot is committed: afterwards HEAD is the snapshot, and the bundle would
  // exclude the very commit it has to carry.
  const std::string head = run(in + "git rev-parse HEAD");
  write_text(clone / "file.txt", "changed by the checkpoint\n");
  write_text(clone / "restored.txt", "new in the checkpoint\n");
  // The identity is given on the command line so that the commit works where git has no user
  // configured.
  run(in + "git add -A && git -c user.email=s@example.invalid -c user.name=S commit -q -m snapshot");
  CheckpointSnapshot out;
  out.commit = run(in + "git rev-parse HEAD");
  // git bundles references, so with none asked for a placeholder is bundled and its header line is
  // cut out afterwards.
  std::vector<std::string> named = refs.empty() ? std::vector<std::string>{"refs/tessivar/checkpoints/dropped"} : refs;
  std::string list;
  for (const std::string& ref : named) {
    run(in + "git update-ref " + ref + " HEAD");
    list += " " + ref;
  }
  // `^head` leaves out the history the checkout already has, so the bundle opens only in a
  // repository that holds that commit. The output path is relative to the clone, which puts the
  // file in the scratch folder.
  run(in + "git bundle create -q ../out.bundle" + list + " ^" + head);
  out.bundle = read_text(scratch / "out.bundle");
  if (refs.empty()) {
    // A header line is "<id> <ref>" and a line feed. The search finds the space after the id, and
    // going back to the previous line feed gives the line's start. With a 40-digit id starting at
    // 100, `line` is 140 and 140 + 35 - 100 = 75 bytes go: the id, the space, the 33-byte name and
    // the line feed.
    const size_t line = out.bundle.find(" refs/tessivar/checkpoints/dropped\n");
    const size_t start = out.bundle.rfind('\n', line) + 1;
    out.bundle.erase(start, line + std::string_view(" refs/tessivar/checkpoints/dropped\n").size() - start);
  }
  return out;
}

// The artifact is 33 bytes longer than the bundle: 5 of magic, 12 of nonce and 16 of tag, so 100
// bytes become 133. AES-256 needs a 32-byte key; with another length node fails and this throws.
std::optional<std::string> node_seal_checkpoint(std::string_view key, std::string_view bundle) {
  if (sh("command -v node >/dev/null 2>&1").code != 0) return std::nullopt;
  const fs::path dir = make_temp_dir("node-seal");
  write_text(dir / "key", key);
  write_text(dir / "bundle", bundle);
  write_text(dir / "seal.js", R"(
const crypto = require('crypto'); const fs = require('fs');
const dir = process.argv[2];
const nonce = crypto.randomBytes(12);
const c = crypto.createCipheriv('aes-256-gcm', fs.readFileSync(dir + '/key'), nonce);
const body = Buffer.concat([c.update(fs.readFileSync(dir + '/bundle')), c.final()]);
fs.writeFileSync(dir + '/artifact', Buffer.concat([Buffer.from('TVCP1'), nonce, body, c.getAuthTag()]));
)");
  run("node " + q(dir / "seal.js") + " " + q(dir));
  return read_text(dir / "artifact");
}

// Of a 133-byte artifact, bytes 5 to 16 are the nonce, 17 to 116 the ciphertext and the last 16
// the tag. The script writes the bundle after final() has accepted the tag, so a bad tag leaves no
// output and node's failing status becomes the exception.
std::optional<std::string> node_open_checkpoint(std::string_view key, std::string_view artifact) {
  if (sh("command -v node >/dev/null 2>&1").code != 0) return std::nullopt;
  const fs::path dir = make_temp_dir("node-open");
  write_text(dir / "key", key);
  write_text(dir / "artifact", artifact);
  write_text(dir / "open.js", R"(
const crypto = require('crypto'); const fs = require('fs');
const dir = process.argv[2];
const a = fs.readFileSync(dir + '/artifact');
if (a.subarray(0, 5).toString() !== 'TVCP1') process.exit(3);
const d = crypto.createDecipheriv('aes-256-gcm', fs.readFileSync(dir + '/key'), a.subarray(5, 17));
d.setAuthTag(a.subarray(a.length - 16));
fs.writeFileSync(dir + '/bundle', Buffer.concat([d.update(a.subarray(17, a.length - 16)), d.final()]));
)");
  run("node " + q(dir / "open.js") + " " + q(dir));
  return read_text(dir / "bundle");
}

DeepFile::DeepFile(fs::path top, std::string_view content) : top_(std::move(top)) {
  const std::string name(150, 'd');
  core::UniqueFd top_fd(::open(top_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!top_fd) throw std::runtime_error("open " + top_.string() + " failed");
  core::UniqueFd deepest(make_folder_chain_at(top_fd.get(), 40, name));
  // The relative path comes to 40 * 151 + 12 = 6052 bytes, beyond Linux's 4096-byte path limit,
  // though each name stays below the 255-byte limit for one component.
  for (int i = 0; i < 40; ++i) rel_ /= name;
  rel_ /= "precious.txt";
  core::UniqueFd file(::openat(deepest.get(), "precious.txt", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  // A constructor that throws gets no destructor call, so the folders are removed here.
  if (!file || ::write(file.get(), content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
    (void)files::remove_tree(top_ / name);
    throw std::runtime_error("write the deep file failed");
  }
}

// The first component of `rel_` is the outermost of the 40 folders; removing it takes the chain
// and leaves `top_` itself.
DeepFile::~DeepFile() { (void)files::remove_tree(top_ / *rel_.begin()); }

// Goes down one openat per folder, so no call sees the long path. A folder that cannot be opened
// ends the walk with nothing, and O_NOFOLLOW makes a symbolic link in the file's place count as
// gone too.
std::optional<std::string> DeepFile::read() const {
  core::UniqueFd at(::open(top_.c_str(), files::kFolderNoFollowFlags));
  for (const fs::path& part : rel_.parent_path()) {
    if (!at) return std::nullopt;
    at = core::UniqueFd(::openat(at.get(), part.c_str(), files::kFolderNoFollowFlags));
  }
  if (!at) return std::nullopt;
  core::UniqueFd file(::openat(at.get(), rel_.filename().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!file) return std::nullopt;
  auto content = files::read_to_end(file.get());
  if (!content) return std::nullopt;
  return *content;
}

}  // namespace testing_support
