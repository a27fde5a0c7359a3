/*
 * Tests reading files through the grant check: the size limit, decoding, the error texts, links
 * and path swaps, and the reported access status. A read resolves the path, checks it against the
 * state, and then opens it, and a test hook runs between the check and the open. Most tests start
 * from a Granted fixture that holds one allowed folder, while the test of built-in locations
 * starts from a default state and follows the user's step through saving and restoring.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/files.hpp"
#include "identity/file_io.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using file_io::FileIoGrantState;
using testing_support::file_mode;
using testing_support::test_home;
using testing_support::write_text;

// A state with one granted folder (and no built-in access unless asked).
struct Granted {
  // Members are initialised in the order of their declaration, dir and then state, so both are
  // ready when the body creates the folder and records it. The probe grants full access only when
  // the flag is set and a home is known.
  explicit Granted(bool full_disk_access = false)
      : state([full_disk_access](const std::optional<fs::path>& home) { return full_disk_access && home; }) {
    fs::create_directories(dir);
    auto inner = state.inner().lock_ignoring_poison();
    // The folder must exist before fs::canonical can resolve it, hence the creation above. The
    // resolved form matches what a folder grant stores.
    inner->granted_directories.push_back(fs::canonical(dir));
    inner->allow_builtin_roots = full_disk_access;
  }
  fs::path dir = test_home() / "granted";
  FileIoGrantState state;
};

// Extends an empty file with ftruncate, so a file of 100 MB or more needs no data written and
// reads back as zeros. The ASSERT macros leave only this helper when they fail, not the calling
// test.
void make_sparse(const fs::path& p, off_t size) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

TEST(FileRead, SizeLimitIsInclusive) {
  Granted g;
  // The limit is 100 * 1024 * 1024 = 104857600 bytes, and a file of exactly that size is still
  // read.
  make_sparse(g.dir / "exact.bin", 104857600);
  auto exact = file_io::read_file_bytes(g.state, (g.dir / "exact.bin").string());
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(exact->size(), 104857600u);
  make_sparse(g.dir / "over.bin", 104857601);
  // One byte over the limit is refused, yet 104857601 / 1048576 rounds to 100.0, so the message
  // shows the same figure as the limit. The 150.0 below is exact: 157286400 / 1048576.
  EXPECT_EQ(file_io::read_file_bytes(g.state, (g.dir / "over.bin").string()).error(),
            "File exceeds 100MB limit (100.0MB)");
  make_sparse(g.dir / "big.bin", 157286400);
  EXPECT_EQ(file_io::read_file_text(g.state, (g.dir / "big.bin").string()).error(),
            "File exceeds 100MB limit (150.0MB)");
}

TEST(FileRead, TextIsDecodedLossilyAndBytesAreKept) {
  Granted g;
  // The literal is split because A is a hex digit and would otherwise be taken into the \xff
  // escape. The byte 0xff never occurs in valid UTF-8, so the text read replaces it with U+FFFD,
  // encoded as ef bf bd, while the byte read keeps 255 and 65.
  write_text(g.dir / "mixed.bin", std::string("\xff" "A", 2));
  EXPECT_EQ(*file_io::read_file_text(g.state, (g.dir / "mixed.bin").string()), "\xef\xbf\xbd" "A");
  auto bytes = file_io::read_file_bytes(g.state, (g.dir / "mixed.bin").string());
  ASSERT_TRUE(bytes);
  EXPECT_EQ(file_io::bytes_to_json(*bytes).dump(), "[255,65]");
}

TEST(FileRead, RefusalsAndTheirTexts) {
  Granted g;
  fs::create_directories(g.dir / "sub");
  write_text(test_home() / "outside.txt", "secret");
  fs::create_symlink(test_home() / "outside.txt", g.dir / "link-out");
  write_text(g.dir / "inside.txt", "ok");
  fs::create_symlink(g.dir / "inside.txt", test_home() / "link-in");
  fs::create_symlink(g.dir / "nothing", g.dir / "dangling");
  ::mkfifo((g.dir / "fifo").c_str(), 0600);
  const char* not_allowed = "Path is not in the allowlist. Grant Full Disk Access or choose a folder first.";
  struct Case {
    std::string path;
    std::string error_prefix;  // empty: read succeeds
  };
  const Case cases[] = {
      {"", "Path is empty"},
      {"   ", "File not found: "},
      {(g.dir / "missing").string(), "File not found: No such file or directory (os error 2)"},
      {(g.dir / "dangling").string(), "File not found: "},
      {(g.dir / "link-out").string(), not_allowed},
      {(g.dir / "../outside.txt").string(), not_allowed},
      {(test_home() / "link-in").string(), ""},
      {(g.dir / "sub").string(), "Failed to read file: Is a directory (os error 21)"},
      {(g.dir / "fifo").string(), "Failed to read file: not a regular file"},
      {(g.dir / "sub/../inside.txt").string(), ""},
  };
  for (const auto& c : cases) {
    auto r = file_io::read_file_text(g.state, c.path);
    if (c.error_prefix.empty()) {
      ASSERT_TRUE(r) << c.path << ": " << r.error();
      // Both paths that succeed lead to inside.txt, so one expected content serves them.
      EXPECT_EQ(*r, "ok");
    } else {
      ASSERT_FALSE(r) << c.path;
      EXPECT_TRUE(r.error().starts_with(c.error_prefix)) << c.path << ": " << r.error();
    }
  }
}

TEST(FileRead, APathSwappedForALinkAfterTheCheckIsRefused) {
  Granted g;
  fs::create_directories(g.dir / "sub");
  write_text(g.dir / "sub/a.txt", "granted");
  fs::create_directories(test_home() / "private");
  write_text(test_home() / "private/a.txt", "not granted");

  // The file itself becomes a link.
  file_io::set_before_open_hook([&](const fs::path& p) {
    fs::remove(p);
    fs::create_symlink(test_home() / "private/a.txt", p);
  });
  auto last = file_io::read_file_text(g.state, (g.dir / "sub/a.txt").string());
  // The hook is set through a free function and not on the state, so it is cleared before the next
  // read to keep it from acting there.
  file_io::set_before_open_hook(nullptr);
  ASSERT_FALSE(last) << *last;
  EXPECT_TRUE(last.error().starts_with("Failed to read file: ")) << last.error();

  // A folder on the way becomes a link.
  fs::remove(g.dir / "sub/a.txt");
  write_text(g.dir / "sub/a.txt", "granted");
  // The replaced folder also holds an a.txt, an ordinary file, so the last component is no link
  // and gives no reason to refuse. The read has to notice that the opened file is not the one it
  // checked.
  file_io::set_before_open_hook([&](const fs::path&) {
    fs::rename(g.dir / "sub", g.dir / "sub-moved");
    fs::create_symlink(test_home() / "private", g.dir / "sub");
  });
  auto middle = file_io::read_file_text(g.state, (g.dir / "sub/a.txt").string());
  file_io::set_before_open_hook(nullptr);
  ASSERT_FALSE(middle) << *middle;
  EXPECT_EQ(middle.error(), "Failed to read file: the file changed while it was being opened");
}

TEST(FileRead, AccessStatus) {
  const fs::path h = test_home();
  Granted g(true);
  auto status = file_io::file_io_access_status(g.state);
  EXPECT_EQ(file_io::to_json(status).dump(),
            R"({"fullDiskAccess":true,"notApplicable":true,"builtinRootsAllowed":true,"grantedDirectories":[")" +
                fs::canonical(g.dir).string() + R"("],"cursorAvailable":false,"claudeCodeAvailable":false})");
  // The two checks differ: a plain file named projects does not make Cursor available, but it does
  // for Claude Code. The file is removed below because create_directories cannot make a folder
  // where a file exists.
  write_text(h / ".cursor/projects", "a file");
  write_text(h / ".claude/projects", "a file");
  status = file_io::file_io_access_status(g.state);
  EXPECT_FALSE(status.cursor_available);
  EXPECT_TRUE(status.claude_code_available);
  fs::remove(h / ".cursor/projects");
  fs::create_directories(h / ".cursor/projects");
  EXPECT_TRUE(file_io::file_io_access_status(g.state).cursor_available);

  // Dropped paths are not listed.
  FileIoGrantState plain;
  file_io::grant_native_drag_paths(plain, {h / ".cursor"});
  status = file_io::file_io_access_status(plain);
  EXPECT_TRUE(status.granted_directories.empty());
}

// Linux has no Full Disk Access: the built-in history locations stay closed
// until the user's explicit step, which the grants file keeps.
TEST(FileRead, BuiltinLocationsOpenOnlyAfterTheUsersStep) {
  const fs::path h = test_home();
  write_text(h / ".claude/projects/p/s.jsonl", "{}\n");
  write_text(h / ".config/Cursor/User/globalStorage/state.vscdb", "db");
  const std::string claude = (h / ".claude/projects/p/s.jsonl").string();
  const std::string cursor = (h / ".config/Cursor/User/globalStorage/state.vscdb").string();
  const std::string refused = "Path is not in the allowlist. Grant Full Disk Access or choose a folder first.";

  // The default state uses the real probe and no grants, so both history files exist but are
  // refused at first.
  FileIoGrantState state;
  auto before = file_io::file_io_access_status(state);
  EXPECT_FALSE(before.full_disk_access);
  EXPECT_FALSE(before.builtin_roots_allowed);
  EXPECT_EQ(file_io::read_file_text(state, claude).error(), refused);
  EXPECT_EQ(file_io::read_file_bytes(state, cursor).error(), refused);

  // The returned status already reflects the change, and the same state object can read both files
  // at once without a restore.
  auto enabled = file_io::enable_builtin_ai_history_roots(state);
  ASSERT_TRUE(enabled) << enabled.error();
  EXPECT_TRUE(enabled->full_disk_access);
  EXPECT_TRUE(enabled->builtin_roots_allowed);
  EXPECT_TRUE(enabled->claude_code_available);
  EXPECT_TRUE(enabled->cursor_available);
  EXPECT_EQ(*file_io::read_file_text(state, claude), "{}\n");
  EXPECT_EQ(*file_io::read_file_bytes(state, cursor), "db");
  fs::path grants = *files::app_data_dir() / "file-io-grants.json";
  // The step is saved as a flag with an empty folder list, so the built-in locations are not
  // turned into folder grants.
  EXPECT_EQ(testing_support::read_text(grants), "{\n  \"directories\": [],\n  \"allowBuiltinRoots\": true\n}");
  EXPECT_EQ(file_mode(grants), 0600u);

  // The next start restores the step; other paths stay refused.
  FileIoGrantState next;
  file_io::restore_persisted_grants(next);
  EXPECT_EQ(*file_io::read_file_text(next, claude), "{}\n");
  write_text(h / "elsewhere.jsonl", "x");
  EXPECT_EQ(file_io::read_file_text(next, (h / "elsewhere.jsonl").string()).error(), refused);
}

TEST(FileRead, HardenSettingsStore) {
  fs::path store = *files::app_data_dir() / "tessivar-desktop.json";
  // A missing store counts as success, so the call can run before any settings have been saved.
  ASSERT_TRUE(file_io::harden_desktop_json_store_permissions());
  EXPECT_FALSE(fs::exists(store)) << "nothing is created";
  write_text(store, "{}");
  ::chmod(store.c_str(), 0644);
  ASSERT_TRUE(file_io::harden_desktop_json_store_permissions());
  EXPECT_EQ(file_mode(store), 0600u);
}

}  // namespace
