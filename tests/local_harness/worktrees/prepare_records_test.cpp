// The preparation request and its answer.
#include "local_harness/worktrees/prepare_records.hpp"

#include <gtest/gtest.h>

namespace prepare_records_test {
namespace {

using namespace local_harness;

// Checks the JSON boundary of worktree preparation in both directions: text read into a
// PrepareWorktreeInput, and a WorktreeInfo written back out. The reading helper parses first and
// then does the typed read, and it prefixes syntax errors with "parse: ", so they cannot be
// mistaken for the field errors that the refusal table compares word for word. The shared
// fragments are spliced into an object form and an array form of the same request, which lets one
// set of expectations cover both.
Result<PrepareWorktreeInput> reading(const std::string& text) {
  auto v = json::parse(text);
  if (!v) return fail("parse: " + v.error());
  return json::read_as<PrepareWorktreeInput>(*v);
}

// The size of 10 and the URL here are the values the full-form test looks for after reading.
const std::string kCheckpoint =
    R"({"checkpoint_id":"c1","base_sha":"b","head_sha":"h","artifact_digest":"d","encrypted_size_bytes":10,)"
    R"("data_key":"k","signed_url":"https://x"})";
const std::string kBinding =
    R"({"version":1,"attempt_id":"a","plan_revision_id":"p","output_contract_digest":"d","custody_fence":3})";
const std::string kAccess =
    R"({"clone_url":"https://github.com/o/r","username":"x-access-token","token":"t","expires_at":"e"})";

// The thirteen positional values, in declaration order.
std::vector<std::string> positional() {
  // Position alone decides the field: "main" must stay third and "tv/wi-1" fifth, or the array
  // form stops matching the object form. The nulls hold the places of optional fields that stay
  // unset.
  return {R"("o/r")", R"("t1")",     R"("main")",  "null",       R"("tv/wi-1")", "null",     "null",
          kBinding,   R"("verify")", R"(["a/b"])", R"(["gpu"])", kAccess,        kCheckpoint};
}
// Takes the first n positional values and pads with null past the thirteenth. So array_of(12)
// lacks the checkpoint, and array_of(14) is a complete request with one null too many.
std::string array_of(size_t n) {
  auto values = positional();
  std::string out = "[";
  for (size_t i = 0; i < n; ++i) out += (i ? "," : "") + (i < values.size() ? values[i] : std::string("null"));
  return out + "]";
}

TEST(PrepareWorktreeInputReader, MinimalAndFullForms) {
  // The unknown member, even with an object inside, is skipped, and an explicit null for an
  // optional field reads the same as leaving it out.
  auto minimal = reading(R"({"repo_full_name":"o/r","task_id":"t1","unexpected":{"any":1},"base_sha":null})");
  ASSERT_TRUE(minimal) << minimal.error();
  EXPECT_EQ(minimal->repo_full_name, "o/r");
  EXPECT_EQ(minimal->task_id, "t1");
  EXPECT_FALSE(minimal->base_branch || minimal->base_sha || minimal->authorized_branch || minimal->start_from_sha ||
               minimal->start_from_branch || minimal->execution_binding || minimal->execution_mode ||
               minimal->managed_repository_access || minimal->workspace_checkpoint);
  EXPECT_TRUE(minimal->local_config_paths.empty());
  EXPECT_TRUE(minimal->resource_needs.empty());

  auto object = reading(R"({"repo_full_name":"o/r","task_id":"t1","base_branch":"main","authorized_branch":"tv/wi-1",)"
                        R"("execution_binding":)" +
                        kBinding +
                        R"(,"execution_mode":"verify",)"
                        R"("local_config_paths":["a/b"],"resource_needs":["gpu"],)"
                        R"("managed_repository_access":)" +
                        kAccess + R"(,"workspace_checkpoint":)" + kCheckpoint + "}");
  ASSERT_TRUE(object) << object.error();
  // Thirteen is the one length the reader takes; 12 and 14 are refused in the next test.
  auto array = reading(array_of(13));
  ASSERT_TRUE(array) << array.error();
  for (const auto* r : {&*object, &*array}) {
    EXPECT_EQ(r->base_branch, "main");
    EXPECT_EQ(r->authorized_branch, "tv/wi-1");
    // The outer parentheses keep the commas of the braced list from being taken as separate macro
    // arguments.
    EXPECT_EQ(r->execution_binding, (LocalExecutionBindingV1{1, "a", "p", "d", 3}));
    EXPECT_EQ(r->execution_mode, LocalExecutionMode::Verify);
    EXPECT_EQ(r->local_config_paths, std::vector<std::string>{"a/b"});
    EXPECT_EQ(r->resource_needs, std::vector<std::string>{"gpu"});
    ASSERT_TRUE(r->managed_repository_access);
    EXPECT_EQ(r->managed_repository_access->clone_url, "https://github.com/o/r");
    ASSERT_TRUE(r->workspace_checkpoint);
    EXPECT_EQ(r->workspace_checkpoint->encrypted_size_bytes, 10u);
    EXPECT_EQ(r->workspace_checkpoint->signed_url, "https://x");
  }
  // A repeated list element and empty text are kept as they are.
  auto lists = reading(R"({"repo_full_name":"o","task_id":"t","local_config_paths":["a","a",""]})");
  ASSERT_TRUE(lists);
  EXPECT_EQ(lists->local_config_paths, (std::vector<std::string>{"a", "a", ""}));
}

TEST(PrepareWorktreeInputReader, RefusalTexts) {
  const std::string head = R"("repo_full_name":"o/r","task_id":"t1")";
  // Builds a checkpoint that has everything but encrypted_size_bytes, so the caller's member is
  // the only one that can supply it.
  auto checkpoint_with = [&](const std::string& member) {
    return "{" + head +
           R"(,"workspace_checkpoint":{"checkpoint_id":"c1","base_sha":"b","head_sha":"h",)"
           R"("artifact_digest":"d","data_key":"k","signed_url":"u",)" +
           member + "}}";
  };
  // Each text carries one fault, and the full message is compared. A camel-case key counts as
  // unknown, so its field is reported missing. A size of -1 is an integer out of range, hence
  // "invalid value", while 1.5 is the wrong kind of number, hence "invalid type".
  const std::pair<std::string, std::string> cases[] = {
      {R"({"repoFullName":"o/r","task_id":"t1"})", "missing field `repo_full_name`"},
      {R"({})", "missing field `repo_full_name`"},
      {R"({"repo_full_name":"o/r"})", "missing field `task_id`"},
      {"{" + head +
           R"(,"workspace_checkpoint":{"checkpoint_id":"c1","base_sha":"b","head_sha":"h",)"
           R"("artifact_digest":"d","encrypted_size_bytes":1,"data_key":"k"}})",
       "missing field `signed_url`"},
      {"{" + head + R"(,"local_config_paths":null})", "invalid type: null, expected a sequence"},
      {"{" + head + R"(,"resource_needs":["a",5]})", "invalid type: integer `5`, expected a string"},
      {checkpoint_with(R"("encrypted_size_bytes":-1)"), "invalid value: integer `-1`, expected u64"},
      {checkpoint_with(R"("encrypted_size_bytes":1.5)"), "invalid type: floating point `1.5`, expected u64"},
      {"{" + head + R"(,"base_sha":5})", "invalid type: integer `5`, expected a string"},
      {"{" + head + R"(,"execution_binding":[1,"a","p","d"]})",
       "invalid length 4, expected struct LocalExecutionBindingV1 with 5 elements"},
      {array_of(12), "invalid length 12, expected struct PrepareWorktreeInput with 13 elements"},
      {array_of(14), "invalid length 14, expected fewer elements in array"},
      {"5", "invalid type: integer `5`, expected struct PrepareWorktreeInput"},
      {"{" + head + R"(,"workspace_checkpoint":"c"})",
       "invalid type: string \"c\", expected struct WorkspaceCheckpointRestoreInput"},
  };
  for (const auto& [text, expected] : cases) {
    auto r = reading(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), expected) << text;
  }
  // Size 0 reads; the preparation refuses it later.
  auto zero = reading(checkpoint_with(R"("encrypted_size_bytes":0)"));
  ASSERT_TRUE(zero) << zero.error();
  EXPECT_EQ(zero->workspace_checkpoint->encrypted_size_bytes, 0u);
}

TEST(WorktreeInfoWriter, OneLineInKeyOrder) {
  // The path literal is broken after \xff because a hex escape swallows the hex digits that
  // follow, and the "1" would join it. The lone byte 0xFF is not valid UTF-8.
  WorktreeInfo info{"t1",
                    "o/r",
                    "/src/app",
                    "/src/.tessivar-worktrees/app/t\xff"
                    "1",
                    "tessivar-local-t1",
                    std::string(40, 'a'),
                    4312};
  // The bad byte comes out as EF BF BD, the UTF-8 form of U+FFFD, so the line stays valid JSON
  // text while the characters around it are unchanged.
  EXPECT_EQ(to_json(info).dump(), R"({"task_id":"t1","repo_full_name":"o/r","repo_root":"/src/app",)"
                                  R"("worktree_path":"/src/.tessivar-worktrees/app/t)"
                                  "\xEF\xBF\xBD"
                                  R"(1","branch":"tessivar-local-t1",)"
                                  R"("base_sha":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","port":4312})");
}

}  // namespace
}  // namespace prepare_records_test
