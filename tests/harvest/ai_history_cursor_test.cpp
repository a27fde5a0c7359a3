/*
 * Checks how Cursor conversations are read from SQLite key-value databases and JSONL transcripts
 * and staged as JSON, going from single values and keys, through whole databases, to the scan and
 * harvest commands. The helpers build databases with the sqlite3 tool under temporary or test home
 * folders, and results are compared as dumped JSON text, so field and row order count too. Some
 * tests flip a process-wide switch that makes opening a database in place fail, which forces the
 * path through a private copy; it has to be switched back for later tests. Leftover copies are
 * looked for in the private temporary folder, and a before-and-after snapshot shows whether the
 * source files were touched.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <thread>

#include "core/files.hpp"
#include "harvest/ai_history.hpp"
#include "harvest/ai_history_fixture.hpp"
#include "harvest/cursor_db.hpp"
#include "identity/file_io.hpp"
#include "support/test_support.hpp"

namespace {

using namespace ai_history;
using namespace std::chrono_literals;
using testing_support::test_home;

using ai_history_tests::access;
using ai_history_tests::set_mtime;
using ai_history_tests::write_file;

// Runs SQL on a database through the sqlite3 command-line tool.
void sqlite(const fs::path& db, const std::string& sql) {
  // The SQL goes through a script file, so its quotes and backslashes never meet the shell. The
  // two paths are put between single quotes and therefore must not contain one. A failed ASSERT
  // here returns from this helper only; the calling test is marked failed but runs on.
  fs::create_directories(db.parent_path());
  fs::path script = testing_support::make_temp_dir("sql") / "script.sql";
  write_file(script, sql);
  auto r = testing_support::sh("sqlite3 '" + db.string() + "' < '" + script.string() + "' 2>&1");
  ASSERT_EQ(r.code, 0) << r.out;
}

// Ids a and ab share a prefix, so a sloppy prefix match on a would also pick up ab. The values
// cover a BLOB, plain text, JSON wrapped in a JSON string, invalid JSON, NULL and a number. The
// last two rows have keys that belong to no conversation, one of them not even text.
const char* kGlobalRows = R"(
CREATE TABLE cursorDiskKV (key TEXT, value BLOB);
INSERT INTO cursorDiskKV VALUES ('composerData:a', CAST('{"name":"A","createdAt":1,"extra":true}' AS BLOB));
INSERT INTO cursorDiskKV VALUES ('bubbleId:a:1', '{"type":1,"text":"hi","toolFormerData":null,"thinking":""}');
INSERT INTO cursorDiskKV VALUES ('bubbleId:b:9', '"{\"text\":\"inner\"}"');
INSERT INTO cursorDiskKV VALUES ('composerData:ab', 'not json');
INSERT INTO cursorDiskKV VALUES ('bubbleId:ab:1', NULL);
INSERT INTO cursorDiskKV VALUES ('bubbleId:ab:2', 42);
INSERT INTO cursorDiskKV VALUES ('bubbleId:ab:3', '"plain words"');
INSERT INTO cursorDiskKV VALUES ('other:x', '{}');
INSERT INTO cursorDiskKV VALUES (7, '{}');
)";

// Joins the rows into one array, so that a single string comparison covers their number, order and
// content.
std::string dump_rows(const std::vector<json::Value>& rows) {
  json::Value out = json::Value::array();
  for (const auto& r : rows) out.push(r);
  return out.dump();
}

// Every file below the folder with its bytes.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  // Keyed by full path, so comparing two snapshots shows files added, removed or changed. Empty
  // folders and file times are not part of it.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) out[e.path().string()] = testing_support::read_text(e.path());
  return out;
}

// The copy folders of this process left in the private temporary folder.
std::vector<fs::path> copies_left() {
  // The process id in the prefix keeps copies made by other processes out of the count. If there
  // is no private temporary folder, the list is empty.
  std::vector<fs::path> out;
  auto base = files::private_temp_base();
  if (!base) return out;
  std::string prefix = "tessivar-vscdb-" + std::to_string(::getpid()) + "-";
  for (const auto& e : fs::directory_iterator(*base))
    if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path());
  return out;
}

// --- Values, keys and kept fields ---------------------------------------------

TEST(CursorRows, ValuesKeysAndKeptFields) {
  struct Value {
    std::string bytes;
    const char* decoded;  // nullptr: nothing
  };
  // Each pair is the stored bytes and the expected JSON. A string whose content is itself JSON is
  // unwrapped one level: the fourth value holds the text "{}" with its quotes, which parses to the
  // string {} and is not parsed again into an object. In the fifth, words is no JSON, so the outer
  // string stays. A stray FF byte becomes U+FFFD instead of spoiling the value.
  const Value values[] = {
      {R"({"a":1})", R"({"a":1})"},
      {"  \xe2\x80\x83{\"a\":1}\n", R"({"a":1})"},  // Unicode blank around it
      {R"("{\"a\":1}")", R"({"a":1})"},
      {R"("\"{}\"")", R"("{}")"},  // unwrapped once only
      {R"("words")", R"("words")"},
      {"not json", nullptr},
      {"", nullptr},
      {"{\"a\":\"\xff\"}", "{\"a\":\"\xef\xbf\xbd\"}"},
  };
  for (const auto& v : values) {
    auto decoded = parse_kv_value(v.bytes);
    // An absent result and a nullptr expectation both become the word nothing, which lets one
    // comparison serve both outcomes.
    EXPECT_EQ(decoded ? decoded->dump() : "nothing", v.decoded ? v.decoded : "nothing") << v.bytes;
  }

  struct Key {
    const char* key;
    std::optional<std::string> id;
  };
  // The two key kinds treat an empty id differently: composerData: gives an empty id, while a
  // bubbleId key with nothing before the next colon, or nothing at all, gives none. The message
  // part after the id is optional.
  for (const auto& k : {Key{"composerData:abc", "abc"}, Key{"composerData:", ""}, Key{"bubbleId:c1:b7", "c1"},
                        Key{"bubbleId:c1", "c1"}, Key{"bubbleId::x", std::nullopt}, Key{"bubbleId:", std::nullopt},
                        Key{"other:a", std::nullopt}})
    EXPECT_EQ(composer_id_from_key(k.key), k.id) << k.key;

  // Messages keep the three extra text fields only when "text" is blank or
  // missing; tool data and thinking are counted when not null.
  struct Push {
    const char* row;
    const char* staged_value;
    uint64_t tool_output, thinking;
  };
  // In the first row the empty thinking string is not null and counts as 1, while the null tool
  // data counts as 0; in the second an empty object counts as tool output. A text of 5 is no
  // string, so richText is kept beside it. A composer row loses its text field, and name comes out
  // before updated_at although it went in after it. A value that is no object, or is missing, is
  // staged as an empty object.
  const Push pushes[] = {
      {R"({"key":"bubbleId:a:1","value":{"text":" \t","rawText":"r","content":"c","toolFormerData":null,"thinking":""}})",
       R"({"text":" \t","rawText":"r","content":"c"})", 0, 1},
      {R"({"key":"bubbleId:a:2","value":{"role":"user","text":"t","rawText":"r","richText":"x","toolFormerData":{}}})",
       R"({"role":"user","text":"t"})", 1, 0},
      {R"({"key":"bubbleId:a:3","value":{"text":5,"richText":"x","thinking":null}})", R"({"text":5,"richText":"x"})", 0, 0},
      {R"({"key":"composerData:a","value":{"updated_at":null,"name":"n","text":"t"}})", R"({"name":"n","updated_at":null})", 0,
       0},
      {R"({"key":"composerData:a","value":"not an object"})", "{}", 0, 0},
      {R"({"key":"composerData:a"})", "{}", 0, 0},
  };
  for (const auto& p : pushes) {
    // A fresh collector for each row, because push adds to the counts and ids it already holds.
    StagedRows staged;
    staged.push(*json::parse(p.row), "P");
    const json::Value& row = staged.rows.as_array().at(0);
    EXPECT_EQ(row.find("value")->dump(), p.staged_value) << p.row;
    EXPECT_EQ(row.find("projectKey")->as_string(), "P");
    EXPECT_EQ(staged.excluded.tool_output, p.tool_output) << p.row;
    EXPECT_EQ(staged.excluded.thinking, p.thinking) << p.row;
    EXPECT_EQ(staged.composer_ids, std::set<std::string>{"a"});
  }
}

// --- Databases ---------------------------------------------------------------

TEST(CursorDb, ExtractsConversationRows) {
  fs::path dir = testing_support::make_temp_dir("db");
  sqlite(dir / "global.vscdb", kGlobalRows);
  // Only conversations a and b are asked for, so the rows of ab must stay out although their keys
  // begin much like those of a. The row of b is found without a composerData row of its own.
  auto chosen = extract_cursor_disk_kv(dir / "global.vscdb", std::vector<std::string>{"a", "b"});
  ASSERT_TRUE(chosen) << chosen.error();
  EXPECT_EQ(dump_rows(*chosen),
            R"([{"key":"composerData:a","value":{"name":"A","createdAt":1,"extra":true}},)"
            R"({"key":"bubbleId:a:1","value":{"type":1,"text":"hi","toolFormerData":null,"thinking":""}},)"
            R"({"key":"bubbleId:b:9","value":{"text":"inner"}}])");
  // An empty list selects nothing, whereas std::nullopt below selects every conversation.
  EXPECT_EQ(dump_rows(*extract_cursor_disk_kv(dir / "global.vscdb", std::vector<std::string>{})), "[]");

  auto all = extract_cursor_disk_kv(dir / "global.vscdb", std::nullopt);
  ASSERT_TRUE(all) << all.error();
  // Rows whose value can't be decoded (invalid JSON, NULL, the number 42) are kept with a null
  // value, so their keys are not lost. The rows keyed other:x and 7 are left out.
  EXPECT_EQ(dump_rows(*all),
            R"([{"key":"composerData:a","value":{"name":"A","createdAt":1,"extra":true}},)"
            R"({"key":"bubbleId:a:1","value":{"type":1,"text":"hi","toolFormerData":null,"thinking":""}},)"
            R"({"key":"bubbleId:b:9","value":{"text":"inner"}},{"key":"composerData:ab","value":null},)"
            R"({"key":"bubbleId:ab:1","value":null},{"key":"bubbleId:ab:2","value":null},)"
            R"({"key":"bubbleId:ab:3","value":"plain words"}])");

  // The editor's own schema, whose unique key is indexed: a conversation's
  // messages are exactly the keys under "bubbleId:{id}:", in the table's
  // order, whatever their keys' order.
  sqlite(
      dir / "indexed.vscdb",
      "CREATE TABLE cursorDiskKV (key TEXT UNIQUE ON CONFLICT REPLACE, value BLOB);"
      "INSERT INTO cursorDiskKV VALUES ('bubbleId:\u00e9:z', '1'), ('bubbleId:\u00e9:a', '2'), ('bubbleId:\u00e9;x', "
      "'3'),"
      "('bubbleId:\u00e9', '4'), ('composerData:\u00e9', '5'), ('bubbleId:\u00e9a:1', '6'), ('bubbleId:\u00e9:m', '7'),"
      "('bubbleId:\u00e8:b', '8');");
  // The semicolon is the character right after the colon, so the key with é; sits just past the
  // end of the range for é: and must not slip in. The key without a second colon, the id éa and
  // the id è are left out as well. The values 1, 2, 5, 7 follow insertion order; key order would
  // put a before z.
  EXPECT_EQ(dump_rows(*extract_cursor_disk_kv(dir / "indexed.vscdb", std::vector<std::string>{"\u00e9"})),
            "[{\"key\":\"bubbleId:\u00e9:z\",\"value\":1},{\"key\":\"bubbleId:\u00e9:a\",\"value\":2},"
            "{\"key\":\"composerData:\u00e9\",\"value\":5},{\"key\":\"bubbleId:\u00e9:m\",\"value\":7}]");

  // Both tables: the preferred one; neither: a clear error.
  sqlite(dir / "both.vscdb",
         "CREATE TABLE ItemTable (key TEXT, value BLOB); INSERT INTO ItemTable VALUES ('composerData:i', '{}');"
         "CREATE TABLE cursorDiskKV (key TEXT, value BLOB); INSERT INTO cursorDiskKV VALUES ('composerData:k', '{}');");
  // cursorDiskKV wins although ItemTable was created first and holds a row that would match.
  EXPECT_EQ(dump_rows(*extract_cursor_disk_kv(dir / "both.vscdb", std::nullopt)),
            R"([{"key":"composerData:k","value":{}}])");
  sqlite(dir / "neither.vscdb", "CREATE TABLE other (x);");
  // The message names state.vscdb whatever the file is called; here it is neither.vscdb.
  EXPECT_EQ(extract_cursor_disk_kv(dir / "neither.vscdb", std::nullopt).error(),
            "Neither cursorDiskKV nor ItemTable exists in state.vscdb");
  EXPECT_TRUE(copies_left().empty());
}

TEST(CursorDb, CopiesArePrivateAndNeverLeftBehind) {
  fs::path dir = testing_support::make_temp_dir("db");
  sqlite(dir / "state.vscdb", kGlobalRows);
  // Makes the in-place opening fail, so that the calls up to the reset must work from a copy.
  set_in_place_open_fails(true);
  {
    auto db = open_sqlite_readonly(dir / "state.vscdb");
    ASSERT_TRUE(db) << db.error();
    // A copy folder is set, which shows that the database was opened through a copy. The folder
    // must be open to its owner only (0700), and the file in it likewise (0600). The handle lives
    // in this block, and the check for leftovers comes after its end.
    ASSERT_TRUE(db->copy_dir());
    EXPECT_EQ(testing_support::file_mode(*db->copy_dir()), 0700u);
    EXPECT_EQ(testing_support::file_mode(*db->copy_dir() / "state.vscdb"), 0600u);
    EXPECT_EQ(*detect_kv_table(*db), "cursorDiskKV");
  }
  auto rows = extract_cursor_disk_kv(dir / "state.vscdb", std::vector<std::string>{"b"});
  // Switched back before the rows are checked, so that a failure there does not leave the switch
  // on for later tests.
  set_in_place_open_fails(false);
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_EQ(dump_rows(*rows), R"([{"key":"bubbleId:b:9","value":{"text":"inner"}}])");
  EXPECT_TRUE(copies_left().empty());

  // A FIFO or a link in the database's place is never read through (and
  // never holds the caller); nothing is left either.
  ASSERT_EQ(::mkfifo((dir / "fifo.vscdb").c_str(), 0600), 0);
  // Opening a FIFO for reading normally blocks until a writer comes, and none ever does here. The
  // switch is off at this point, yet the expected error comes from the copying step, which accepts
  // regular files only.
  auto fifo = open_sqlite_readonly(dir / "fifo.vscdb");
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error(), "copy locked db: not a regular file");
  fs::create_symlink(dir / "state.vscdb", dir / "link.vscdb");
  set_in_place_open_fails(true);
  // The link leads to a valid database, so the refusal is about the link itself and not about what
  // it points to. In-place opening is made to fail again so that the copying step has to decide.
  auto link = open_sqlite_readonly(dir / "link.vscdb");
  set_in_place_open_fails(false);
  ASSERT_FALSE(link);
  EXPECT_TRUE(link.error().starts_with("copy locked db: ")) << link.error();
  EXPECT_TRUE(copies_left().empty());
}

TEST(CursorDb, LockedDatabaseIsCountedAndTheRestIsStaged) {
  fs::path home = test_home();
  fs::path storage = home / ".config" / "Cursor" / "User" / "workspaceStorage";
  for (const char* w : {"locked", "open"}) {
    write_file(storage / w / "workspace.json", std::string(R"({"folder":"/src/)") + w + "\"}");
    // Both databases hold the same kind of row under their own id. The folder /src/locked gives
    // the project key src-locked, and /src/open gives src-open, the keys the harvest asks for
    // below.
    sqlite(storage / w / "state.vscdb", std::string("CREATE TABLE ItemTable (key TEXT, value BLOB);"
                                                    "INSERT INTO ItemTable VALUES ('composerData:") +
                                            w + "', '{\"name\":\"n\"}');");
  }
  fs::path db = storage / "locked" / "state.vscdb";
  fs::path ready = testing_support::make_temp_dir("lock") / "ready";
  // Another process holds an exclusive lock with a write pending.
  FILE* holder = ::popen(("sqlite3 '" + db.string() + "' > /dev/null 2>&1").c_str(), "w");
  ASSERT_TRUE(holder);
  // The tool runs its input in order, so the ready file appears only after the lock is taken and
  // the row inserted. The open pipe keeps the tool waiting for more input with its transaction
  // unfinished, and so holds the lock until pclose.
  std::fprintf(holder, "BEGIN EXCLUSIVE;\nINSERT INTO ItemTable VALUES ('x', 'y');\n.shell touch '%s'\n",
               ready.c_str());
  // Without the flush the statements could stay in this process's stdio buffer and the lock would
  // never be taken. The loop below then waits up to 600 times 100 ms, a minute, for the ready
  // file.
  std::fflush(holder);
  for (int i = 0; i < 600 && !fs::exists(ready); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(fs::exists(ready));

  testing::internal::CaptureStderr();
  auto result = harvest_local_ai_history(access(home, true), "cursor_local", {"src-locked", "src-open"});
  // Ends the capture before the first assertion that could leave the test, so that later output is
  // not swallowed.
  std::string err = testing::internal::GetCapturedStderr();
  ::pclose(holder);
  ASSERT_TRUE(result) << result.error();
  // The locked database costs one unreadable session and a line on stderr, not the whole harvest,
  // which still succeeds with the rows of the other workspace.
  EXPECT_EQ(result->excluded.unreadable_sessions, 1u);
  EXPECT_NE(err.find("[AiHistory] Cursor DB " + db.string() + ": database is locked\n"), std::string::npos) << err;
  auto staged = json::parse(testing_support::read_text(result->staging_path));
  EXPECT_EQ(staged->find("cursorDiskKv")->dump(),
            R"([{"key":"composerData:open","value":{"name":"n"},"projectKey":"src-open"}])");
}

TEST(CursorDb, CandidatesAndWorkspaces) {
  fs::path home = test_home();
  fs::path storage = home / ".config" / "Cursor" / "User" / "workspaceStorage";
  // Two of the four entries are unusable, one without an id and one whose id is a number, so a and
  // c are expected.
  const char* with_ids =
      R"(CREATE TABLE ItemTable (key TEXT, value BLOB); INSERT INTO ItemTable VALUES ('composer.composerData', )"
      R"('{"allComposers":[{"composerId":"a"},{"name":"no id"},{"composerId":7},{"composerId":"c"}]}');)";
  const char* without_ids = "CREATE TABLE ItemTable (key TEXT, value BLOB);";
  struct Workspace {
    const char* folder;
    const char* json;
    const char* sql;
  };
  // w2 and w6 are expected to be missing from the list although their databases hold ids: a folder
  // that is no string does not fall back to workspace, and a workspace.json that does not parse
  // gives no project. w3 shows that workspace is used when there is no folder. w5 has neither
  // known table and is still listed, with no ids.
  const Workspace workspaces[] = {
      {"w1", R"({"folder":"file:///home/dev/My%20App"})", with_ids},
      {"w2", R"({"folder":7,"workspace":"/x/y"})", with_ids},
      {"w3", R"({"workspace":"/srv/plain path"})", without_ids},
      {"w4", R"({"folder":"vscode-remote://ssh-remote+box/home/dev/app"})", without_ids},
      {"w5", R"({"folder":"file://localhost/opt/x"})", "CREATE TABLE t (x);"},
      {"w6", "not json", with_ids},
  };
  for (const auto& w : workspaces) {
    write_file(storage / w.folder / "workspace.json", w.json);
    sqlite(storage / w.folder / "state.vscdb", w.sql);
  }
  fs::path global = home / ".config" / "Cursor" / "User" / "globalStorage" / "state.vscdb";
  sqlite(global, "CREATE TABLE cursorDiskKV (key TEXT, value BLOB);");

  // Full access and a grant of the Cursor folder both lead to the same files. Six workspaces and
  // one global database make seven, so nothing is listed twice.
  auto candidates = cursor_db_candidates(home, access(home, true, {home / ".config" / "Cursor"}));
  ASSERT_EQ(candidates.size(), 7u);  // the built-in ones, each once
  EXPECT_EQ(cursor_global_dbs(candidates), std::vector<fs::path>{global});
  std::string listed;
  for (const auto& w : list_cursor_workspaces(candidates, home)) {
    // One line per workspace: key, label, folder name, ids. In the keys, slashes, spaces, colons
    // and plus signs become dashes and the leading slash leaves none, so /home/dev/My App gives
    // home-dev-My-App. File addresses lose their scheme and host, while the remote one keeps both,
    // its :// turning into three dashes.
    listed += w.project_key + "|" + w.label + "|" + w.db_path.parent_path().filename().string() + "|";
    for (const auto& id : w.composer_ids) listed += id + ",";
    listed += "\n";
  }
  EXPECT_EQ(listed,
            "home-dev-My-App|home-dev-My-App|w1|a,c,\n"
            "srv-plain-path|srv-plain-path|w3|\n"
            "vscode-remote---ssh-remote-box-home-dev-app|vscode-remote---ssh-remote-box-home-dev-app|w4|\n"
            "opt-x|opt-x|w5|\n");

  // Granted folders: found down to eight levels below, not nine; without
  // full disk access a grant of the database's folder (or a folder inside
  // it) makes it readable.
  fs::path granted = testing_support::make_temp_dir("granted");
  fs::path deep = granted;
  // Builds the chain 1/2/.../9 with a database at each level; together with the one in the granted
  // folder itself that makes ten files.
  for (int i = 1; i <= 9; ++i) {
    deep /= std::to_string(i);
    write_file(deep / "state.vscdb", "");
  }
  write_file(granted / "state.vscdb", "");
  std::vector<fs::path> found;
  collect_named_files(granted, 0, found);
  // The granted folder and levels 1 to 8 give nine. The two counts below pin the edge: level 9 is
  // left out and level 8 is found once.
  EXPECT_EQ(found.size(), 9u);
  EXPECT_EQ(std::count(found.begin(), found.end(), deep / "state.vscdb"), 0);
  EXPECT_EQ(std::count(found.begin(), found.end(), deep.parent_path() / "state.vscdb"), 1);

  fs::path w1 = storage / "w1";
  EXPECT_TRUE(cursor_db_readable(access(home, false, {w1}), w1 / "state.vscdb"));
  // The folder named inside is never created; the path alone is enough for the grant to count. A
  // grant of the neighbouring w2 does not reach w1.
  EXPECT_TRUE(cursor_db_readable(access(home, false, {w1 / "inside"}), w1 / "state.vscdb"));
  EXPECT_FALSE(cursor_db_readable(access(home, false, {storage / "w2"}), w1 / "state.vscdb"));
  // With full access off, the other workspaces and the global database drop out of the candidates,
  // although they are on disk.
  EXPECT_EQ(cursor_db_candidates(home, access(home, false, {w1})), std::vector<fs::path>{w1 / "state.vscdb"});
}

// --- The commands ------------------------------------------------------------------

TEST(CursorHistory, ScanAndHarvestGolden) {
  fs::path home = test_home();
  fs::path cursor = home / ".config" / "Cursor" / "User";
  fs::path workspace = cursor / "workspaceStorage" / "w1";
  write_file(workspace / "workspace.json", R"({"folder":"file:///home/dev/My%20App"})");
  // This workspace claims composers a and c, but holds rows for a only. The row for c has to come
  // from the global database, and the ids b and ab found there belong to no composer listed here.
  sqlite(workspace / "state.vscdb", R"(
CREATE TABLE ItemTable (key TEXT, value BLOB);
INSERT INTO ItemTable VALUES ('composer.composerData', '{"allComposers":[{"composerId":"a"},{"composerId":"c"}]}');
INSERT INTO ItemTable VALUES ('composerData:a', '{"title":"T","updatedAt":5,"junk":1}');
INSERT INTO ItemTable VALUES ('bubbleId:a:1', '{"type":1,"text":"  ","rawText":"raw","richText":"rich","content":"c","toolFormerData":{"x":1},"thinking":null}');
)");
  // The global database is in write-ahead-log mode, with the row of
  // composer c only in its log (left by a writer that never closed).
  fs::path global = cursor / "globalStorage" / "state.vscdb";
  sqlite(global, kGlobalRows);
  // os._exit ends Python without closing the connection. A normal close would move the log into
  // the database and delete it, and the case of a row that exists only in the log would be gone.
  auto wal = testing_support::sh(
      "python3 -c \"import os, sqlite3; c = sqlite3.connect('" + global.string() +
      "'); c.execute('PRAGMA journal_mode=WAL'); c.execute('INSERT INTO cursorDiskKV VALUES (\\'bubbleId:c:7\\', "
      "\\'{\\\"role\\\":\\\"user\\\",\\\"text\\\":\\\"from c\\\"}\\')'); c.commit(); os._exit(0)\" 2>&1");
  ASSERT_EQ(wal.code, 0) << wal.out;
  ASSERT_TRUE(fs::exists(global.string() + "-wal"));
  set_mtime(workspace / "state.vscdb", 4000);

  fs::path transcripts = home / ".cursor" / "projects" / "home-dev-My-App" / "agent-transcripts";
  write_file(transcripts / "a.jsonl", R"({"role":"user","message":{"content":"hello"}})" "\n");
  // Of this transcript only the assistant line is staged, without its tool_use part, which is
  // counted as tool input. The others are a system line, a line that does not parse, a blank one
  // and a user line without a message.
  write_file(transcripts / "t2.jsonl",
             R"({"role":"assistant","message":{"content":[{"type":"text","text":"yes"},{"type":"tool_use","name":"x"}]}})"
             "\n"
             R"({"role":"system","message":{"content":"s"}})"
             "\n{bad\n\n"
             R"({"role":"user"})"
             "\n");
  write_file(transcripts / "subagents" / "s1.jsonl", R"({"role":"assistant","message":{"content":"sub"}})" "\n");
  // Has neither a user nor an assistant line, so it must not appear among the harvested
  // conversations.
  write_file(transcripts / "only-tools.jsonl", R"({"role":"tool","message":{"content":"x"}})" "\n");
  // Fixed times make the golden text repeatable: 3000 ms becomes 00:00:03 and 2500 ms becomes
  // 00:00:02.500 in updatedAt.
  set_mtime(transcripts / "a.jsonl", 3000);
  set_mtime(transcripts / "t2.jsonl", 2500);
  set_mtime(transcripts / "subagents" / "s1.jsonl", 1000);
  set_mtime(transcripts / "only-tools.jsonl", 500);
  // Taken after the last write to Cursor's folder, so that any later difference comes from the
  // scan or the harvest.
  auto before = snapshot(home / ".config" / "Cursor");

  auto policy = access(home, true);
  auto scan = scan_local_ai_history(policy, "cursor_local", 0);
  ASSERT_TRUE(scan) << scan.error();
  // The latest time is the 4000 set on the workspace database. The global database was written
  // moments ago and keeps its real time, so the expected value also shows that its time is not
  // used.
  EXPECT_EQ(to_json(*scan).dump(),
            R"({"provider":"cursor_local","projects":[{"projectKey":"home-dev-My-App","label":"home-dev-My-App",)"
            R"("sessionCount":4,"latestModifiedMs":4000,"expiringModifiedMs":[]}],"retentionDays":null})");

  // The blanks around the project key are deliberate: the key must match without them.
  auto harvest = harvest_local_ai_history(policy, "cursor_local", {" home-dev-My-App "});
  ASSERT_TRUE(harvest) << harvest.error();
  // Conversation a is in both databases and in a transcript but is listed once, with the
  // transcript's time and not the updatedAt of 5 in its row. The order is newest first, and c,
  // which has no transcript, comes last with no time. The tool output comes from the workspace's
  // message a:1, and the thinking from the empty string in the global one.
  EXPECT_EQ(to_json(*harvest).dump(),
            R"({"provider":"cursor_local","conversationCount":4,"truncated":false,"stagingPath":")" +
                harvest->staging_path +
                R"(","conversations":[)"
                R"({"stableSourceId":"cursor_local:a","title":null,"updatedAt":"1970-01-01T00:00:03+00:00","turnCount":1},)"
                R"({"stableSourceId":"cursor_local:t2","title":null,"updatedAt":"1970-01-01T00:00:02.500+00:00","turnCount":1},)"
                R"({"stableSourceId":"cursor_local:s1","title":null,"updatedAt":"1970-01-01T00:00:01+00:00","turnCount":1},)"
                R"({"stableSourceId":"cursor_local:c","title":null,"updatedAt":null,"turnCount":1}],)"
                R"("projectKeys":["home-dev-My-App"],"excluded":{"toolOutput":1,"toolInput":1,"thinking":1,)"
                R"("attachments":0,"nonConversationLines":2,"unreadableLines":1,"unreadableSessions":0},)"
                R"("sidechainSessionCount":1})");
  EXPECT_TRUE(harvest->staging_path.ends_with("/cursor_local.json"));
  EXPECT_EQ(testing_support::file_mode(harvest->staging_path), 0600u);
  // The tail shared by staged rows and transcripts, kept apart to shorten the expected text.
  const std::string p = R"(,"projectKey":"home-dev-My-App"})";
  // Rows of the workspace database come before those of the global one, and equal keys are not
  // merged: composerData:a and bubbleId:a:1 appear twice with different values. The workspace's
  // message has a blank text and so keeps its three extra text fields. Lines from the subagents
  // folder are marked as sidechain one by one, besides the mark on their session.
  EXPECT_EQ(testing_support::read_text(harvest->staging_path),
            R"({"format":"tessivar.cursor_local.v1","provider":"cursor_local","truncated":false,)"
            R"("projectKeys":["home-dev-My-App"],"cursorDiskKv":[)"
            R"({"key":"composerData:a","value":{"title":"T","updatedAt":5})" + p + "," +
                R"({"key":"bubbleId:a:1","value":{"type":1,"text":"  ","rawText":"raw","richText":"rich","content":"c"})" +
                p + "," + R"({"key":"composerData:a","value":{"name":"A","createdAt":1})" + p + "," +
                R"({"key":"bubbleId:a:1","value":{"type":1,"text":"hi"})" + p + "," +
                R"({"key":"bubbleId:c:7","value":{"role":"user","text":"from c"})" + p +
                R"(],"cursorTranscripts":[)"
                R"({"sessionId":"a","relativePath":".cursor/projects/home-dev-My-App/agent-transcripts/a.jsonl",)"
                R"("updatedAt":"1970-01-01T00:00:03+00:00","isSidechain":false,)"
                R"("lines":[{"role":"user","message":{"content":"hello"}}])" + p + "," +
                R"({"sessionId":"t2","relativePath":".cursor/projects/home-dev-My-App/agent-transcripts/t2.jsonl",)"
                R"("updatedAt":"1970-01-01T00:00:02.500+00:00","isSidechain":false,)"
                R"("lines":[{"role":"assistant","message":{"content":[{"type":"text","text":"yes"}]}}])" + p + "," +
                R"({"sessionId":"s1","relativePath":".cursor/projects/home-dev-My-App/agent-transcripts/subagents/s1.jsonl",)"
                R"("updatedAt":"1970-01-01T00:00:01+00:00","isSidechain":true,)"
                R"("lines":[{"role":"assistant","message":{"content":"sub"},"isSidechain":true}])" + p +
                R"(],"excluded":{"toolOutput":1,"toolInput":1,"thinking":1,"attachments":0,"nonConversationLines":2,)"
                R"("unreadableLines":1,"unreadableSessions":0},"delivery":{"sessions":4,"sidechainSessions":1}})");

  // Nothing of Cursor's was written, created or removed, the log included.
  EXPECT_EQ(snapshot(home / ".config" / "Cursor"), before);
  EXPECT_TRUE(copies_left().empty());

  // Selected projects with nothing to stage.
  EXPECT_EQ(harvest_local_ai_history(policy, "cursor_local", {"elsewhere"}).error(),
            "No Cursor conversations found in the selected projects.");
}

}  // namespace
