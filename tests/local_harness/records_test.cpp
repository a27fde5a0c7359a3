// Readers and writers of the harness records: the spawn request, the saved
// task and the records nested in them.
#include <gtest/gtest.h>

#include "local_harness/records.hpp"
#include "local_harness/runtime/local_task.hpp"
#include "local_harness/runtime/spawn_input.hpp"

namespace records_test {
namespace {

using namespace local_harness;

// Feeds literal JSON texts to the readers of the harness records, compares the outcome with exact
// error texts, and checks the text the writers produce. `reading` reduces a parse and a typed read
// to one string, so a table row is just a text and its expected answer. `array_of` builds
// positional forms of a chosen length, while `saved_task` builds a task's object form with extra
// keys appended. Another test reads a task, writes it with `to_json` and reads it again, which
// pins key order, defaults and left-out keys along with the values.
template <class T>
std::string reading(const std::string& text) {
  // Malformed JSON gets a prefix of its own, so a slip in a row's text cannot pass for an error of
  // the typed reader.
  auto v = json::parse(text);
  if (!v) return "parse: " + v.error();
  auto r = json::read_as<T>(*v);
  return r ? std::string("ok") : r.error();
}

// A JSON array of the first `n` values, then nulls past the end of them.
std::string array_of(size_t n, const std::vector<std::string>& values) {
  // With two values a and b, n = 4 gives `[a,b,null,null]` and n = 1 gives `[a]`. The tables ask
  // for one element more than they have values to get an array that is too long.
  std::string out = "[";
  for (size_t i = 0; i < n; ++i) {
    if (i) out += ",";
    out += i < values.size() ? values[i] : "null";
  }
  return out + "]";
}

// Key names must match exactly, so `taskId` counts as an unknown key and `task_id` is then
// reported missing. Unknown keys are passed over in the request, in `planning_capability` and in
// `mcp_servers`, but refused in `provider_account_seal`. An enum is read from a string or from a
// map with one key, such as `{"artifact":null}`.
TEST(SpawnInputReader, ObjectAndArrayForms) {
  // The braces are left off so that a row can append further keys before closing the object. Rows
  // that need one of these three keys absent or different spell out their whole text.
  const std::string req = R"("task_id":"t","prompt":"p","execution_mode":"artifact")";
  // The fourteen positional values.
  const std::vector<std::string> values = {R"("t")", R"("p")", "null", "null", "null", "false", "null",
                                           R"("codex")", "null", "null", R"("verify")", "[]", "false", "[]"};
  // For short arrays the expected number is the position of the first absent element that has no
  // default, not always the array's length. With 4 values, positions 4 to 9 take defaults and
  // position 10, the execution mode, does not, so the error says 10. With 11 values only defaulted
  // positions are left and the read succeeds. Positions 2 and 3 must be present in an array, even
  // as null, though the object form may omit their keys.
  struct Case {
    std::string text;
    std::string expected;
  } cases[] = {
      {"{" + req + "}", "ok"},
      {R"({"taskId":"t","prompt":"p","executionMode":"artifact"})", "missing field `task_id`"},
      {R"({"task_id":"t","execution_mode":"artifact"})", "missing field `prompt`"},
      {"{" + req + R"(,"model":null,"output_schema":"a string"})", "ok"},
      {"{" + req + R"(,"harness":null})", "invalid type: null, expected string or map"},
      {"{" + req + R"(,"harness":"Codex"})",
       "unknown variant `Codex`, expected one of `codex`, `claude`, `opencode`, `grok`, `cursor`, `devin`"},
      {"{" + req + R"(,"harness":"cursor-agent"})",
       "unknown variant `cursor-agent`, expected one of `codex`, `claude`, `opencode`, `grok`, `cursor`, `devin`"},
      // Value errors come before missing fields.
      {R"({"harness":"nope"})",
       "unknown variant `nope`, expected one of `codex`, `claude`, `opencode`, `grok`, `cursor`, `devin`"},
      {R"({"task_id":"t","prompt":"p","execution_mode":{"artifact":null}})", "ok"},
      {R"({"task_id":"t","prompt":"p","execution_mode":{"artifact":null,"verify":null}})",
       "invalid value: map, expected map with a single key"},
      {R"({"task_id":"t","prompt":"p","execution_mode":"Artifact"})",
       "unknown variant `Artifact`, expected `artifact` or `verify`"},
      {"{" + req + R"(,"grok_secrets_ack":"true"})", "invalid type: string \"true\", expected a boolean"},
      {"{" + req + R"(,"planning_capability":{"route_id":"r","harness":"claude"}})", "missing field `role`"},
      {"{" + req + R"(,"planning_capability":["r","claude","planning"]})", "ok"},
      {"{" + req + R"(,"planning_capability":["r","claude"]})",
       "invalid length 2, expected struct SealedPlanningCapability with 3 elements"},
      {"{" + req + R"(,"planning_capability":["r","claude","planning","x"]})",
       "invalid length 4, expected fewer elements in array"},
      {"{" + req + R"(,"planning_capability":{"route_id":"r","harness":"grok","role":"planning","x":1}})", "ok"},
      {"{" + req + R"(,"mcp_servers":[{"id":"a","url":"http://127.0.0.1:1/","extra":true}]})", "ok"},
      {"{" + req + R"(,"provider_account_seal":{"version":1,"provider":"codex","profile_id":"p","source":"s","policy":"q","x":1}})",
       "unknown field `x`, expected one of `version`, `provider`, `profile_id`, `subscription_label`, `source`, `policy`"},
      {"{" + req + R"(,"provider_account_seal":[1,"codex","p",null,"s","q"]})", "ok"},
      {"{" + req + R"(,"provider_account_seal":[1,"codex","p","s","q"]})",
       "invalid length 5, expected struct SealedProviderAccount with 6 elements"},
      {R"("text")", "invalid type: string \"text\", expected struct SpawnInput"},
      // Positional arrays of every length that matters.
      {array_of(0, {}), "invalid length 0, expected struct SpawnInput with 14 elements"},
      {array_of(2, values), "invalid length 2, expected struct SpawnInput with 14 elements"},
      {array_of(3, values), "invalid length 3, expected struct SpawnInput with 14 elements"},
      {array_of(4, values), "invalid length 10, expected struct SpawnInput with 14 elements"},
      {array_of(10, values), "invalid length 10, expected struct SpawnInput with 14 elements"},
      {array_of(11, values), "ok"},
      {array_of(12, values), "ok"},
      {array_of(14, values), "ok"},
      {array_of(15, values), "invalid length 15, expected fewer elements in array"},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the streamed text tells which row
  // failed, since they all share this source line.
  for (const auto& c : cases) EXPECT_EQ(reading<SpawnInput>(c.text), c.expected) << c.text;
}

// Gives the three keys without defaults out of order, among an unknown key and an explicit null,
// to show that none of this disturbs the defaults.
TEST(SpawnInputReader, DefaultsOfAMinimalRequest) {
  auto v = json::parse(R"({"prompt":"p","unknown":[1],"task_id":"t","execution_mode":"verify","model":null})");
  auto r = json::read_as<SpawnInput>(*v);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->task_id, "t");
  EXPECT_EQ(r->execution_mode, LocalExecutionMode::Verify);
  // The default applies to an absent key only: the table above expects `"harness":null` to be
  // refused. A null `model`, by contrast, reads the same as no model.
  EXPECT_EQ(r->harness, LocalHarnessKind::Codex);
  EXPECT_FALSE(r->model || r->effort || r->output_schema || r->planning_capability || r->account_profile_id ||
               r->provider_account_seal);
  EXPECT_FALSE(r->native_output_schema || r->grok_secrets_ack);
  EXPECT_TRUE(r->env_allowlist.empty() && r->mcp_servers.empty());
}

// The fence is the largest unsigned 64-bit value, 2^64 - 1, so a detour through a signed integer
// or a double would change it. The keys stand in the writer's order because this text is later
// compared with the writer's output; reordering them here would fail that comparison.
const char* kBinding =
    R"({"version":1,"attempt_id":"a","plan_revision_id":"p","output_contract_digest":"d","custody_fence":18446744073709551615})";
// Also compared with the writer's output later, so its key order and spacing matter as well.
const char* kFinalized =
    R"({"task_id":"t","execution_mode":"verify","base_sha":"b","head_sha":"h","branch":"x","changed_paths":["a"],"pushed":true})";

// `extra` must be empty or start with a comma. It follows the six base keys, so naming one of them
// again yields a duplicate field error, even when the second value has the wrong type, as with
// `"repo_root":7`. Rows testing a wrong type for a base key therefore write out their own object.
std::string saved_task(const std::string& extra) {
  return R"({"task_id":"t","repo_full_name":"o/r","repo_root":"/r","worktree_path":"/w","branch":"b","port":4000)" +
         extra + "}";
}

// Integer fields are checked against their exact widths: 70000 is refused for the u16 port,
// 4294967296 for the u32 pid and 2147483648 for the i32 exit status, while -2147483648 still fits.
// A float is refused even when it is whole, as `1.0` is for the port.
TEST(PersistedTaskReader, RequiredKeysTypesAndNestedRecords) {
  // The twenty positional values; arrays of earlier builds end after the
  // eighteenth or the nineteenth.
  const std::vector<std::string> values = {
      R"("t")", R"("o/r")", R"("/r")", R"("/w")", R"("b")",
      R"("")",  "false",    "null",    "null",    "4000",
      "null",   "null",     "null",    "null",    "[]",
      "false",  "false",    "null",    "123456",  R"({"cgroup":null,"mark":"9.0","members":[]})"};
  // The length rows follow the same rule as for the spawn request. With 5 values, positions 5 to 8
  // take defaults and position 9, the port, does not, so the error says 9. Positions 10 to 12, the
  // command, pid and exit status, may be null but must be present, which makes 13 the shortest
  // array that reads. The object form needs none of those three keys.
  struct Case {
    std::string text;
    std::string expected;
  } cases[] = {
      {saved_task(""), "ok"},
      {R"({"task_id":"t","repo_full_name":"o/r","repo_root":"/r","worktree_path":"/w","branch":"b"})",
       "missing field `port`"},
      {saved_task(R"(,"port":1.0)"), "duplicate field `port`"},
      {R"({"task_id":"t","repo_full_name":"o/r","repo_root":"/r","worktree_path":"/w","branch":"b","port":1.0})",
       "invalid type: floating point `1.0`, expected u16"},
      {R"({"task_id":"t","repo_full_name":"o/r","repo_root":"/r","worktree_path":"/w","branch":"b","port":-1})",
       "invalid value: integer `-1`, expected u16"},
      {R"({"task_id":"t","repo_full_name":"o/r","repo_root":"/r","worktree_path":"/w","branch":"b","port":70000})",
       "invalid value: integer `70000`, expected u16"},
      {saved_task(R"(,"pid":null,"exit_status":-2147483648)"), "ok"},
      {saved_task(R"(,"pid":4294967296)"), "invalid value: integer `4294967296`, expected u32"},
      {saved_task(R"(,"pid":-1)"), "invalid value: integer `-1`, expected u32"},
      {saved_task(R"(,"exit_status":2147483648)"), "invalid value: integer `2147483648`, expected i32"},
      {saved_task(R"(,"execution_mode":"sideways")"), "unknown variant `sideways`, expected `artifact` or `verify`"},
      {saved_task(R"(,"execution_mode":{"verify":null})"), "ok"},
      {saved_task(R"(,"execution_mode":{})"), "invalid value: map, expected map with a single key"},
      {saved_task(R"(,"repo_root":7)"), "duplicate field `repo_root`"},
      {R"({"task_id":"t","repo_full_name":"o/r","repo_root":7})", "invalid type: integer `7`, expected path string"},
      {saved_task(std::string(R"(,"execution_binding":)") + kBinding), "ok"},
      {saved_task(R"(,"execution_binding":[1,"a","p","d",5])"), "ok"},
      {saved_task(R"(,"execution_binding":[1,"a","p","d"])"),
       "invalid length 4, expected struct LocalExecutionBindingV1 with 5 elements"},
      {saved_task(
           R"(,"execution_binding":{"version":256,"attempt_id":"a","plan_revision_id":"p","output_contract_digest":"d","custody_fence":1})"),
       "invalid value: integer `256`, expected u8"},
      {saved_task(std::string(R"(,"finalized":)") + kFinalized), "ok"},
      {saved_task(
           R"(,"finalized":{"task_id":"t","execution_mode":"verify","base_sha":"b","head_sha":"h","branch":"x","changed_paths":[]})"),
       "missing field `pushed`"},
      {saved_task(R"(,"durable_checkpoint":["c","s","w"])"), "ok"},
      {saved_task(R"(,"durable_checkpoint":{"checkpoint_id":"c","snapshot_commit_sha":"s"})"),
       "missing field `workspace_state_digest`"},
      {saved_task(R"(,"something_newer":{"a":[1,2]})"), "ok"},
      {"12", "invalid type: integer `12`, expected struct PersistedTask"},
      // Positional arrays of every length that matters.
      {array_of(0, values), "invalid length 0, expected struct PersistedTask with 20 elements"},
      {array_of(4, values), "invalid length 4, expected struct PersistedTask with 20 elements"},
      {array_of(5, values), "invalid length 9, expected struct PersistedTask with 20 elements"},
      {array_of(9, values), "invalid length 9, expected struct PersistedTask with 20 elements"},
      {array_of(10, values), "invalid length 10, expected struct PersistedTask with 20 elements"},
      {array_of(11, values), "invalid length 11, expected struct PersistedTask with 20 elements"},
      {array_of(12, values), "invalid length 12, expected struct PersistedTask with 20 elements"},
      {array_of(13, values), "ok"},
      {array_of(14, values), "ok"},
      {array_of(18, values), "ok"},
      {array_of(19, values), "ok"},
      {array_of(20, values), "ok"},
      {array_of(21, values), "invalid length 21, expected fewer elements in array"},
      // The pid's start time: absent in files of earlier builds.
      {saved_task(R"(,"pid":7,"pid_start_time":18446744073709551615)"), "ok"},
      {saved_task(R"(,"pid_start_time":null)"), "ok"},
      {saved_task(R"(,"pid_start_time":-1)"), "invalid value: integer `-1`, expected u64"},
      // The process tree: absent in files of earlier builds.
      {saved_task(R"(,"process_tree":{"cgroup":"/tessivar-1/t0","mark":null,"members":[{"pid":7,"start_time":9}]})"),
       "ok"},
      {saved_task(R"(,"process_tree":{"mark":"1.0"})"), "ok"},
      {saved_task(R"(,"process_tree":null)"), "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(reading<PersistedTask>(c.text), c.expected) << c.text;

  // A process tree that cannot be read is left out; the task is kept.
  for (const char* tree :
       {R"({"members":[{"pid":7}]})", R"({"members":[{"pid":-7,"start_time":9}]})", R"({"cgroup_inode":-1})",
        R"({"boot_id":7})", R"([1,2,3,4,5,6])", R"("tree")", R"({"mark":"1.0","mark":"2.0"})"}) {
    // The trees fail in different ways: a missing key, a negative number, a wrong type, an array,
    // a plain string and a repeated key. All are well-formed JSON, and the parser lets repeated
    // keys through, so the refusal comes from the typed reader.
    auto task =
        json::read_as<PersistedTask>(*json::parse(saved_task(std::string(R"(,"pid":7,"process_tree":)") + tree)));
    ASSERT_TRUE(task) << tree << ": " << task.error();
    // The pid must outlive the dropped tree, so one unreadable nested record does not cost the
    // task its link to its process.
    EXPECT_EQ(task->pid, std::optional<uint32_t>(7)) << tree;
    EXPECT_FALSE(task->process_tree) << tree;
  }
}

// Starts from the six base keys alone, so whatever else appears in the record or its written form
// comes from defaults.
TEST(PersistedTaskReader, MinimalTaskTakesItsDefaultsAndWritesEveryKeyInOrder) {
  auto r = json::read_as<PersistedTask>(*json::parse(saved_task("")));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->base_sha, "");
  EXPECT_FALSE(r->preserve_source_branch || r->resources_claimed || r->managed_repository);
  EXPECT_FALSE(r->execution_binding || r->execution_mode || r->command || r->pid || r->exit_status ||
               r->finalized || r->durable_checkpoint);
  EXPECT_TRUE(r->resource_needs.empty());
  // Absent optional values are written as null rather than left out, apart from the start time and
  // the process tree, which do not appear at all. Position matters too: the port comes after the
  // execution mode, as in the positional form.
  EXPECT_EQ(to_json(*r)->dump(),
            R"({"task_id":"t","repo_full_name":"o/r","repo_root":"/r","worktree_path":"/w","branch":"b",)"
            R"("base_sha":"","preserve_source_branch":false,"execution_binding":null,"execution_mode":null,)"
            R"("port":4000,"command":null,"pid":null,"exit_status":null,"finalized":null,"resource_needs":[],)"
            R"("resources_claimed":false,"managed_repository":false,"durable_checkpoint":null})");

  // Nested records come back as they were written.
  auto full = json::read_as<PersistedTask>(*json::parse(saved_task(
      std::string(R"(,"execution_binding":)") + kBinding + R"(,"finalized":)" + kFinalized +
      R"(,"durable_checkpoint":{"workspace_state_digest":"w","checkpoint_id":"c","snapshot_commit_sha":"s"})")));
  ASSERT_TRUE(full) << full.error();
  // The checkpoint above was given with its keys in another order, so equality here shows that the
  // record, not its text, survives the round trip.
  auto again = json::read_as<PersistedTask>(*to_json(*full));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *full);
  EXPECT_EQ(to_json(*full->execution_binding).dump(), kBinding);
  EXPECT_EQ(to_json(*full->finalized).dump(), kFinalized);

  // The start time goes last, and only when it is known; so does the
  // process tree after it.
  PersistedTask with_start = *r;
  with_start.pid = 7;
  with_start.pid_start_time = 99;
  std::string written = to_json(with_start)->dump();
  EXPECT_TRUE(written.ends_with(R"("durable_checkpoint":null,"pid_start_time":99})")) << written;
  EXPECT_EQ(*json::read_as<PersistedTask>(*json::parse(written)), with_start);
  // The fields are the cgroup, mark, members, boot id and cgroup inode, in that order. Inside a
  // tree that is present, absent values are written as null, unlike the tree itself.
  with_start.process_tree = PersistedProcessTree{std::nullopt, "41.3", {{8, 100}, {9, 101}}, "b00t", std::nullopt};
  written = to_json(with_start)->dump();
  EXPECT_TRUE(written.ends_with(R"("pid_start_time":99,"process_tree":{"cgroup":null,"mark":"41.3",)"
                                R"("members":[{"pid":8,"start_time":100},{"pid":9,"start_time":101}],)"
                                R"("boot_id":"b00t","cgroup_inode":null}})"))
      << written;
  EXPECT_EQ(*json::read_as<PersistedTask>(*json::parse(written)), with_start);

  // A path that is not UTF-8 cannot be written.
  PersistedTask bad = *r;
  // The byte 0xff occurs in no valid UTF-8 text. The write as a whole fails with an error instead
  // of altering the path.
  bad.worktree_path = std::string("/w/\xff");
  EXPECT_EQ(to_json(bad).error(), "path contains invalid UTF-8 characters");
}

// Fields left untouched show the defaults: not installed, not ready, and null for the path,
// version and account key.
TEST(ProbeRecords, KeysInOrderAndTheEmailLeftOutWhenAbsent) {
  HarnessProbeResult r;
  r.kind = LocalHarnessKind::Cursor;
  r.auth = "not_installed";
  r.auth_detail = "Cursor Agent is not installed";
  r.account_profile = {1, "unqualified", "cursor", {}, {}, {}, "provider_cli", "provider_not_installed"};
  r.account_profile_id = "system";
  r.account_isolation = std::string(harness_kind_info(r.kind).account_isolation);
  r.models.push_back({"m", "M", {"fast"}, true});
  EXPECT_EQ(to_json(r).dump(),
            R"({"kind":"cursor","installed":false,"absolute_path":null,"version":null,"auth":"not_installed",)"
            R"("auth_detail":"Cursor Agent is not installed","account_profile":{"version":1,"state":"unqualified",)"
            R"("provider":"cursor","profile_id":null,"display_label":null,"subscription_label":null,)"
            R"("source":"provider_cli","reason":"provider_not_installed"},"ready":false,)"
            R"("account_profile_id":"system","account_key":null,"account_label":null,)"
            R"("account_isolation":"provider_cli_single_account",)"
            R"("models":[{"id":"m","label":"M","tiers":["fast"],"available":true}],"execution_context_id":null})");
  r.account_email = "a@b.c";
  auto with_email = to_json(r);
  // Index 7 lies directly after `account_profile` and before `ready`, which held that place while
  // the email was absent.
  EXPECT_EQ(with_email.as_object()[7].key, "account_email");
  // The program's name differs from the kind's name in JSON, `cursor`; the spawn request reader
  // refuses `cursor-agent` as a harness.
  EXPECT_EQ(harness_kind_info(LocalHarnessKind::Cursor).program, "cursor-agent");
  EXPECT_EQ(harness_kind_info(LocalHarnessKind::Devin).account_isolation, "provider_cli_single_account");
}

}  // namespace
}  // namespace records_test
