// The walks of folder trees by descriptor: links, FIFOs, depth and paths too
// long, never following a link nor taking a folder swapped in meanwhile.
#include "core/folder_walk.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>

#include "core/os.hpp"
#include "core/remove_tree.hpp"
#include "support/test_support.hpp"

namespace folder_walk_test {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;

std::optional<files::BelowFound> link_at(const fs::path& path) {
  return files::BelowFound{files::BelowFound::Kind::Link, path};
}

TEST(FolderWalk, FirstLinkBelowFindsALinkAtAnyDepthWithoutFollowingOne) {
  const fs::path top = test_home() / "walk";
  fs::create_directories(top / "a" / "b" / "c");
  fs::create_directories(top / "empty");
  write_text(top / "a" / "b" / "c" / "file", "x");
  ASSERT_EQ(::mkfifo((top / "a" / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(*files::first_link_below(top), std::nullopt);
  // Found when asked for, as what it is; and nothing makes the walk wait on it.
  EXPECT_EQ(*files::first_link_below(top, {}, files::Specials::Report),
            std::optional<files::BelowFound>({files::BelowFound::Kind::Special, "a/fifo"}));

  // A link of each kind, wherever it sits, is found and never entered.
  const fs::path elsewhere = test_home() / "elsewhere";
  fs::create_directories(elsewhere / "inner");
  fs::create_symlink(elsewhere / "missing", elsewhere / "inner" / "dangling");
  const std::pair<fs::path, fs::path> links[] = {
      {"a/b/c/to-folder", elsewhere},
      {"a/b/to-file", top / "a" / "b" / "c" / "file"},
      {"dangling", elsewhere / "missing"},
      {"empty/to-self", top},
  };
  for (const auto& [at, target] : links) {
    fs::create_symlink(target, top / at);
    auto found = files::first_link_below(top);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(*found, link_at(at));
    fs::remove(top / at);
  }

  // An entry of the folder itself that is passed over is not looked at; the
  // same name deeper down is.
  auto at_top = [](const fs::path& folder, std::string_view name, std::span<const std::string>) {
    return folder.empty() && name == "skipped";
  };
  fs::create_directories(top / "skipped");
  fs::create_symlink(elsewhere, top / "skipped" / "link");
  EXPECT_EQ(*files::first_link_below(top, at_top), std::nullopt);
  fs::create_directories(top / "a" / "skipped");
  fs::create_symlink(elsewhere, top / "a" / "skipped" / "link");
  EXPECT_EQ(*files::first_link_below(top, at_top), link_at("a/skipped/link"));
  // What is passed over may depend on the folder's other names.
  auto beside_mark = [](const fs::path&, std::string_view name, std::span<const std::string> names) {
    return name == "skipped" && std::ranges::find(names, "mark") != names.end();
  };
  write_text(top / "a" / "mark", "");
  EXPECT_EQ(*files::first_link_below(top, beside_mark), link_at("skipped/link"));
  write_text(top / "mark", "");
  EXPECT_EQ(*files::first_link_below(top, beside_mark), std::nullopt);

  // The folder itself must be one, not a link to one.
  fs::create_symlink(top, test_home() / "walk-link");
  EXPECT_EQ(files::first_link_below(test_home() / "walk-link").error(),
            (test_home() / "walk-link").string() + ": " + core::os_error(ENOTDIR));
  EXPECT_EQ(files::first_link_below(test_home() / "absent").error(),
            (test_home() / "absent").string() + ": " + core::os_error(ENOENT));
}

TEST(FolderWalk, FirstLinkBelowGoesByNameToItsDepthLimitHoldingADescriptorALevel) {
  // Folders with long names, three at each level, as deep as the walk goes:
  // their paths outgrow PATH_MAX many times over.
  const fs::path top = test_home() / "deep-walk";
  fs::create_directories(top);
  const std::string name(200, 'n');
  core::UniqueFd deepest_fd(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  fs::path rel;
  for (size_t level = 0; level < files::kMaxLinkWalkDepth; ++level) {
    for (const char* side : {"s1", "s2"}) core::UniqueFd(make_folder_chain_at(deepest_fd.get(), 1, side));
    deepest_fd = core::UniqueFd(make_folder_chain_at(deepest_fd.get(), 1, name));
    rel /= name;
  }
  ASSERT_GT(rel.string().size(), size_t{4 * PATH_MAX});
  ASSERT_EQ(::symlinkat("/", deepest_fd.get(), "root"), 0);
  Result<std::optional<files::BelowFound>> found;
  {
    // A descriptor for each level and a few besides, not one for each
    // folder seen and still to enter.
    SoftDescriptorLimit limit(static_cast<uint64_t>(lowest_free_descriptor()) + files::kMaxLinkWalkDepth + 8);
    found = files::first_link_below(top);
  }
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, link_at(rel / "root"));

  // A chain of thousands below, whose path no call could open whole, is
  // reported at its first folder past the limit rather than entered.
  ASSERT_EQ(::unlinkat(deepest_fd.get(), "root", 0), 0);
  EXPECT_EQ(*files::first_link_below(top), std::nullopt);
  core::UniqueFd(make_folder_chain_at(deepest_fd.get(), 2500));
  found = files::first_link_below(top);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, std::optional<files::BelowFound>({files::BelowFound::Kind::TooDeep, rel / "d"}));
  ASSERT_TRUE(files::remove_tree(top));
}

TEST(FolderWalk, WalkBelowReportsTheFirstPlaceOnEachBranchAPathCannotReach) {
  using Kind = files::OutOfReach::Kind;
  using Found = std::vector<files::OutOfReach>;
  const fs::path top = test_home() / "reach";
  fs::create_directories(top / "a" / "bb");
  write_text(top / "a" / "bb" / "file.txt", "x");  // 13 bytes
  write_text(top / "s", "x");
  // A file passes the limit by its own path, a folder by its path and "/".
  const std::pair<size_t, Found> cases[] = {
      {13, {}},
      {12, {{Kind::TooLong, "a/bb/file.txt"}}},
      {5, {{Kind::TooLong, "a/bb/file.txt"}}},
      {4, {{Kind::TooLong, "a/bb"}}},
      {1, {{Kind::TooLong, "a"}}},
  };
  for (const auto& [max_path, found] : cases) {
    auto out = files::walk_below(top, max_path, ".git", {});
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->out_of_reach, found) << "limit " << max_path;
  }

  // The boundary entry is passed over at the top, and a folder below it
  // that holds one is not entered; a deep chain anywhere else is found at
  // its first folder past the limit, as is a folder past the walk's depth.
  const std::string name(150, 'n');
  fs::create_directories(top / ".git");
  make_folder_chain(top / ".git", 40, name);
  fs::create_directories(top / "nested" / ".git");
  make_folder_chain(top / "nested", 40, name);
  make_folder_chain(top / "a", 40, name);
  make_folder_chain(top, files::kMaxLinkWalkDepth + 5, "d");
  fs::path too_long = "a";
  while (too_long.native().size() + 1 <= PATH_MAX - 1) too_long /= name;
  fs::path too_deep;
  for (size_t i = 0; i <= files::kMaxLinkWalkDepth; ++i) too_deep /= "d";
  auto out = files::walk_below(top, PATH_MAX - 1, ".git", {});
  ASSERT_TRUE(out) << out.error();
  std::ranges::sort(out->out_of_reach, {}, [](const files::OutOfReach& f) { return f.path.native(); });
  EXPECT_EQ(out->out_of_reach, (Found{{Kind::TooLong, too_long}, {Kind::TooDeep, too_deep}}));

  // A folder that cannot be opened is reported, and not the walk's error;
  // the folder walked itself must open.
  if (::geteuid() != 0) {
    fs::create_directories(top / "closed" / "inside");
    fs::permissions(top / "closed", fs::perms::none);
    out = files::walk_below(top, PATH_MAX - 1, ".git", {});
    fs::permissions(top / "closed", fs::perms::owner_all);
    ASSERT_TRUE(out) << out.error();
    EXPECT_NE(std::ranges::find(out->out_of_reach, files::OutOfReach{Kind::Unreadable, "closed"}),
              out->out_of_reach.end());
  }
  EXPECT_EQ(files::walk_below(test_home() / "absent", 100, ".git", {}).error(),
            (test_home() / "absent").string() + ": " + core::os_error(ENOENT));
  ASSERT_TRUE(files::remove_tree(top));
}

TEST(FolderWalk, WalkBelowStopsAtAWatchedSpecialAndWalksTheTreesBelowBoundariesForThem) {
  const fs::path top = test_home() / "watch";
  auto fifo = [](const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path; };
  fs::create_directories(top / "a" / "b");
  fs::create_directories(top / ".git");
  fifo(top / "a" / "other");                                        // not a watched name
  fs::create_symlink(top / "a" / "other", top / "a" / ".watched");  // never followed
  write_text(top / ".watched", "x");
  fifo(top / ".git" / ".watched");  // the top's boundary is never walked
  // Another tree: walked for the watched names and further trees only, so
  // that a path too long there is not out of reach.
  fs::create_directories(top / "nested" / ".git");
  fs::create_directories(top / "nested" / "in" / "inner" / ".git");
  fifo(top / "nested" / ".git" / ".watched");
  make_folder_chain(top / "nested", 40, std::string(150, 'n'));
  const std::array<std::string_view, 1> watched = {".watched"};
  auto walked = files::walk_below(top, PATH_MAX - 1, ".git", watched);
  ASSERT_TRUE(walked) << walked.error();
  std::ranges::sort(walked->bounded);
  EXPECT_EQ(walked->special, std::nullopt);
  EXPECT_EQ(walked->bounded, (std::vector<fs::path>{"nested", "nested/in/inner"}));
  EXPECT_TRUE(walked->out_of_reach.empty());
  // Without watched names the other trees are not walked into.
  walked = files::walk_below(top, PATH_MAX - 1, ".git", {});
  ASSERT_TRUE(walked) << walked.error();
  EXPECT_EQ(walked->bounded, std::vector<fs::path>{"nested"});

  // A watched special anywhere, in the other trees too, ends the walk.
  for (const fs::path& at : {fs::path("a/b/.watched"), fs::path("nested/in/.watched")}) {
    fifo(top / at);
    walked = files::walk_below(top, PATH_MAX - 1, ".git", watched);
    ASSERT_TRUE(walked) << walked.error();
    EXPECT_EQ(walked->special, at);
    fs::remove(top / at);
  }
  ASSERT_TRUE(files::remove_tree(top));
}

TEST(FolderWalk, WalkBelowAsksOfEachFolderWhetherToPassItOverOnceWhatLiesBesideItWasLookedAt) {
  using Kind = files::OutOfReach::Kind;
  const fs::path top = test_home() / "filtered";
  fs::create_directories(top / "kept" / "inner");
  fs::create_directories(top / "skipped" / "inner");
  fs::create_directories(top / "nested" / ".git");
  fs::create_directories(top / "nested" / "in");
  make_folder_chain(top / "skipped", files::kMaxLinkWalkDepth + 5);
  ASSERT_EQ(::mkfifo((top / "skipped" / "inner" / ".watched").c_str(), 0600), 0);
  const std::array<std::string_view, 1> watched = {".watched"};
  std::vector<fs::path> asked;
  const files::FolderFilter skip = [&](const fs::path& folder) -> Result<bool> {
    asked.push_back(folder);
    return folder == "skipped";
  };
  auto walked = files::walk_below(top, PATH_MAX - 1, ".git", watched, skip);
  ASSERT_TRUE(walked) << walked.error();
  // Nothing below a folder passed over is looked at; the other trees are
  // not asked about.
  EXPECT_EQ(walked->special, std::nullopt);
  EXPECT_TRUE(walked->out_of_reach.empty());
  std::ranges::sort(asked);
  EXPECT_EQ(asked, (std::vector<fs::path>{"kept", "kept/inner", "nested", "skipped"}));

  // A watched special beside a folder is found before the folder is asked
  // about; a filter's error ends the walk.
  ASSERT_EQ(::mkfifo((top / "kept" / ".watched").c_str(), 0600), 0);
  asked.clear();
  walked = files::walk_below(top, PATH_MAX - 1, ".git", watched, skip);
  ASSERT_TRUE(walked) << walked.error();
  EXPECT_EQ(walked->special, fs::path("kept/.watched"));
  EXPECT_EQ(std::ranges::count(asked, fs::path("kept/inner")), 0);
  fs::remove(top / "kept" / ".watched");
  EXPECT_EQ(files::walk_below(top, PATH_MAX - 1, ".git", watched,
                              [](const fs::path&) -> Result<bool> { return fail("asked too much"); })
                .error(),
            "asked too much");

  // A folder swapped for another one between its listing and its opening is
  // not walked as if it were the one listed: it is out of reach.
  fs::create_directories(test_home() / "other" / "inside");
  ASSERT_EQ(::mkfifo((test_home() / "other" / "inside" / ".watched").c_str(), 0600), 0);
  const files::FolderFilter swap = [&](const fs::path& folder) -> Result<bool> {
    if (folder == "nested") {  // asked while the top is listed, before "kept" is opened
      fs::rename(top / "kept", test_home() / "kept-before");
      fs::rename(test_home() / "other", top / "kept");
    }
    return folder == "skipped";
  };
  walked = files::walk_below(top, PATH_MAX - 1, ".git", watched, swap);
  ASSERT_TRUE(walked) << walked.error();
  EXPECT_EQ(walked->special, std::nullopt);
  EXPECT_EQ(walked->out_of_reach, (std::vector<files::OutOfReach>{{Kind::Unreadable, "kept"}}));
  ASSERT_TRUE(files::remove_tree(top));
}

// Each entry below `top` whose bits open it to others (set-id, sticky,
// writing for group or others), as "mode path" lines.
std::string open_below(const fs::path& top) {
  std::string found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(top, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    struct stat st{};
    if (::lstat(it->path().c_str(), &st) == 0 && (st.st_mode & (S_ISUID | S_ISGID | S_ISVTX | S_IWGRP | S_IWOTH)))
      found += std::to_string(st.st_mode & 07777) + " " + it->path().lexically_relative(top).string() + "\n";
  }
  return found;
}

// What a sealed program can leave below a folder it shares with the user's
// own programs, as its own user: folders it made unlistable for itself, the
// top one too, with wide modes inside. Run as a user other than root (whom
// no mode stops), in a child when the test runs as root. Everything is
// cleared, and said to have gone well.
TEST(KeepToOwner, FoldersTheirOwnerCannotListAreClearedToo) {
  // Where that user can reach it.
  std::string made = (fs::temp_directory_path() / "keep-to-owner-XXXXXX").string();
  ASSERT_NE(::mkdtemp(made.data()), nullptr);
  const fs::path base = made;
  ASSERT_EQ(::chmod(base.c_str(), 0755), 0);
  const fs::path top = base / "unlistable";
  fs::create_directories(top / "hidden" / "inner");
  write_text(top / "hidden" / "devin.log", "log\n");
  const uid_t nobody = 65534;
  if (::geteuid() == 0) {
    for (const fs::path& p : {top, top / "hidden", top / "hidden" / "inner", top / "hidden" / "devin.log"}) {
      ASSERT_EQ(::chown(p.c_str(), nobody, nobody), 0);
    }
  }
  ASSERT_EQ(::chmod((top / "hidden" / "devin.log").c_str(), 06777), 0);
  ASSERT_EQ(::chmod((top / "hidden" / "inner").c_str(), 0777), 0);
  ASSERT_EQ(::chmod((top / "hidden").c_str(), 0003), 0);
  ASSERT_EQ(::chmod(top.c_str(), 0007), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::geteuid() == 0 && (::setresgid(nobody, nobody, nobody) != 0 || ::setresuid(nobody, nobody, nobody) != 0))
      ::_exit(2);
    auto kept = files::keep_to_owner(top);
    if (!kept) ::fprintf(stderr, "%s\n", kept.error().c_str());
    ::_exit(kept ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(open_below(top), "");
  struct stat st{};
  ASSERT_EQ(::stat(top.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0505u);
  EXPECT_TRUE(files::remove_tree(base));
}

// Folders nested past the walk's depth: those it walks are cleared, and the
// first it does not is closed to everyone but its owner, so that what lies
// below cannot be reached by another user whatever its own modes.
TEST(KeepToOwner, AFolderPastTheWalksDepthIsClosedToOthers) {
  const fs::path top = test_home() / "deep";
  fs::path at = top;
  for (size_t i = 0; i < files::kMaxLinkWalkDepth + 6; ++i) at /= "d";
  fs::create_directories(at);
  write_text(at / "f", "x\n");
  ASSERT_EQ(::chmod((at / "f").c_str(), 06777), 0);
  fs::path walked = top, closed;
  for (size_t i = 0; i <= files::kMaxLinkWalkDepth + 5; ++i) {
    walked /= "d";
    ASSERT_EQ(::chmod(walked.c_str(), 01777), 0);
    if (i == files::kMaxLinkWalkDepth) closed = walked;
  }
  EXPECT_TRUE(files::keep_to_owner(top));
  struct stat st{};
  ASSERT_EQ(::stat(closed.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(closed.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

}  // namespace
}  // namespace folder_walk_test
