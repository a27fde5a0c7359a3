// The task file: its exact form, its lock, and the start-up restore.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <thread>

#include "core/files.hpp"
#include "core/time.hpp"
#include "local_harness/runtime/harness_state.hpp"
#include "support/test_support.hpp"

namespace {

using namespace local_harness;
using testing_support::file_mode;
using testing_support::read_text;
using testing_support::sh;
using testing_support::test_home;
using testing_support::write_text;

// The path is asked for afresh on each call and not cached, so it follows whatever `state_path()`
// answers at that moment. The result is dereferenced unchecked.
fs::path state_file() { return *state_path(); }

// The id goes in twice, as `task_id` and as the last part of the worktree path, so tasks with
// different ids also get different worktrees. `extra` is pasted in raw before the closing brace:
// it must start with a comma, as in `,"pid":9`, and may repeat a key already written. Nothing is
// escaped, so ids must need no JSON escaping.
std::string task_json(const std::string& id, int port, const std::string& extra = "") {
  return R"({"task_id":")" + id + R"(","repo_full_name":"o/r","repo_root":"/r","worktree_path":"/w/)" + id +
         R"(","branch":"b","port":)" + std::to_string(port) + extra + "}";
}

// `roots` is pasted in as it stands, so a caller can close the object itself and go on with more
// top-level keys, as `{"o/r":"/r"},"top_level_extra":true` does.
std::string document(const std::vector<std::string>& tasks, const std::string& roots = "{}") {
  std::string out = R"({"repo_roots":)" + roots + R"(,"tasks":[)";
  // The comma goes before each entry but the first, so no tasks give `[]` and two give `[a,b]`.
  for (size_t i = 0; i < tasks.size(); ++i) out += (i ? "," : "") + tasks[i];
  return out + "]}";
}

// Sorted, so that comparisons do not hang on the order of tasks in the file. Nothing is checked on
// the way: the file must exist and hold a `tasks` array whose entries all have a string `task_id`.
std::vector<std::string> ids_in_file() {
  auto doc = json::parse(read_text(state_file()));
  std::vector<std::string> ids;
  for (const auto& t : doc->find("tasks")->as_array()) ids.push_back(t.find("task_id")->as_string());
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Directory order is unspecified, so a caller should check the count before it relies on an index.
std::vector<fs::path> moved_aside() {
  std::vector<fs::path> out;
  for (auto& e : fs::directory_iterator(state_file().parent_path()))
    if (e.path().filename().string().starts_with("local-harness.json.unreadable-")) out.push_back(e.path());
  return out;
}

TEST(TaskFile, EmptyHarnessWritesTheExactDocumentPrivately) {
  LocalHarnessState state;
  ASSERT_TRUE(state.persist());
  // Compared whole: two-space indent, empty containers on one line, and no newline at the end.
  EXPECT_EQ(read_text(state_file()), "{\n  \"repo_roots\": {},\n  \"tasks\": []\n}");
  EXPECT_EQ(file_mode(state_file()), 0600u);
  // The whole folder is listed, so a temporary copy left behind by the write would fail the
  // comparison too.
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(state_file().parent_path())) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"local-harness.json", "local-harness.lock"}));
}

// Five tasks go in and three stay. "sideways" has an unknown execution mode, and "twice" carries
// `branch` a second time because `task_json` has already written one. "odd-tree" has a fault only
// inside its process tree.
TEST(TaskFile, RestoreDropsOnlyTheTasksItCannotReadAndRewritesTheFile) {
  write_text(state_file(),
             document({task_json("kept", 4001, R"(,"future_key":{"x":1})"),
                       task_json("sideways", 4002, R"(,"execution_mode":"sideways")"),
                       task_json("twice", 4003, R"(,"branch":"again")"), task_json("also-kept", 4004),
                       task_json("odd-tree", 4005, R"(,"pid":9,"process_tree":{"members":[{"pid":"x"}]})")},
                      R"({"o/r":"/r"},"top_level_extra":true)"));
  LocalHarnessState state;
  testing::internal::CaptureStderr();
  // Refusing single tasks does not make the restore fail; it still reports success.
  ASSERT_TRUE(state.restore());
  std::string err = testing::internal::GetCapturedStderr();
  // All of the captured text is compared, so this also pins one line for each refused task, in
  // file order, and silence about the unknown keys and the dropped process tree.
  EXPECT_EQ(err,
            "[local-harness] refused a saved task this build cannot read: unknown variant `sideways`, expected "
            "`artifact` or `verify`\n"
            "[local-harness] refused a saved task this build cannot read: duplicate field `branch`\n");
  auto statuses = list_tasks(state);
  ASSERT_TRUE(statuses);
  EXPECT_EQ(statuses->size(), 3u);
  // The refusals were written back at once; unknown keys are gone with them.
  // A process tree that cannot be read is left out, its task kept.
  EXPECT_EQ(ids_in_file(), (std::vector<std::string>{"also-kept", "kept", "odd-tree"}));
  EXPECT_EQ((*state.get_task("odd-tree"))->recorded_process().tree, std::nullopt);
  // The pid is kept apart from the tree, so losing the tree does not lose it.
  EXPECT_EQ((*state.get_task("odd-tree"))->recorded_process().pid, std::optional<uint32_t>(9));
  // The ids above came from the write that the restore made. This second write is made from
  // memory, so the checks below show that unknown keys are not carried along there either.
  ASSERT_TRUE(state.persist());
  std::string text = read_text(state_file());
  EXPECT_EQ(text.find("future_key"), std::string::npos);
  EXPECT_EQ(text.find("top_level_extra"), std::string::npos);
  // The input had no space after the colon, so this match can only come from rewritten text.
  EXPECT_NE(text.find("\"o/r\": \"/r\""), std::string::npos);
  // Every saved port is reserved again, the refused tasks' ports are not.
  EXPECT_EQ(**state.ports.lock(), (std::set<uint16_t>{4001, 4004, 4005}));
}

// Both restores share one `services`, so the count adds up: 1 after the missing file, 2 after the
// readable one. The sweep starts in both cases because both restores succeed.
TEST(TaskFile, ReadableFileIsLeftAsItWasAndMissingFileRestoresNothing) {
  LocalHarnessState empty;
  int sweeps = 0;
  RestoreServices services{.start_sweep = [&] { ++sweeps; }};
  ASSERT_TRUE(empty.restore(services));
  EXPECT_EQ(sweeps, 1);
  EXPECT_FALSE(fs::exists(state_file()));

  // This text is compact, while `persist` writes indented text, so finding the same bytes
  // afterwards proves that the restore did not rewrite the file.
  std::string original = document({}, R"({"o/r":"/checkout"})");
  write_text(state_file(), original);
  LocalHarnessState state;
  ASSERT_TRUE(state.restore(services));
  EXPECT_EQ(sweeps, 2);
  EXPECT_EQ(read_text(state_file()), original);
  // One star unwraps what `lock()` returned; the arrow then reaches the guarded map.
  EXPECT_EQ((*state.repo_roots.lock())->at("o/r"), fs::path("/checkout"));
}

TEST(TaskFile, UnreadableDocumentIsMovedAsideIntactAndTheTableStartsEmpty) {
  const std::string garbage = "{\"repo_roots\": {}, \"tasks\": [ not json";
  write_text(state_file(), garbage);
  LocalHarnessState state;
  int sweeps = 0;
  testing::internal::CaptureStderr();
  auto restored = state.restore({.start_sweep = [&] { ++sweeps; }});
  // The capture ends before the first assertion, so an early return from a failing ASSERT cannot
  // leave stderr captured for later tests.
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(restored);
  EXPECT_TRUE(restored.error().starts_with("parse local harness state: ")) << restored.error();
  EXPECT_NE(restored.error().find(" at line 1 column "), std::string::npos) << restored.error();
  // A failed restore must not start the sweep.
  EXPECT_EQ(sweeps, 0);
  auto aside = moved_aside();
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_text(aside[0]), garbage);
  EXPECT_FALSE(fs::exists(state_file()));
  // The log line ends with the same text that the caller gets as the error.
  EXPECT_EQ(err, "[local-harness] moved the unreadable task file aside to " + aside[0].string() + ": " +
                     restored.error() + "\n");
  EXPECT_TRUE(list_tasks(state)->empty());

  // The next write starts a fresh file and leaves the moved copy alone.
  ASSERT_TRUE(state.persist());
  // Once the damaged document is out of the way, the same state can write again, although its
  // restore failed.
  EXPECT_EQ(read_text(state_file()), "{\n  \"repo_roots\": {},\n  \"tasks\": []\n}");
  EXPECT_EQ(read_text(aside[0]), garbage);
}

// A FIFO, a link or a folder in the task file's place never holds start-up:
// it is moved aside like a damaged document.
TEST(TaskFile, WhatIsNotARegularFileIsMovedAside) {
  LocalHarnessState state;
  // Declared outside the lambda because the result is read after the helper has returned.
  Status restored;
  testing::internal::CaptureStderr();
  // Opening a FIFO for reading normally blocks until a writer appears, so a restore that opened it
  // in the plain way would hang. That the call came back is therefore asserted first.
  ASSERT_TRUE(testing_support::finishes_beside_fifo(state_file(), [&] { restored = state.restore(); }));
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error(), "read local harness state: not a regular file");
  auto aside = moved_aside();
  ASSERT_EQ(aside.size(), 1u);
  // `symlink_status` looks at the entry itself. It is still a FIFO, so it was renamed and not read
  // and copied.
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(aside[0])));
  EXPECT_NE(err.find("moved the unreadable task file aside"), std::string::npos) << err;
  ASSERT_TRUE(state.persist());
  EXPECT_EQ(read_text(state_file()), "{\n  \"repo_roots\": {},\n  \"tasks\": []\n}");

  // A link to a readable document is not followed either.
  fs::path elsewhere = testing_support::make_temp_dir("elsewhere") / "doc.json";
  // The target is a valid document with one task, so following the link would make the restore
  // succeed and list "linked".
  write_text(elsewhere, document({task_json("linked", 4001)}));
  // The `persist` above left a regular file here, and `create_symlink` fails if the name is taken.
  fs::remove(state_file());
  fs::create_symlink(elsewhere, state_file());
  LocalHarnessState linked;
  testing::internal::CaptureStderr();
  EXPECT_EQ(linked.restore().error(), "read local harness state: not a regular file");
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(list_tasks(linked)->empty());
  // The FIFO and the link. Both moves can fall within the same second, so the count also shows
  // that the second did not replace the first.
  EXPECT_EQ(moved_aside().size(), 2u);
}

// A write killed before its rename leaves a temporary copy; the next holder
// of the task file's lock removes it.
TEST(TaskFile, CopiesLeftByKilledWritesAreRemovedUnderTheLock) {
  LocalHarnessState state;
  (*state.repo_roots.lock())->emplace("o/r", "/r");
  // Gives the killed write an older document to leave intact; the last check of this test reads it
  // back.
  ASSERT_TRUE(state.persist());
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Set in the child only, so writes in the parent are untouched. SIGKILL cannot be caught and
    // runs no destructors, so nothing tidies up the temporary copy.
    files::set_before_rename_hook([] { ::raise(SIGKILL); });
    (void)state.persist();
    ::_exit(0);
  }
  int status = 0;
  // The child must be gone before the files are counted, or its copy might not exist yet. The exit
  // status needs no check: had the hook not fired, the count below would not be 1.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  auto temporaries = [] {
    size_t n = 0;
    for (auto& e : fs::directory_iterator(state_file().parent_path()))
      n += e.path().filename().string().starts_with(".local-harness.json.tmp-");
    return n;
  };
  // Without this the zero further down would prove nothing.
  EXPECT_EQ(temporaries(), 1u);
  LocalHarnessState next;
  ASSERT_TRUE(next.restore());
  EXPECT_EQ(temporaries(), 0u);
  EXPECT_EQ((*next.repo_roots.lock())->at("o/r"), fs::path("/r"));
}

TEST(TaskFile, UnreadableDocumentThatCannotBeMovedIsNeverOverwritten) {
  // Fixes the second that goes into the name of a moved file, so the names can be taken in
  // advance.
  timeutil::ManualClock clock(timeutil::SystemTime(std::chrono::seconds(1'700'000'000)));
  timeutil::set_clock(&clock);
  write_text(state_file(), "[]");
  // Every name the copy could take is already in use.
  std::string base = state_file().string() + ".unreadable-1700000000";
  write_text(base, "earlier");
  // Together with the bare name these are 1000 names, the last ending in `-999`.
  for (int n = 1; n < 1000; ++n) write_text(base + "-" + std::to_string(n), "earlier");
  LocalHarnessState state;
  testing::internal::CaptureStderr();
  auto restored = state.restore();
  std::string err = testing::internal::GetCapturedStderr();
  // The clock lives on this test's stack, so it is unset before an ASSERT can return early and
  // leave a dangling pointer behind.
  timeutil::set_clock(nullptr);
  ASSERT_FALSE(restored);
  // `[]` is well-formed JSON, and an array of the two fields is an accepted form, so the complaint
  // is about its length. Column 2 is the closing bracket.
  EXPECT_EQ(restored.error(),
            "parse local harness state: invalid length 0, expected struct RawHarnessState with 2 elements at line 1 "
            "column 2");
  EXPECT_NE(err.find("refusing to overwrite it"), std::string::npos) << err;
  // The table in memory is empty after the failed restore, so a write that went through here would
  // replace the only copy of the document.
  auto persisted = state.persist();
  ASSERT_FALSE(persisted);
  EXPECT_NE(persisted.error().find("refusing to overwrite it"), std::string::npos);
  EXPECT_EQ(read_text(state_file()), "[]");
  EXPECT_EQ(read_text(base), "earlier");
}

// Feeds strings straight to the parser, with no file, lock or moving aside involved.
TEST(TaskFile, DocumentRefusals) {
  struct Case {
    std::string text;
    std::string expected;  // the message without its position
  } cases[] = {
      {"", "parse local harness state: EOF while parsing a value"},
      {R"({"repo_roots":{}})", "parse local harness state: missing field `tasks`"},
      {R"({})", "parse local harness state: missing field `repo_roots`"},
      {R"({"repo_roots":{},"tasks":[],"tasks":[]})", "parse local harness state: duplicate field `tasks`"},
      {R"({"repo_roots":{"o/r":null},"tasks":[]})", "parse local harness state: invalid type: null, expected a string"},
      {R"({"repo_roots":[],"tasks":[]})", "parse local harness state: invalid type: sequence, expected a map"},
      {R"({"repo_roots":{},"tasks":{}})", "parse local harness state: invalid type: map, expected a sequence"},
      {R"({"repo_roots":{},"tasks":[]} x)", "parse local harness state: trailing characters"},
      {R"([{}])", "parse local harness state: invalid length 1, expected struct RawHarnessState with 2 elements"},
      {R"([{},[],[]])", "parse local harness state: trailing characters"},
      {R"(7)", "parse local harness state: invalid type: integer `7`, expected struct RawHarnessState"},
  };
  for (const auto& c : cases) {
    auto r = parse_persisted_harness_state(c.text);
    // An ASSERT, because the next line reads `error()`, which needs a failed result.
    ASSERT_FALSE(r) << c.text;
    EXPECT_TRUE(r.error().starts_with(c.expected)) << c.text << " -> " << r.error();
    EXPECT_NE(r.error().find(" at line "), std::string::npos) << r.error();
  }
  // The array form takes `repo_roots` first and `tasks` second. A checkout name given twice is no
  // error, unlike a repeated field: the later value, `/b`, wins.
  auto array_form = parse_persisted_harness_state(R"([{"o/r":"/a","o/r":"/b"},[]])");
  ASSERT_TRUE(array_form) << array_form.error();
  EXPECT_EQ(array_form->repo_roots.at("o/r"), fs::path("/b"));
  EXPECT_FALSE(array_form->refused_any);
}

TEST(TaskFile, PersistWaitsForAnotherProcessHoldingTheLock) {
  LocalHarnessState state;
  ASSERT_TRUE(state.persist());  // creates the folder and the lock file
  fs::path lock = state_file().parent_path() / "local-harness.lock";
  fs::path marker = test_home() / "released";
  // The trailing `&` and the redirected output let `sh` return while the holder is still running.
  // `flock` keeps the lock until its command ends, so the marker is written before the lock is
  // free.
  ASSERT_EQ(sh("flock " + lock.string() + " sh -c 'sleep 1; echo released > " + marker.string() +
               "' >/dev/null 2>&1 &")
                .code,
            0);
  // Wait (generously) until the other process holds the lock.
  for (int i = 0; i < 3000; ++i) {
    // An empty value inside a successful probe means that somebody else holds the lock. A probe
    // that gets the lock must not keep it into the next pass, hence its scope inside the loop. The
    // loop gives up after 3000 waits of 10 ms, about 30 seconds.
    auto probe = files::FileLock::try_exclusive(lock);
    if (probe && !probe->has_value()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(state.persist());
  // The other holder finished its work before we could write.
  EXPECT_EQ(read_text(marker), "released\n");
}

TEST(TaskFile, RestoreSettlesBaseCommitsPortsAndStaleClaims) {
  fs::path repo = testing_support::make_temp_dir("repo");
  // A real commit is needed for HEAD to resolve. The identity is passed with `-c`, so the test
  // does not depend on the machine's git settings.
  ASSERT_EQ(sh("cd " + repo.string() +
               " && git init -q && git -c user.name=t -c user.email=t@t commit -q --allow-empty -m x")
                .code,
            0);
  std::string head = sh("git -C " + repo.string() + " rev-parse HEAD").out;
  // Drops the newline that `rev-parse` prints.
  head.pop_back();
  // Written out by hand because `task_json` always points the worktree at `/w/<id>`, and this one
  // must be the real repository. It has no `base_sha`, so the restore has to find it.
  std::string with_worktree = R"({"task_id":"git","repo_full_name":"o/r","repo_root":"/r","worktree_path":")" +
                              repo.string() + R"(","branch":"b","port":4100})";
  write_text(state_file(), document({with_worktree, task_json("dup", 4101), task_json("dup", 4102),
                                     task_json("stale", 4103, R"(,"resources_claimed":true)"),
                                     task_json("leased", 4104, R"(,"resources_claimed":true)")}));
  RestoreServices services;
  // Runs real git in the directory it is given. For the repository above it yields the commit; for
  // a path such as `/w/stale`, where git exits with an error, it fails and the base commit stays
  // empty.
  services.git_success = [](const fs::path& dir, const std::vector<std::string>& args) -> Result<std::string> {
    std::string line = "git -C " + dir.string();
    for (const auto& a : args) line += " " + a;
    auto r = sh(line + " 2>/dev/null");
    if (r.code != 0) return fail("git failed");
    // Upper case and padding, which the restore normalises.
    std::string upper = r.out;
    // `toupper` is undefined for negative values other than EOF, so the character is taken as
    // unsigned.
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    return " " + upper + "\n";
  };
  // "leased" alone has a live lease, so of the two saved claims only its own may survive.
  services.has_live_custody_lease = [](LocalTask& t) { return t.task_id == "leased"; };
  LocalHarnessState state;
  ASSERT_TRUE(state.restore(services));

  // `head` is lower case and has no padding, so equality shows that both were undone.
  EXPECT_EQ((*state.get_task("git"))->base_sha, head);
  EXPECT_EQ((*state.get_task("stale"))->base_sha, "");  // git could not tell
  EXPECT_EQ((*state.get_task("dup"))->port, 4102);      // the later record wins
  // 4101 stays reserved although the record that named it lost to the later "dup".
  EXPECT_EQ(**state.ports.lock(), (std::set<uint16_t>{4100, 4101, 4102, 4103, 4104}));
  EXPECT_FALSE(**(*state.get_task("stale"))->resources_claimed.lock());
  EXPECT_TRUE(**(*state.get_task("leased"))->resources_claimed.lock());
  // A cleared claim is written back.
  auto doc = json::parse(read_text(state_file()));
  // Each written task must have `resources_claimed`, also when it is false, since the lookup is
  // dereferenced unchecked.
  for (const auto& t : doc->find("tasks")->as_array())
    EXPECT_EQ(t.find("resources_claimed")->as_bool(), t.find("task_id")->as_string() == "leased");
}

// The writer puts the text together by hand; it must be, byte for byte, what
// the JSON value writer makes of the same tasks and checkouts.
TEST(TaskFile, WrittenDocumentIsWhatTheValueWriterMakes) {
  // Sets just the plain fields and leaves the others at their defaults, so the writer's handling
  // of unset fields is covered as well.
  PersistedTask bare;
  bare.task_id = "bare";
  bare.repo_full_name = "o/bare";
  bare.repo_root = "/r";
  bare.worktree_path = "/w/bare";
  bare.branch = "b";
  bare.port = 4001;
  // Fills the optional parts and takes numbers to their limits: 65535 for the port, 4294967295 for
  // the pid and 18446744073709551615 for 64-bit fields. Quotes, backslashes and control characters
  // are spread over the strings.
  PersistedTask rich = bare;
  rich.task_id = "rich";
  rich.repo_full_name = "o/\"quoted\"\\name";
  rich.repo_root = "/r/caf\u00e9 \t tab";
  rich.worktree_path = "/w/rich";
  rich.branch = "line\nbreak\x01";
  rich.base_sha = std::string(40, 'a');
  rich.preserve_source_branch = true;
  rich.execution_binding = LocalExecutionBindingV1{1, "attempt", "plan", "sha256:abc", 18446744073709551615u};
  rich.execution_mode = LocalExecutionMode::Verify;
  rich.port = 65535;
  rich.command = "claude --print \"go\"";
  rich.pid = 4294967295u;
  // The lowest 32-bit value. 2147483648 does not fit an int, so it is reached by a subtraction.
  rich.exit_status = -2147483647 - 1;
  rich.finalized =
      FinalizeWorktreeOutput{"rich", LocalExecutionMode::Verify, "base", "head", "b", {"a.txt", "d/b"}, true};
  rich.resource_needs = {"database"};
  rich.resources_claimed = true;
  rich.managed_repository = true;
  rich.durable_checkpoint = DurableCheckpointProof{"cp", "snap", "digest"};
  rich.pid_start_time = 77;
  rich.process_tree = PersistedProcessTree{"/tessivar-12/t\"3",
                                           std::nullopt,
                                           {{5, 6}, {4294967295u, 18446744073709551615u}},
                                           "b\"oot",
                                           18446744073709551615u};
  // The counterpart of `rich`: each optional part of the process tree that is set there is absent
  // here and the other way round, and lists that had entries are empty.
  PersistedTask emptied = rich;
  emptied.task_id = "emptied";
  emptied.finalized->changed_paths.clear();
  emptied.pid_start_time.reset();
  emptied.process_tree = PersistedProcessTree{std::nullopt, "12.0", {}, std::nullopt, std::nullopt};

  LocalHarnessState state;
  json::Value roots = json::Value::object();
  // The names are in ascending order because the expected object keeps the order of the appends,
  // and the comparison is byte for byte.
  for (const auto& [name, path] : {std::pair<std::string, std::string>{"a/\"b\"", "/x/\u00e9"}, {"o/r", "/r"}}) {
    (*state.repo_roots.lock())->emplace(name, path);
    roots.append(name, path);
  }
  json::Value tasks = json::Value::array();
  // Likewise in ascending order of task id, to match the written array.
  for (const PersistedTask* t : {&bare, &emptied, &rich}) {
    ASSERT_TRUE(state.insert_task(std::make_unique<LocalTask>(*t)));
    tasks.push(*to_json(*t));
  }
  ASSERT_TRUE(state.persist());
  EXPECT_EQ(read_text(state_file()),
            json::obj({{"repo_roots", std::move(roots)}, {"tasks", std::move(tasks)}}).dump(2));

  LocalHarnessState back;
  // Both tasks compared below have `resources_claimed` set, and a restore clears claims without a
  // live lease. Answering true keeps them, so the whole records can be equal.
  ASSERT_TRUE(back.restore({.has_live_custody_lease = [](LocalTask&) { return true; }}));
  EXPECT_EQ((*back.get_task("rich"))->persisted(), rich);
  EXPECT_EQ((*back.get_task("emptied"))->persisted(), emptied);
}

// Strings that need escaping at every place in an eight-byte word, text
// that is not ASCII, and fields left empty: each write (the first, and the
// next, sized from it) is the value writer's bytes and reads back as the
// same tasks.
TEST(TaskFile, TrickyStringsAreWrittenAsTheValueWriterWritesThem) {
  // The place of the special byte matters: the quote after `1234567` is the eighth byte of a word,
  // the backslash after `12345678` the first of the next, and `\x1f` after 23 letters ends the
  // third. The string with a NUL is given its length, 10, because the constructor would otherwise
  // stop at the NUL.
  const std::vector<std::string> tricky = {
      "",
      "\"",
      "a\\b\"c",
      "\x01\x1f\x7f\t\n\r\b\f",
      "1234567\"",
      "12345678\\9",
      "caf\u00e9 \u65e5\u672c \U0001F600",
      "\u00e9\"\u00e9\n",
      std::string("nul\0inside", 10),
      std::string(23, 'x') + "\x1f",
  };
  LocalHarnessState state;
  json::Value roots = json::Value::object();
  json::Value tasks = json::Value::array();
  std::vector<PersistedTask> written;
  for (size_t i = 0; i < tricky.size(); ++i) {
    const std::string& s = tricky[i];
    // The index keeps the names unique even if the rest repeats. The prefix also shifts the text
    // by three bytes, so the same special characters land at other places in a word than in the
    // bare fields.
    std::string name = "o/" + std::to_string(i) + s;
    (*state.repo_roots.lock())->emplace(name, "/r/" + s);
    PersistedTask t;
    t.task_id = "t" + std::to_string(i) + s;
    t.repo_full_name = s;
    t.repo_root = "/r/" + s;
    t.worktree_path = s;
    t.branch = s;
    t.base_sha = s;
    t.port = static_cast<uint16_t>(i);
    // Odd entries carry the optional parts and even ones leave them out, so one file holds both
    // kinds side by side.
    if (i % 2) {
      t.execution_binding = LocalExecutionBindingV1{1, s, s, s, i};
      t.command = s;
      t.finalized = FinalizeWorktreeOutput{s, LocalExecutionMode::Artifact, s, s, s, {s, "", s}, false};
      t.resource_needs = {s, ""};
      t.durable_checkpoint = DurableCheckpointProof{s, s, s};
      t.exit_status = -static_cast<int32_t>(i);
    }
    written.push_back(t);
  }
  // The order counts twice: in the expected bytes and in the comparison with the parsed tasks at
  // the end.
  std::sort(written.begin(), written.end(), [](auto& a, auto& b) { return a.task_id < b.task_id; });
  // Read from the state's own table, so the expected object has the order in which that table is
  // walked.
  for (const auto& [name, path] : **state.repo_roots.lock()) roots.append(name, path.native());
  for (const PersistedTask& t : written) {
    ASSERT_TRUE(state.insert_task(std::make_unique<LocalTask>(t)));
    tasks.push(*to_json(t));
  }
  const std::string expected = json::obj({{"repo_roots", std::move(roots)}, {"tasks", std::move(tasks)}}).dump(2);
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(state.persist());
    ASSERT_EQ(read_text(state_file()), expected) << "write " << round;
  }
  // Parsed directly instead of restored, so no claim or base commit is settled on the way and the
  // tasks must match as they are.
  auto back = parse_persisted_harness_state(expected);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->tasks, written);
  EXPECT_EQ(back->repo_roots, **state.repo_roots.lock());
}

// The byte 0xFE never occurs in UTF-8, so the path has no faithful form in JSON text. The write
// fails as a whole instead of changing or skipping the entry.
TEST(TaskFile, PathsThatAreNotUtf8CannotBeWritten) {
  LocalHarnessState state;
  (*state.repo_roots.lock())->emplace("o/r", std::string("/r/\xfe"));
  EXPECT_EQ(state.persist().error(), "serialize local harness state: path contains invalid UTF-8 characters");
  EXPECT_FALSE(fs::exists(state_file()));
}

// The text goes out to the file as it is made: an entry that cannot be
// written after more than a buffer's worth has gone out still replaces
// nothing and leaves no temporary copy behind.
TEST(TaskFile, AnUnwritableEntryLateInALargeFileKeepsTheOldFile) {
  LocalHarnessState state;
  ASSERT_TRUE(state.persist());
  const std::string before = read_text(state_file());
  {
    // The block ends the guard's life before `persist` runs, which needs the same table.
    auto roots = state.repo_roots.lock();
    // Each entry has a name of 23 bytes and a path of 74, so 20000 of them make nearly 2 MB before
    // punctuation. Counting from 100000 keeps the names equally long. In byte order `~` comes
    // after `o`, which puts the bad entry behind all of these.
    for (int i = 0; i < 20000; ++i) {
      const std::string name = "owner/repository-" + std::to_string(100000 + i);
      (**roots)[name] = "/home/user/src/checkouts/" + name + "/with/a/longer/path/inside";
    }
    (**roots)["~last"] = std::string("/r/\xfe");
  }
  EXPECT_EQ(state.persist().error(), "serialize local harness state: path contains invalid UTF-8 characters");
  EXPECT_EQ(read_text(state_file()), before);
  for (auto& e : fs::directory_iterator(state_file().parent_path()))
    EXPECT_FALSE(e.path().filename().string().starts_with(".local-harness.json.tmp-")) << e.path();
}

}  // namespace
