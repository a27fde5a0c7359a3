// The records of host finalization, the requester's commit actor and the
// subject line of the host commit.
#include "local_harness/worktrees/host_handoff.hpp"

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "local_harness/worktrees/finalize_records.hpp"

namespace host_handoff_test {
namespace {

using namespace local_harness;
using A = FinalizeWorktreeAction;

TEST(FinalizeRecords, InputReader) {
  // The parse result is dereferenced unchecked, so each text given here must be well-formed JSON;
  // the refusals below then come from read_as, not from the parser.
  auto read = [](std::string_view text) { return json::read_as<FinalizeWorktreeInput>(*json::parse(text)); };
  // The unknown key `extra` does not make the read fail, and an absent `action` comes out as Push.
  auto minimal = read(R"({"task_id":"t1","execution_mode":"verify","extra":1})");
  ASSERT_TRUE(minimal) << minimal.error();
  EXPECT_EQ(minimal->action, A::Push);
  EXPECT_FALSE(minimal->scope_bounded);
  EXPECT_TRUE(minimal->allowed_paths.empty());
  EXPECT_FALSE(minimal->execution_binding || minimal->commit_identity || minimal->commit_subject ||
               minimal->managed_repository_access);

  // `commit_identity` appears twice, null both times, so the refusal does not hang on two
  // differing values. The key has to survive parsing twice for read_as to see it.
  auto nulls = read(R"({"task_id":"t1","execution_mode":"artifact","execution_binding":null,)"
                    R"("commit_identity":null,"commit_subject":null,"managed_repository_access":null,)"
                    R"("action":"confirm_remote","commit_identity":null})");
  EXPECT_FALSE(nulls);  // a repeated key
  // A `github_user_id` of 0 passes the reader; canonical_git_commit_actor is what turns it down,
  // as the last actor row of the next test shows.
  auto full = read(R"({"task_id":"t1","execution_mode":"artifact","commit_identity":{"github_user_id":0,)"
                   R"("github_login":"x"},"action":"confirm_remote","allowed_paths":["src"],"scope_bounded":true})");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->action, A::ConfirmRemote);
  EXPECT_EQ(full->commit_identity, (GitHubCommitIdentity{0, "x"}));

  // Each message is matched as a prefix, so the reader may add detail after it. Variant names are
  // case-sensitive, and `scope_bounded` and `allowed_paths` may be left out but not given as null.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {R"({"execution_mode":"artifact"})", "missing field `task_id`"},
      {R"({"task_id":"t1","execution_mode":"artifact","action":"Push"})",
       "unknown variant `Push`, expected one of `prepare`, `push`, `confirm_remote`"},
      {R"({"task_id":"t1","execution_mode":"artifact","scope_bounded":null})", "invalid type: null, expected a boolean"},
      {R"({"task_id":"t1","execution_mode":"artifact","allowed_paths":null})", "invalid type: null, expected a sequence"},
      {R"({"task_id":"t1","execution_mode":"artifact","action":null})", "invalid type: null"},
      {R"({"task_id":"t1","execution_mode":"artifact","commit_identity":{"github_user_id":-1,"github_login":"x"}})",
       "invalid value: integer `-1`"},
      {R"({"task_id":"t1","execution_mode":"artifact","commit_identity":{"github_user_id":1.5,"github_login":"x"}})",
       "invalid type: floating point `1.5`"},
  };
  for (const auto& [text, message] : refused) {
    auto r = read(text);
    // Must stop the test here, since error() may be read only when the result holds no value.
    ASSERT_FALSE(r) << text;
    EXPECT_TRUE(r.error().starts_with(message)) << text << "\n" << r.error();
  }
}

TEST(HostCommit, ActorAndSubject) {
  // A login may have 39 characters but not 40, and hyphens inside, even doubled, but not at either
  // end. Underscores and non-ASCII letters are refused.
  const std::vector<std::pair<GitHubCommitIdentity, bool>> actors = {
      {{1, "octo-cat"}, true},  {{1, "a--b"}, true},          {{1, "A1"}, true},
      {{1, std::string(39, 'a')}, true}, {{1, "-a"}, false},   {{1, "a-"}, false},
      {{1, ""}, false},         {{1, std::string(40, 'a')}, false}, {{1, "a_b"}, false},
      {{1, "\u00e4b"}, false},  {{0, "octo"}, false},
  };
  for (const auto& [identity, ok] : actors) {
    auto r = canonical_git_commit_actor(identity);
    EXPECT_EQ(r.has_value(), ok) << identity.github_login;
    // One message serves bad ids and bad logins alike, so callers cannot tell from it which part
    // failed.
    if (!ok) {
      EXPECT_EQ(r.error(), "Mission requester GitHub commit identity is malformed; refusing to create a commit");
    }
  }
  // The login keeps its capitals in both the name and the address, where the id and a plus sign
  // precede it.
  EXPECT_EQ(*canonical_git_commit_actor({583231, "Octo-Cat"}),
            (CanonicalGitCommitActor{"Octo-Cat", "583231+Octo-Cat@users.noreply.github.com"}));

  const std::string fallback = "feat(coding-mission): local work-item handoff";
  const std::vector<std::pair<std::optional<std::string>, std::string>> subjects = {
      {std::nullopt, fallback},
      {"", fallback},
      {" \t \u3000", fallback},
      {"\nsecond", fallback},
      {"  fix:\tthe   bug  ", "fix: the bug"},
      {"first\r\nsecond", "first"},
      {"a\u00a0b", "a b"},
      {std::string(100, 'x'), std::string(72, 'x')},
      {std::string(71, 'x') + "\u00e9\u00e9", std::string(71, 'x') + "\u00e9"},
  };
  for (const auto& [proposed, expected] : subjects) EXPECT_EQ(handoff_commit_subject(proposed), expected);
}

}  // namespace
}  // namespace host_handoff_test
