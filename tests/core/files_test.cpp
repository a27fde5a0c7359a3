/*
 * Exercises the file helpers against a real file system: application folders, private modes,
 * atomic and streamed writes, locks between processes, and reads that refuse links and FIFOs. The
 * atomic writes share one pattern: bytes go to a hidden temporary named after the target, and a
 * rename then puts it in place. The tests therefore look at both the target and any leftover
 * names. To stop a write just before its rename, a forked child sets a hook that kills it, and the
 * parent inspects what remains. Two helpers, one listing names by prefix and one making a large
 * varied text, serve the streamed and interrupted cases.
 */
#include "core/files.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include "core/remove_tree.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace testing_support;

TEST(Files, FoldersFollowXdg) {
  EXPECT_EQ(*files::app_data_dir(), test_home() / ".local/share/com.tessivar.desktop");
  ::setenv("XDG_DATA_HOME", "relative/ignored", 1);
  // A relative XDG_DATA_HOME counts as unset, so the answer is still the folder under HOME.
  EXPECT_EQ(*files::app_data_dir(), test_home() / ".local/share/com.tessivar.desktop");
  ::setenv("XDG_DATA_HOME", (test_home() / "data").c_str(), 1);
  EXPECT_EQ(*files::app_data_dir(), test_home() / "data/com.tessivar.desktop");
  EXPECT_EQ(*files::log_dir(), test_home() / "data/com.tessivar.desktop/logs");
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("HOME");
  // With neither variable left there is no base to build on, and the call must fail rather than
  // return a relative path.
  EXPECT_FALSE(files::app_data_dir());
}

TEST(Files, PrivateFoldersAndTemporaryBase) {
  fs::path dir = test_home() / "a/b/private";
  ASSERT_TRUE(files::create_private_dir(dir));
  EXPECT_EQ(file_mode(dir), 0700u);
  ::setenv("XDG_RUNTIME_DIR", test_home().c_str(), 1);
  auto base = files::private_temp_base();
  ASSERT_TRUE(base) << base.error();
  EXPECT_EQ(*base, test_home() / "tessivar-desktop");
  EXPECT_EQ(file_mode(*base), 0700u);
  // A planted link is not taken as the private base.
  fs::remove(*base);
  // The link leads to a real folder, so a check that followed it would find a directory and accept
  // it. The link itself has to be examined.
  fs::create_symlink("/tmp", *base);
  EXPECT_FALSE(files::private_temp_base());
}

TEST(Files, PrivateFolderChainsKeepExistingModes) {
  auto base = make_temp_dir("chain");
  // 0755 differs from the 0700 given to new folders, so a call that also changed the existing base
  // would show up below.
  fs::permissions(base, fs::perms(0755));
  ASSERT_TRUE(files::create_private_dirs(base / "a" / "b" / "c"));
  EXPECT_EQ(file_mode(base), 0755u);
  for (auto p : {base / "a", base / "a" / "b", base / "a" / "b" / "c"}) EXPECT_EQ(file_mode(p), 0700u) << p;
  ASSERT_TRUE(files::create_private_dirs(base / "a"));
  write_text(base / "file", "x");
  // The two errors tell where the file stands: as the last name it gives EEXIST (17), as a parent
  // of the wanted folder ENOTDIR (20).
  EXPECT_EQ(files::create_private_dirs(base / "file").error(), "File exists (os error 17)");
  EXPECT_EQ(files::create_private_dirs(base / "file" / "x").error(), "Not a directory (os error 20)");
}

TEST(Files, AtomicWriteReplacesWholeFileWithMode) {
  fs::path p = test_home() / "state.json";
  write_text(p, "old content that is longer");
  ::chmod(p.c_str(), 0644);
  ASSERT_TRUE(files::write_atomic(p, "new"));
  EXPECT_EQ(read_text(p), "new");
  // The mode comes from the write and not from the replaced file, which was 0644 a moment ago.
  EXPECT_EQ(file_mode(p), 0600u);
  // No temporary sibling is left behind.
  size_t entries = 0;
  // Each comparison adds 0 or 1. The prefix catches a temporary because its name is a dot, the
  // target's name and a suffix; "state.json" itself has no leading dot and is not counted.
  for (auto& e : fs::directory_iterator(test_home())) entries += e.path().filename().string().starts_with(".state");
  EXPECT_EQ(entries, 0u);
  EXPECT_FALSE(files::write_atomic(test_home() / "missing-dir/x", "y"));
}

TEST(Files, StepErrorsTellTheSiblingFromTheReplacementAndTheOpenFromTheLock) {
  auto missing = files::write_atomic_steps(test_home() / "missing-dir/x", "y");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().step, files::WriteStep::Write);
  // A non-empty folder in the way: the sibling is written, the rename fails
  // and the sibling is removed again.
  fs::path blocked = test_home() / "blocked";
  fs::create_directories(blocked / "inside");
  auto replaced = files::write_atomic_steps(blocked, "y");
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().step, files::WriteStep::Replace);
  for (auto& e : fs::directory_iterator(test_home())) EXPECT_FALSE(e.path().filename().string().starts_with(".blocked"));

  auto lock = files::FileLock::exclusive_steps(test_home() / "missing-dir/x.lock");
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().step, files::FileLock::Step::Open);
  // The lock is a temporary here and is let go at the end of the statement.
  EXPECT_TRUE(files::FileLock::exclusive_steps(test_home() / "x.lock"));
}

TEST(Files, AtomicWriteInterruptedBeforeRenameKeepsOldContent) {
  fs::path p = test_home() / "state.json";
  write_text(p, "old");
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The hook is set after the fork, so it exists only in the child's memory and the parent's
    // later writes are unaffected. SIGKILL cannot be caught, so no destructor gets to tidy up. If
    // the hook never ran, the child would reach _exit(0) and the WIFSIGNALED check would fail.
    files::set_before_rename_hook([] { ::raise(SIGKILL); });
    (void)files::write_atomic(p, "new content");
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(read_text(p), "old");
}

// The names in `dir` that start with `prefix` (temporary siblings left over).
std::vector<std::string> names_starting(const fs::path& dir, std::string_view prefix) {
  std::vector<std::string> found;
  // The order is whatever the directory gives, so callers rely on the count, or on the one name
  // when there is exactly one.
  for (auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with(prefix)) found.push_back(e.path().filename().string());
  return found;
}

// More than a few buffers' worth of text in pieces of varied sizes, with
// one piece larger than the buffer.
std::vector<std::string> pieces() {
  std::vector<std::string> out;
  // Sizes run from 1 to 1500 and wrap: i = 0 gives 1, i = 11 gives 1442, i = 12 gives 1 + 1572 %
  // 1500 = 73. As 131 shares no factor with 1500, each size comes up twice in 3000 rounds,
  // 2,251,500 bytes together. The result is the same on each call, so a test can call this again
  // to work out what it wrote.
  for (int i = 0; i < 3000; ++i) out.push_back(std::string(1 + (i * 131) % 1500, char('a' + i % 26)));
  out.push_back(std::string(files::AtomicWriter::kChunk + 17, 'Z'));
  for (int i = 0; i < 100; ++i) out.push_back("line " + std::to_string(i) + "\n");
  return out;
}

TEST(Files, StreamedWriteAppearsWholeOnCommitWithItsModeFromTheStart) {
  const fs::path dir = make_temp_dir("streamed");
  const fs::path p = dir / "doc.json";
  write_text(p, "old");
  // Under this mask a file merely created with 0640 would end up as 0640 & ~077 = 0600, so the
  // check for 0640 below proves the mode is set explicitly. The mask belongs to the whole process
  // and is put back before the first assertion can leave the test.
  const mode_t old_mask = ::umask(077);
  auto writer = files::AtomicWriter::open(p, 0640);
  ::umask(old_mask);
  ASSERT_TRUE(writer) << writer.error().text;
  std::string expected;
  bool by_append = false;
  for (const std::string& piece : pieces()) {
    expected += piece;
    // Both ways in: whole pieces, and appends to the held bytes.
    if ((by_append = !by_append)) {
      // The flag flips before it is tested, so pieces 0, 2, 4 and so on come this way. That
      // includes piece 3000, the one larger than the buffer, which makes pending() grow past
      // kChunk before spill() is called.
      writer->pending() += piece;
      ASSERT_TRUE(writer->spill());
    } else {
      ASSERT_TRUE(writer->write(piece));
    }
  }
  // size() counts all bytes handed over, including those still held in memory, so it can be ahead
  // of the temporary's size on disk.
  EXPECT_EQ(writer->size(), expected.size());
  // Until the commit the old file stands, and the sibling already has its mode.
  EXPECT_EQ(read_text(p), "old");
  auto siblings = names_starting(dir, ".doc.json.tmp-");
  ASSERT_EQ(siblings.size(), 1u);
  EXPECT_EQ(file_mode(dir / siblings[0]), 0640u);
  // At least a chunk is on disk before the commit, which shows the text is streamed and not
  // gathered in memory until the end.
  EXPECT_GE(fs::file_size(dir / siblings[0]), files::AtomicWriter::kChunk);
  ASSERT_TRUE(writer->commit("the end"));
  EXPECT_EQ(read_text(p), expected + "the end");
  EXPECT_EQ(file_mode(p), 0640u);
  EXPECT_TRUE(names_starting(dir, ".doc.json.tmp-").empty());

  // The same through a folder descriptor, over a planted link that must be
  // replaced, not written through.
  write_text(dir / "target", "keep");
  fs::create_symlink(dir / "target", dir / "linked");
  core::UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto at = files::AtomicWriter::open_at(dir_fd.get(), "linked");
  ASSERT_TRUE(at) << at.error().text;
  // The result can be passed over here because a write that failed makes the later commit() fail
  // as well.
  at->write("new");
  ASSERT_TRUE(at->commit());
  EXPECT_FALSE(fs::is_symlink(dir / "linked"));
  EXPECT_EQ(read_text(dir / "linked"), "new");
  EXPECT_EQ(read_text(dir / "target"), "keep");
}

TEST(Files, StreamedWriteGivenUpLeavesTheOldFileAndNoSibling) {
  const fs::path dir = make_temp_dir("abandoned");
  const fs::path p = dir / "doc.json";
  write_text(p, "old");
  {
    auto writer = files::AtomicWriter::open(p);
    ASSERT_TRUE(writer);
    for (const std::string& piece : pieces()) ASSERT_TRUE(writer->write(piece));
    ASSERT_FALSE(names_starting(dir, ".doc.json.tmp-").empty());
    files::AtomicWriter moved(std::move(*writer));  // the moved-from writer removes nothing
    ASSERT_EQ(names_starting(dir, ".doc.json.tmp-").size(), 1u);
  }
  // At the end of the block `moved` is destroyed first and takes the uncommitted temporary with
  // it; the emptied `writer` follows and has nothing to remove.
  EXPECT_EQ(read_text(p), "old");
  EXPECT_TRUE(names_starting(dir, ".doc.json.tmp-").empty());
}

// A real write error part of the way in: the write that crosses the file
// size limit fails.
TEST(Files, StreamedWriteFailingMidwayTellsTheWriteStepAndKeepsTheOldFile) {
  const fs::path dir = make_temp_dir("limited");
  const fs::path p = dir / "doc.json";
  write_text(p, "old");
  // These results outlive the block so that they can be checked once the limit has been lifted.
  std::optional<std::expected<files::AtomicWriter, files::WriteError>> writer;
  bool refused = false;
  std::optional<std::expected<void, files::WriteError>> committed, small, big;
  {
    // One and a half chunks: the first full chunk fits and the second crosses the limit, so the
    // failure comes after some bytes have already reached the temporary.
    FileSizeLimit limit(3 * files::AtomicWriter::kChunk / 2);
    writer.emplace(files::AtomicWriter::open(p));
    // After the first refusal the short circuit skips the remaining pieces. The commit below must
    // still fail, or a cut-off text would replace the old file.
    if (*writer)
      for (const std::string& piece : pieces()) refused = refused || !(*writer)->write(piece);
    small = files::write_atomic_steps(dir / "small", "fits under the limit");
    big = files::write_atomic_steps(p, std::string(2 * files::AtomicWriter::kChunk, 'x'));
    if (*writer) committed = (*writer)->commit();
  }
  ASSERT_TRUE(*writer) << writer->error().text;
  EXPECT_TRUE(refused);
  ASSERT_TRUE(committed && !*committed);
  // The step is Write although commit() reports it: the rename was never the problem, and callers
  // can tell the two apart.
  EXPECT_EQ(committed->error().step, files::WriteStep::Write);
  EXPECT_EQ(committed->error().text, "File too large (os error 27)");
  EXPECT_TRUE(*small) << small->error().text;
  ASSERT_FALSE(*big);
  EXPECT_EQ(big->error().step, files::WriteStep::Write);
  EXPECT_EQ(read_text(p), "old");
  EXPECT_TRUE(names_starting(dir, ".doc.json.tmp-").empty());
}

TEST(Files, PrivateNofollowWriteRefusesALink) {
  fs::path target = test_home() / "target";
  write_text(target, "keep");
  fs::path link = test_home() / "link";
  fs::create_symlink(target, link);
  EXPECT_FALSE(files::write_private_nofollow(link, "overwrite"));
  EXPECT_EQ(read_text(target), "keep");
  fs::path p = test_home() / "secret";
  ASSERT_TRUE(files::write_private_nofollow(p, "s"));
  EXPECT_EQ(file_mode(p), 0600u);
}

TEST(Files, PlainNofollowWriteKeepsModesAndNeverWaitsOrFollows) {
  const fs::path dir = make_temp_dir("plain");
  // Fixes the mask so that the 0644 expected of a new file does not depend on the environment the
  // tests were started in.
  const mode_t old_mask = ::umask(022);
  auto fresh = files::write_nofollow(dir / "new", "one");
  ::umask(old_mask);
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_EQ(file_mode(dir / "new"), 0644u);
  ::chmod((dir / "new").c_str(), 0700);
  ASSERT_TRUE(files::write_nofollow(dir / "new", "2"));
  // "2" is shorter than "one", so an overwrite in place without truncation would read back as
  // "2ne".
  EXPECT_EQ(read_text(dir / "new"), "2");
  EXPECT_EQ(file_mode(dir / "new"), 0700u);

  write_text(dir / "target", "keep");
  fs::create_symlink(dir / "target", dir / "link");
  EXPECT_FALSE(files::write_nofollow(dir / "link", "overwrite"));
  EXPECT_EQ(read_text(dir / "target"), "keep");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_FALSE(files::write_nofollow(dir / "fifo", "x"));  // no reader: refused at once
}

TEST(Files, LocksExcludeWithinAndAcrossProcesses) {
  fs::path lock_path = test_home() / "x.lock";
  auto first = files::FileLock::exclusive(lock_path);
  ASSERT_TRUE(first);
  EXPECT_EQ(file_mode(lock_path), 0600u);
  auto second = files::FileLock::try_exclusive(lock_path);
  ASSERT_TRUE(second);
  // A lock held elsewhere is not an error: the outer result succeeds and the optional inside is
  // empty. A failure to open the lock file would show in the outer result instead.
  EXPECT_FALSE(second->has_value());
  // flock -n exits with 1 when the lock is taken, so the class and the command line tool exclude
  // each other.
  EXPECT_EQ(sh("flock -n " + lock_path.string() + " true").code, 1);

  // A holder in another process delays us until it lets go.
  auto release = std::move(*first);
  { auto drop = std::move(release); }
  fs::path marker = test_home() / "marker";
  // The marker is written while the lock is still held, a second after it was taken. The trailing
  // & lets the test go on in the meantime.
  std::string cmd = "flock " + lock_path.string() + " sh -c 'sleep 1; echo held > " + marker.string() + "' >/dev/null 2>&1 &";
  ASSERT_EQ(sh(cmd).code, 0);
  // Wait until the other process holds the lock.
  for (int i = 0; i < 200; ++i) {
    // Tries for up to 200 x 10 ms = 2 s. A probe that gets the lock keeps it through the sleep and
    // drops it at the end of the round, which lets the waiting flock in.
    auto probe = files::FileLock::try_exclusive(lock_path);
    if (probe && !probe->has_value()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto waited = files::FileLock::exclusive(lock_path);
  ASSERT_TRUE(waited);
  // The marker can be read in full only if exclusive() really waited for the other process to
  // finish.
  EXPECT_EQ(read_text(marker), "held\n");
}

TEST(Files, RegularReadsRefuseWhatCouldBlockOrLeadElsewhere) {
  fs::path dir = test_home() / "r";
  fs::create_directories(dir);
  {
    std::ofstream(dir / "plain") << "abcdef";
  }
  fs::create_symlink(dir / "plain", dir / "link");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

  EXPECT_EQ(*files::read_regular(dir / "plain"), "abcdef");
  // A limit answers one byte past it, so the caller sees the file is larger.
  EXPECT_EQ(*files::read_regular(dir / "plain", 3), "abcd");
  EXPECT_EQ(files::read_regular(dir / "link").error(), "not a regular file");
  // SIZE_MAX stands for no limit. Reading one byte past the limit must not be computed as SIZE_MAX
  // + 1, which wraps to 0.
  EXPECT_EQ(*files::read_regular(dir / "link", SIZE_MAX, files::Links::Follow), "abcdef");
  // A FIFO with no writer would block a plain open forever.
  EXPECT_EQ(files::read_regular(dir / "fifo").error(), "not a regular file");
  EXPECT_EQ(files::read_regular(dir).error(), "not a regular file");

  EXPECT_EQ(*files::read_regular_if_exists(dir / "absent"), std::nullopt);
  // A path that runs through a plain file counts as absent too, just like a missing name. A FIFO
  // does exist, so below it is an error and not an empty answer.
  EXPECT_EQ(*files::read_regular_if_exists(dir / "plain" / "below"), std::nullopt);
  EXPECT_EQ(**files::read_regular_if_exists(dir / "plain"), "abcdef");
  EXPECT_FALSE(files::read_regular_if_exists(dir / "fifo"));
}

TEST(Files, ReadsAndAppendsNeverBlockOnAFifo) {
  fs::path dir = make_temp_dir("fifos");
  // read_file follows a link but still reads regular files only.
  Result<std::string> read;
  ASSERT_TRUE(finishes_beside_fifo(dir / "read", [&] { read = files::read_file(dir / "read"); }));
  EXPECT_EQ(read.error(), "not a regular file");
  Status appended;
  ASSERT_TRUE(finishes_beside_fifo(dir / "append", [&] { appended = files::append_private(dir / "append", "x\n"); }));
  EXPECT_EQ(appended.error(), "not a regular file");
  Result<std::optional<core::UniqueFd>> opened;
  ASSERT_TRUE(finishes_beside_fifo(dir / "open", [&] { opened = files::open_regular_if_exists(dir / "open"); }));
  EXPECT_EQ(opened.error(), "not a regular file");
  EXPECT_FALSE(files::open_regular_if_exists(dir / "absent")->has_value());

  // A private log: created 0600, narrowed to 0600, never through a link.
  fs::path log = dir / "log";
  ASSERT_TRUE(files::append_private(log, "a\n"));
  EXPECT_EQ(file_mode(log), 0600u);
  ::chmod(log.c_str(), 0644);
  ASSERT_TRUE(files::append_private(log, "b\n"));
  EXPECT_EQ(file_mode(log), 0600u);
  EXPECT_EQ(read_text(log), "a\nb\n");
  fs::create_symlink(log, dir / "link");
  EXPECT_EQ(files::append_private(dir / "link", "c\n").error(), "not a regular file");
  // Reading through the link shows both that read_file follows it and that the refused append
  // added nothing to the log.
  EXPECT_EQ(*files::read_file(dir / "link"), "a\nb\n");
}

// A folder whose readers take every file in it for a finished one: the
// temporary is made elsewhere, so a writer killed midway leaves nothing
// there, and a finished one leaves nothing behind in the other folder.
TEST(Files, AWriteViaAnotherFolderLeavesNothingButTheWholeFileInTheTarget) {
  // Both folders must be on one file system, since a rename cannot cross from one to another.
  const fs::path dir = make_temp_dir("objects"), temp = make_temp_dir("tmp");
  const fs::path p = dir / "object";
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    files::set_before_rename_hook([] { ::raise(SIGKILL); });
    if (auto writer = files::AtomicWriter::open_via(temp, p, 0644)) (void)writer->commit("half");
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_TRUE(fs::is_empty(dir));
  EXPECT_EQ(names_starting(temp, ".object.tmp-").size(), 1u);

  // Clears what the killed child left, so that the final check for an empty folder speaks of the
  // second write alone.
  fs::remove_all(temp);
  fs::create_directory(temp);
  std::optional<files::AtomicWriter> moved;
  {
    auto writer = files::AtomicWriter::open_via(temp, p, 0644);
    ASSERT_TRUE(writer) << writer.error().text;
    // The source is destroyed at the end of this block, before any piece is written. The moved-to
    // writer must by then own the temporary alone, or the writes and the commit below would fail.
    moved.emplace(std::move(*writer));
  }
  for (const std::string& piece : pieces()) ASSERT_TRUE(moved->write(piece));
  EXPECT_TRUE(fs::is_empty(dir));
  ASSERT_TRUE(moved->commit("the end"));
  EXPECT_EQ(fs::file_size(p), [] {
    // Starts at 7 for the bytes of "the end", which commit() adds after the pieces.
    uintmax_t total = 7;
    for (const std::string& piece : pieces()) total += piece.size();
    return total;
  }());
  EXPECT_EQ(file_mode(p), 0644u);
  EXPECT_TRUE(fs::is_empty(temp));
}

// A write killed before its rename leaves its temporary copy; the holder of
// the store's lock removes such copies, and only them.
TEST(Files, TemporariesOfKilledWritesAreRemoved) {
  fs::path dir = make_temp_dir("store");
  fs::path p = dir / "secrets.json";
  auto siblings = [&] {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    // Directory order is unspecified, and the last check compares the whole list.
    std::sort(names.begin(), names.end());
    return names;
  };
  for (int i = 0; i < 3; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      files::set_before_rename_hook([] { ::raise(SIGKILL); });
      (void)files::write_atomic(p, "secret " + std::to_string(i));
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));
  }
  // Look-alikes that are not copies of this file's writes stay.
  write_text(dir / ".secrets.json.tmp-nothexnothex", "keep");
  // Each look-alike misses on one point: the first suffix has 12 characters but is not
  // hexadecimal, this one has 13 digits, the next belongs to another file, and the last two have a
  // fitting name but are a folder and a link.
  write_text(dir / ".secrets.json.tmp-0123456789ab0", "keep");
  write_text(dir / ".other.json.tmp-0123456789ab", "keep");
  fs::create_directory(dir / ".secrets.json.tmp-aaaaaaaaaaaa");
  fs::create_symlink(dir / "target", dir / ".secrets.json.tmp-bbbbbbbbbbbb");
  EXPECT_EQ(siblings().size(), 8u);
  // Of the 8 entries, 3 come from the killed writes and 5 are look-alikes. secrets.json itself is
  // not among them, as no write got as far as its rename.
  EXPECT_EQ(files::remove_stale_temporaries(p), 3u);
  EXPECT_EQ(siblings(), (std::vector<std::string>{".other.json.tmp-0123456789ab", ".secrets.json.tmp-0123456789ab0",
                                                  ".secrets.json.tmp-aaaaaaaaaaaa", ".secrets.json.tmp-bbbbbbbbbbbb",
                                                  ".secrets.json.tmp-nothexnothex"}));
}

}  // namespace
