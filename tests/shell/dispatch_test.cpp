/*
 * Checks the command table on its own, then the answers a whole headless run gives to good,
 * malformed and unknown requests. The table tests call the lookup functions directly. The Dispatch
 * tests hand a list of JSON requests to run_headless and read the answers back by request id,
 * through ok for a result and through error for a message. The last test runs the program twice,
 * and its second run depends on what the first one left behind.
 */
#include "shell/command_binding.hpp"

#include <gtest/gtest.h>

#include <set>

#include "support/program.hpp"
#include "support/test_support.hpp"

namespace {

using testing_support::call;
using testing_support::run_headless;

TEST(CommandTable, CountsOrderAndLengthsComeFromTheTable) {
  auto table = shell::command_table();
  size_t sync = 0;
  std::set<std::string_view> names;
  std::map<size_t, size_t> per_length;
  for (size_t i = 0; i < table.size(); ++i) {
    auto name = shell::command_name(table[i]);
    sync += shell::command_kind(table[i]) == shell::CommandKind::Sync;
    names.insert(name);
    ++per_length[name.size()];
    if (i > 0) {
      auto prev = shell::command_name(table[i - 1]);
      // Names are ordered by length first and by bytes within one length. The order is strict, so
      // two equal neighbours fail here too: neither is shorter or smaller than the other.
      EXPECT_TRUE(prev.size() < name.size() || (prev.size() == name.size() && prev < name)) << name;
    }
    // Compares addresses, so the lookup has to return the entry inside the table and not an equal
    // one from elsewhere.
    EXPECT_EQ(shell::find_command(name), &table[i]);
  }
  // These totals are kept by hand: 72 sync commands and 74 others make 146. Adding or removing a
  // command changes the total and one of the two parts.
  EXPECT_EQ(table.size(), 146u);
  EXPECT_EQ(sync, 72u);
  EXPECT_EQ(table.size() - sync, 74u);
  // The set drops repeats, so equal sizes mean that no name occurs twice.
  EXPECT_EQ(names.size(), table.size());
  // Indexing the map adds a zero for a length that no name has, and that zero fails the check. The
  // two checks after the loop then catch lengths outside 9 to 37.
  for (size_t len = 9; len <= 37; ++len) EXPECT_GT(per_length[len], 0u) << len;
  EXPECT_EQ(per_length.begin()->first, 9u);
  EXPECT_EQ(per_length.rbegin()->first, 37u);
}

TEST(CommandTable, MatchingIsExactAndByteWise) {
  // These two names sit at the ends of the length range, 9 and 37 bytes.
  EXPECT_NE(shell::find_command("perf_mark"), nullptr);
  EXPECT_NE(shell::find_command("harden_desktop_json_store_permissions"), nullptr);
  // Near misses of those two names: other case, an added space, another separator, one byte less
  // or more, nothing at all. The last one gives its length, 9, because a view made from the bare
  // literal would stop at the zero byte and hold just "perf".
  for (std::string_view name : std::vector<std::string_view>{"Perf_mark", "perf_mark ", "perf-mark", "perf_mar", "perf_markx",
                                "harden_desktop_json_store_permissionsX", "", std::string_view("perf\0mark", 9)})
    EXPECT_EQ(shell::find_command(name), nullptr) << name;
}

TEST(Dispatch, ThroughTheProgram) {
  auto run = run_headless({
      call(1, "perf_mark", json::obj({{"name", "ui-ready"}})),
      call(2, "harden_desktop_json_store_permissions"),
      call(3, "abcdefgh"),
      call(4, std::string(38, 'a')),
      call(5, "Perf_mark"),
      call(6, "perf_mark "),
      call(7, "perf-mark"),
      call(10, "dock_set_badge"),
      call(11, "dock_set_badge", json::obj({{"count", -1}})),
      call(12, "dock_set_badge", json::obj({{"count", 4294967296}})),
      call(13, "dock_set_badge", json::obj({{"count", "7"}})),
      call(14, "dock_set_badge", json::obj({{"count", 3.5}})),
      call(15, "dock_set_badge", json::obj({{"count", 0}})),
      call(16, "dock_set_badge", json::obj({{"count", 4294967295}})),
      call(20, "spawn_command"),
      call(21, "perf_log_path", json::obj({{"app", 5}, {"state", "x"}})),
      call(22, "list_tasks", json::obj({{"state", json::obj({{"tasks", 1}})}, {"unused", true}})),
      call(23, "perf_mark", json::obj({{"name", "Bad Name"}})),
      call(24, "plugin:window|set_title", json::obj({{"title", "x"}})),
      json::obj({{"id", 25}, {"cmd", "list_tasks"}, {"window", "some-other-window"}}),
      json::obj({{"id", 26}, {"cmd", "plugin:window|title"}, {"window", "Main"}}),
      call(27, "plugin:store|set", json::obj({{"path", "file-io-grants.json"}, {"key", "directories"}, {"value", 1}})),
      call(28, "plugin:store|set", json::obj({{"path", "tessivar-desktop.json"}, {"key", "k"}, {"value", 1}})),
  });
  // Many of these requests are refused, yet the run still ends with 0: a failed command is an
  // answer, not a failure of the program.
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.ok(1)->dump(), "null");
  ASSERT_NE(run.ok(2), nullptr) << run.error(2);
  EXPECT_EQ(run.ok(2)->dump(), "null");
  // Ids 3 and 4 fall just outside the table's name lengths, with 8 and 38 bytes. They get the same
  // message as the misses of ordinary length below.
  EXPECT_EQ(run.error(3), "Command abcdefgh not found");
  EXPECT_EQ(run.error(4), "Command " + std::string(38, 'a') + " not found");
  EXPECT_EQ(run.error(5), "Command Perf_mark not found");
  // The name is repeated as it was sent, so its trailing space and the one before "not" make two.
  EXPECT_EQ(run.error(6), "Command perf_mark  not found");
  EXPECT_EQ(run.error(7), "Command perf-mark not found");

  const std::string prefix = "invalid args `count` for command `dock_set_badge`: ";
  EXPECT_EQ(run.error(10), prefix + "command dock_set_badge missing required key count");
  // The accepted range is 0 to 4294967295. Ids 11 and 12 lie one step outside it, and ids 15 and
  // 16 are its two ends, which succeed.
  EXPECT_EQ(run.error(11), prefix + "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(run.error(12), prefix + "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(run.error(13), prefix + "invalid type: string \"7\", expected u32");
  EXPECT_EQ(run.error(14), prefix + "invalid type: floating point `3.5`, expected u32");
  EXPECT_EQ(run.ok(15)->dump(), "null");
  EXPECT_EQ(run.ok(16)->dump(), "null");

  EXPECT_EQ(run.error(20),
            "invalid args `input` for command `spawn_command`: command spawn_command missing required key input");
  // Ids 21 and 22 carry arguments such as `app`, `state` and `unused` with odd types, and still
  // get their normal answers.
  ASSERT_NE(run.ok(21), nullptr) << run.error(21);
  EXPECT_TRUE(run.ok(21)->is_string());
  EXPECT_EQ(run.ok(22)->dump(), "[]");
  // The argument is a string, so it passes the type check. The command itself then refuses the
  // text, which is why the "invalid args" prefix is absent.
  EXPECT_EQ(run.error(23), "invalid mark name");
  EXPECT_EQ(run.error(24), "Command plugin:window|set_title not allowed by ACL");
  EXPECT_EQ(run.ok(25)->dump(), "[]");  // own commands answer from any local window
  EXPECT_EQ(run.error(26), "Command plugin:window|title not allowed by ACL");
  // Ids 27 and 28 call the same store command, and the path decides: the grants file is refused
  // while the settings file is written.
  EXPECT_EQ(run.error(27), "store path file-io-grants.json is not a settings store");
  ASSERT_NE(run.ok(28), nullptr) << run.error(28);
}

}  // namespace

namespace {

TEST(Dispatch, IdentityAndFileCommandsThroughTheProgram) {
  auto dir = testing_support::make_temp_dir("granted");
  // The byte 0xff can't occur in UTF-8, so this file shows how the byte reader and the text reader
  // differ.
  testing_support::write_text(dir / "notes.txt", std::string("\xff\x41", 2));
  auto id = [](int n) { return json::Value(n); };
  // The drop has to come before the two reads, because it opens the folder to them. The second run
  // leaves it out and its read is refused.
  std::vector<json::Value> requests = {
      json::obj({{"id", 1}, {"cmd", "device_identity_get_or_create"}}),
      json::obj({{"id", 3}, {"inject", "drop"}, {"paths", json::arr({dir.string()})}}),
      json::obj({{"id", 4}, {"cmd", "read_file_bytes"}, {"args", json::obj({{"path", (dir / "notes.txt").string()}})}}),
      json::obj({{"id", 5}, {"cmd", "read_file_text"}, {"args", json::obj({{"path", (dir / "notes.txt").string()}})}}),
      json::obj({{"id", 6}, {"cmd", "keychain_store"}, {"args", json::obj({{"account", "a"}, {"secret", "s3"}})}}),
  };
  auto first = testing_support::run_headless(requests);
  ASSERT_EQ(first.exit_code, 0) << first.err;
  ASSERT_NE(first.ok(id(1)), nullptr) << first.error(id(1));
  ASSERT_NE(first.ok(id(4)), nullptr) << first.error(id(4));
  EXPECT_EQ(first.ok(id(4))->dump(), "[255,65]");
  // The bad byte turns into U+FFFD, which is EF BF BD in UTF-8. The literal is split because an A
  // right after \xbd would be read as one more hex digit.
  EXPECT_EQ(first.ok(id(5))->as_string(), "\xef\xbf\xbd" "A");
  ASSERT_NE(first.ok(id(6)), nullptr) << first.error(id(6));

  // The device key and the stored secret survive a restart; the dropped
  // folder does not.
  auto second = testing_support::run_headless({
      json::obj({{"id", 1}, {"cmd", "device_identity_get_or_create"}}),
      json::obj({{"id", 2}, {"cmd", "keychain_load"}, {"args", json::obj({{"account", "a"}})}}),
      json::obj({{"id", 3}, {"cmd", "read_file_bytes"}, {"args", json::obj({{"path", (dir / "notes.txt").string()}})}}),
  });
  EXPECT_NE(second.error(id(3)).find("allowlist"), std::string::npos) << second.error(id(3));
  ASSERT_NE(second.ok(id(1)), nullptr) << second.error(id(1));
  // Compares the whole answer, so an identity made anew in the second run would show up here.
  EXPECT_EQ(second.ok(id(1))->dump(), first.ok(id(1))->dump());
  ASSERT_NE(second.ok(id(2)), nullptr) << second.error(id(2));
  EXPECT_EQ(second.ok(id(2))->as_string(), "s3");
}

}  // namespace
