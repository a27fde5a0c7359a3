// Copying selected local configuration into a workspace, and resource needs.
#include "local_harness/worktrees/local_config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/test_support.hpp"

namespace {

using namespace local_harness;
namespace fs = std::filesystem;
using testing_support::file_mode;
using testing_support::make_temp_dir;
using testing_support::read_text;
using testing_support::write_text;

// Shared by the tests for a path refused by its spelling and for one that leads out through a
// linked folder. The path follows exactly as the caller gave it, so an empty path leaves the bare
// prefix.
const std::string kUnsafe = "local config path must be a safe repo-relative file path: ";

// A fresh checkout, workspace and outside folder for each test. Members initialise in declaration
// order, so base must stay first: the other three are built from it.
struct Roots {
  fs::path base = make_temp_dir("cfg");
  fs::path src = base / "checkout";
  fs::path ws = base / "workspace";
  fs::path outside = base / "outside";
  Roots() {
    fs::create_directories(ws);
    fs::create_directories(outside);
    write_text(src / "local.json", "local");
    write_text(src / "deep" / "dir" / "file", "deep");
    write_text(src / "a" / "b", "ab");
    write_text(src / "tracked.txt", "checkout");
    // The same name with different text on each side shows whether a copy overwrote the
    // workspace's file.
    write_text(ws / "tracked.txt", "workspace");
    ::chmod((src / "local.json").c_str(), 0640);
  }
  Status copy(std::vector<std::string> paths) { return copy_selected_local_config_files(src, ws, paths); }
  // Folds success and failure into one string, so a single comparison checks both the outcome and
  // the exact message.
  std::string error(std::vector<std::string> paths) {
    auto r = copy(std::move(paths));
    return r ? std::string("ok") : r.error();
  }
};

TEST(LocalConfigCopy, CopiesSkipsAndRefusesByThePathRules) {
  Roots r;
  EXPECT_EQ(r.error({}), "ok");
  // The secret rule goes by the file name's start and is case-sensitive: ".envrc" and
  // "config/.env.production" are caught, while ".ENV" and "secrets.env" get as far as the
  // existence check and fail there.
  const std::pair<std::string, std::string> cases[] = {
      {"", kUnsafe},
      {"/etc/hosts", kUnsafe + "/etc/hosts"},
      {"../x", kUnsafe + "../x"},
      {"./x", kUnsafe + "./x"},
      {"a/../b", kUnsafe + "a/../b"},
      {".", kUnsafe + "."},
      {".env", "refusing to copy secret file into worktree: .env — pass env keys via spawn env_allowlist instead"},
      {"config/.env.production",
       "refusing to copy secret file into worktree: config/.env.production — pass env keys via spawn env_allowlist "
       "instead"},
      {".envrc", "refusing to copy secret file into worktree: .envrc — pass env keys via spawn env_allowlist instead"},
      {".ENV", "selected local config does not exist: .ENV"},
      {"env", "selected local config does not exist: env"},
      {"secrets.env", "selected local config does not exist: secrets.env"},
      {"deep", "local config must be a regular file: " + (r.src / "deep").string()},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(r.error({path}), expected) << path;

  // An inner "." or a doubled or trailing slash is accepted, unlike a leading "./". The last entry
  // names the third one's file again, which the workspace holds by then.
  ASSERT_EQ(r.error({"local.json", "a/./b", "deep/dir/file", "tracked.txt", "deep//dir/file/"}), "ok");
  EXPECT_EQ(read_text(r.ws / "local.json"), "local");
  EXPECT_EQ(file_mode(r.ws / "local.json"), 0640u);
  EXPECT_EQ(read_text(r.ws / "a" / "b"), "ab");
  EXPECT_EQ(read_text(r.ws / "deep" / "dir" / "file"), "deep");
  EXPECT_EQ(read_text(r.ws / "tracked.txt"), "workspace");

  // The first refusal ends the list; earlier copies stay.
  write_text(r.src / "one", "1");
  EXPECT_EQ(r.error({"one", "../x", "never"}), kUnsafe + "../x");
  EXPECT_TRUE(fs::exists(r.ws / "one"));
}

TEST(LocalConfigCopy, LinksAtTheSourceAreRefusedOrSkipped) {
  Roots r;
  write_text(r.outside / "secret", "outside");
  fs::create_symlink(r.outside / "secret", r.src / "link");
  fs::create_symlink(r.base / "nowhere", r.src / "dangling");
  // The link's target is a regular file, so the type check must look at the link itself. The
  // dangling link is reported as missing instead.
  EXPECT_EQ(r.error({"link"}), "local config must be a regular file: " + (r.src / "link").string());
  EXPECT_EQ(r.error({"dangling"}), "selected local config does not exist: dangling");
  // Skipped when the workspace already has the file.
  write_text(r.ws / "link", "mine");
  // The same path was refused above, so a file present in the workspace settles the matter before
  // the source's type is looked at.
  EXPECT_EQ(r.error({"link"}), "ok");
  EXPECT_EQ(read_text(r.ws / "link"), "mine");

  // A checkout folder that leads out.
  fs::create_directory_symlink(r.outside, r.src / "out");
  EXPECT_EQ(r.error({"out/secret"}), kUnsafe + "out/secret");
  // The refusal has to come before any parent folder is created.
  EXPECT_FALSE(fs::exists(r.ws / "out"));

  // A FIFO is no regular file, and reading it never blocks.
  ASSERT_EQ(::mkfifo((r.src / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(r.error({"fifo"}), "local config must be a regular file: " + (r.src / "fifo").string());
}

TEST(LocalConfigCopy, NothingIsWrittenOutsideTheWorkspace) {
  Roots r;
  // A workspace folder that is a link to an outside folder.
  fs::create_directory_symlink(r.outside, r.ws / "deep");
  EXPECT_EQ(r.error({"deep/dir/file"}), kUnsafe + "deep/dir/file");
  // Removes only the link, so that a real folder can take its place.
  fs::remove(r.ws / "deep");
  // Deeper down, too.
  fs::create_directories(r.ws / "deep");
  fs::create_directory_symlink(r.outside, r.ws / "deep" / "dir");
  EXPECT_EQ(r.error({"deep/dir/file"}), kUnsafe + "deep/dir/file");
  // A dangling link where the file would go is never written through.
  fs::create_symlink(r.outside / "planted", r.ws / "local.json");
  auto through = r.copy({"local.json"});
  ASSERT_FALSE(through);
  // A dangling link does not count as a file already present, so the copy is attempted and fails
  // on creation instead of being skipped.
  EXPECT_TRUE(through.error().starts_with("copy " + (r.src / "local.json").string() + ": File exists"))
      << through.error();
  // Covers all three attempts above, since nothing in this test puts a file there itself.
  EXPECT_TRUE(fs::is_empty(r.outside));

  // A file where a folder should be.
  write_text(r.ws / "a", "file");
  EXPECT_TRUE(r.error({"a/b"}).starts_with("create local config parent: ")) << r.error({"a/b"});
}

TEST(ResourceNeeds, FoldTrimLowerDedupeAndSort) {
  // The inner space, tab and space become one space, giving "gpu large", which the second entry
  // repeats; blank entries are dropped.
  EXPECT_EQ(normalize_resource_needs({"  GPU \t Large\n", "gpu large", "", "  "}),
            std::vector<std::string>{"gpu large"});
  EXPECT_EQ(normalize_resource_needs({"b", "A", "a"}), (std::vector<std::string>{"a", "b"}));
  // Only ASCII letters are lowered: "G" changes, the bytes C3 96 do not. The literal is split
  // because "e" would otherwise be read as another hex digit of the escape.
  EXPECT_EQ(normalize_resource_needs({"Gr\xC3\x96\xC3\x9F"
                                      "e"}),
            std::vector<std::string>{"gr\xC3\x96\xC3\x9F"
                                     "e"});
  // Wide Unicode spaces fold too. Sorting is by byte value, so C3 A9 comes after "z" (7A).
  EXPECT_EQ(normalize_resource_needs({"x\u3000\u2003y", "\xC3\xA9", "Z"}),
            (std::vector<std::string>{"x y", "z", "\xC3\xA9"}));
  EXPECT_TRUE(normalize_resource_needs({}).empty());
}

}  // namespace
