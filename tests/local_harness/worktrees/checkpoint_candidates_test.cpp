// What may enter a checkpoint: names, places, kinds, sizes and content.
#include "local_harness/worktrees/checkpoint_candidates.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include "core/os.hpp"
#include "core/remove_tree.hpp"
#include "support/test_support.hpp"

namespace {

using namespace local_harness;
namespace fs = std::filesystem;
using testing_support::make_temp_dir;
using testing_support::write_text;

void sized(const fs::path& p, uint64_t size) {
  fs::create_directories(p.parent_path());
  write_text(p, "");
  fs::resize_file(p, size);
}

TEST(CheckpointCandidates, NamesPlacesKindsAndSizes) {
  const fs::path root = make_temp_dir("cands");
  struct Case {
    std::string path;
    std::function<void()> make;
    std::optional<std::string> reason;
    uint64_t total_after;
  };
  auto text_at = [&](const std::string& p, const std::string& body) {
    return [=] {
      fs::create_directories((root / p).parent_path());
      write_text(root / p, body);
    };
  };
  auto nothing = [] {};
  const std::optional<std::string> taken;
  const Case cases[] = {
      {"../x", nothing, "unsafe", 0},
      {"a\\b", nothing, "unsafe", 0},
      {"/etc/passwd", nothing, "unsafe", 0},
      {"config/.ENV.Local", text_at("config/.ENV.Local", "x"), "secret", 0},
      {".env/inside.txt", text_at(".env/inside.txt", "plain\n"), taken, 6},
      {"deep/.Claude/x/y.txt", text_at("deep/.Claude/x/y.txt", "x"), "secret", 6},
      {"a/.config/anthropic/k", text_at("a/.config/anthropic/k", "x"), "secret", 6},
      {"a/.config/x/anthropic/k", text_at("a/.config/x/anthropic/k", "ok"), taken, 8},
      {".pem", text_at(".pem", "x"), "secret", 8},
      {"certs/server.PFX", text_at("certs/server.PFX", "x"), "secret", 8},
      {"credentials.json", text_at("credentials.json", "x"), "secret", 8},
      {"deleted.txt", nothing, taken, 8},
      {"link-ok", [&] { fs::create_symlink("file-target", root / "link-ok"); write_text(root / "file-target", "t"); },
       "unsafe", 8},
      {"link-dangling", [&] { fs::create_symlink("missing", root / "link-dangling"); }, taken, 8},
      {"dir", [&] { fs::create_directories(root / "dir"); }, "unsafe", 8},
      {"empty.txt", text_at("empty.txt", ""), taken, 8},
      {"exact.bin", [&] { sized(root / "exact.bin", kCheckpointFileLimitBytes); }, "unscannable", 8},
      {"over.bin", [&] { sized(root / "over.bin", kCheckpointFileLimitBytes + 1); }, "oversized", 8},
      {"big/pnpm-lock.yaml", [&] { sized(root / "big/pnpm-lock.yaml", 2 << 20); }, taken, 8 + (2 << 20)},
      {"big/other.yaml", [&] { sized(root / "big/other.yaml", 2 << 20); }, "unscannable", 8 + (2 << 20)},
      {"key.txt", text_at("key.txt", "x\n-----BEGIN OPENSSH PRIVATE KEY-----\n"), "secret", 8 + (2 << 20)},
  };
  uint64_t total = 0;
  for (const auto& c : cases) {
    c.make();
    EXPECT_EQ(classify_checkpoint_candidate(root, c.path, total), c.reason) << c.path;
    EXPECT_EQ(total, c.total_after) << c.path;
  }
}

TEST(CheckpointCandidates, TheRunningTotalRefusesOnlyTheFileThatCrossesIt) {
  const fs::path root = make_temp_dir("cands-total");
  sized(root / "a.lock", 2);
  write_text(root / "b.txt", "0123456789012345");
  write_text(root / "c.txt", "01234");
  uint64_t total = kCheckpointTotalLimitBytes - 10;
  EXPECT_EQ(classify_checkpoint_candidate(root, "b.txt", total), "oversized");
  EXPECT_EQ(total, kCheckpointTotalLimitBytes - 10);
  EXPECT_EQ(classify_checkpoint_candidate(root, "c.txt", total), std::nullopt);
  EXPECT_EQ(total, kCheckpointTotalLimitBytes - 5);
}

TEST(CheckpointCandidates, AFileThatCannotBeLookedAtIsNeverTakenUnscanned) {
  // git reaches a path of 4,090 bytes from the workspace's top; joined to
  // the workspace it is too long for the system.
  const fs::path root = make_temp_dir("cands-unlooked");
  const std::string name(200, 'l');
  const size_t want = PATH_MAX - 6;
  fs::path rel;
  size_t levels = 0;
  while (rel.native().size() + name.size() + 1 + 50 < want) {
    rel /= name;
    ++levels;
  }
  const std::string file(want - rel.native().size() - 1, 'k');
  rel /= file;
  {
    core::UniqueFd top(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    core::UniqueFd deepest(testing_support::make_folder_chain_at(top.get(), levels, name));
    core::UniqueFd key(::openat(deepest.get(), file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    const std::string body = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
    ASSERT_EQ(::write(key.get(), body.data(), body.size()), static_cast<ssize_t>(body.size()));
  }
  uint64_t total = 0;
  EXPECT_EQ(classify_checkpoint_candidate(root, rel.string(), total), "unscannable");
  // A file in a folder that cannot be searched.
  write_text(root / "closed" / "key.txt", "-----BEGIN OPENSSH PRIVATE KEY-----\n");
  fs::permissions(root / "closed", fs::perms::owner_read);
  if (::geteuid() != 0) {
    EXPECT_EQ(classify_checkpoint_candidate(root, "closed/key.txt", total), "unscannable");
  }
  fs::permissions(root / "closed", fs::perms::owner_all);
  EXPECT_EQ(total, 0u);
  ASSERT_TRUE(files::remove_tree(root / name));
}

TEST(CheckpointCandidates, ContentScan) {
  const std::string tail15(15, 'a'), tail16(16, 'b');
  const std::string jwt = "eyJ" + std::string(17, 'h') + "." + std::string(10, 'p') + "." + std::string(10, 's');
  const std::pair<std::string, bool> cases[] = {
      {"nothing to see", false},
      {"-----BEGIN PRIVATE KEY-----", true},
      {"-----begin rsa private key-----", true},
      {"token GitHub_PAT_x", true},
      {"export OPENAI_API_KEY=abc", true},
      {"Supabase_Service_Role_Key=", true},
      {"sk-ant-" + tail15, false},
      {"sk-ant-" + tail16, true},
      {"key=SK-PROJ-" + tail16, true},
      {"\"ghp_" + tail16 + "\"", true},
      {"x-glpat-" + tail16, true},
      {"xghp_" + tail16, false},
      {"9gho_" + tail16, false},
      {"_sk_live_" + tail16, false},
      {" xai-" + tail16, true},
      {"ghs_" + tail15 + "!", false},
      {"auth: Bearer " + jwt + ",", true},
      {"EYJ" + jwt.substr(3), false},
      {jwt.substr(0, 8) + "+" + jwt.substr(8), false},
      {"eyJ" + std::string(16, 'h') + "." + std::string(10, 'p') + "." + std::string(10, 's'), false},
      {"\xff\xfe" "ghr_" + tail16, true},
      {"a\xc2\xa0" + jwt, true},
      {"------BEGIN OPENSSH PRIVATE KEY-----", true},
      {"\xe2\x82-----BEGIN PRIVATE KEY-----", true},
      {"github\xff_pat_", false},
      {"sk_live_" + tail16, true},
      {"xai_api_key" + tail16, false},
  };
  for (const auto& [text, secret] : cases) EXPECT_EQ(checkpoint_bytes_contain_secret(text), secret) << text;

  const fs::path dir = make_temp_dir("scan");
  write_text(dir / "s.txt", "ok " + jwt);
  EXPECT_TRUE(checkpoint_file_contains_secret(dir / "s.txt"));
  write_text(dir / "plain.txt", "ok");
  EXPECT_FALSE(checkpoint_file_contains_secret(dir / "plain.txt"));
  fs::create_symlink("plain.txt", dir / "link");
  EXPECT_TRUE(checkpoint_file_contains_secret(dir / "link"));
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_TRUE(checkpoint_file_contains_secret(dir / "fifo"));
  // Only the first MiB of a lockfile is read.
  std::string lock(kCheckpointScanLimitBytes, 'a');
  lock += "-----BEGIN PRIVATE KEY-----";
  write_text(dir / "yarn.lock", lock);
  EXPECT_FALSE(checkpoint_file_contains_secret(dir / "yarn.lock"));

  EXPECT_TRUE(checkpoint_path_is_known_lockfile("sub/Cargo.LOCK"));
  EXPECT_FALSE(checkpoint_path_is_known_lockfile("sub/"));
  EXPECT_EQ(to_json(CheckpointExclusion{"a", "secret"}).dump(), R"({"path":"a","reason":"secret"})");
}

}  // namespace
