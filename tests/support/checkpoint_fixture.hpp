#pragma once
// Workspace checkpoints for tests: a snapshot commit of changed files on top
// of a checkout's HEAD, carried in a git bundle, and the encrypted artifact
// made from it by node's own AES-256-GCM (so that the program's reader is
// checked against an independent writer).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

struct CheckpointSnapshot {
  std::string bundle;  // the bundle file's bytes
  std::string commit;  // the snapshot commit
};

// Commits, in a scratch clone of the checkout, "file.txt" changed and
// "restored.txt" added on top of the checkout's HEAD, points each reference
// at that commit and bundles them with HEAD as the prerequisite. With no
// references the bundle lists none (its header line is dropped). Throws when
// git fails.
CheckpointSnapshot make_checkpoint_snapshot(const std::filesystem::path& checkout,
                                            const std::vector<std::string>& refs);

// "TVCP1", nonce, ciphertext and tag written by node's crypto module;
// nothing when node is not installed.
std::optional<std::string> node_seal_checkpoint(std::string_view key, std::string_view bundle);

// The bundle inside an artifact, opened by node's own AES-256-GCM with the
// nonce at offset 5; nothing when node is not installed. Throws when the
// magic is wrong or the tag does not authenticate.
std::optional<std::string> node_open_checkpoint(std::string_view key, std::string_view artifact);

// A file "precious.txt" below 40 folders of 150-byte names inside `top`,
// made the way an agent can, a folder at a time through descriptors: its
// path, some 6,000 bytes, is longer than any call takes whole, and git
// cannot see it. Its folders go with the object (std::filesystem cannot
// remove them).
class DeepFile {
 public:
  DeepFile(std::filesystem::path top, std::string_view content);
  ~DeepFile();
  DeepFile(const DeepFile&) = delete;
  DeepFile& operator=(const DeepFile&) = delete;

  // The file's path relative to `top`.
  const std::filesystem::path& rel() const { return rel_; }
  // Its content, reached the same way; nothing when it is gone.
  std::optional<std::string> read() const;

 private:
  std::filesystem::path top_;
  std::filesystem::path rel_;
};

}  // namespace testing_support
