// The candidate verification rules without a process or a request: input
// reading and validation, lane branches, refs and the compare judgement.
#include <gtest/gtest.h>

#include "cloud/candidate_rules.hpp"
#include "cloud/candidate_verification.hpp"

namespace candidate_rules_test {
namespace {

using devin_cloud::VerifyDevinCandidateInput;

const std::string kBase(40, 'a');
const std::string kHead(40, 'b');
const std::string kToken = "ghs_0123456789abcdefghij";

VerifyDevinCandidateInput valid_input() {
  VerifyDevinCandidateInput in;
  in.repository_full_name = "My-Org/repo.one";
  in.clone_url = " https://github.com/my-org/REPO.one.git\n";
  in.username = "x-access-token";
  in.token = kToken;
  in.branch = "tessivar/lane-1";
  in.head_sha = kHead;
  in.base_sha = kBase;
  return in;
}

TEST(CandidateInput, ReadFromAnObjectOrASevenValueArray) {
  auto object = json::parse(R"({"repositoryFullName":"o/n","cloneUrl":"u","username":"x","token":"t","branch":"b",)"
                            R"("headSha":"h","baseSha":"s","extra":1})");
  auto from_object = json::read_as<VerifyDevinCandidateInput>(*object);
  ASSERT_TRUE(from_object) << from_object.error();
  EXPECT_EQ(from_object->token, "t");
  EXPECT_EQ(from_object->base_sha, "s");
  auto array = json::parse(R"(["o/n","u","x","t","b","h","s"])");
  auto from_array = json::read_as<VerifyDevinCandidateInput>(*array);
  ASSERT_TRUE(from_array) << from_array.error();
  EXPECT_EQ(from_array->branch, "b");
  for (const char* refused : {R"({"repositoryFullName":"o/n"})", R"(["o/n","u","x","t","b","h"])",
                              R"({"repositoryFullName":"o/n","cloneUrl":"u","username":"x","token":1,"branch":"b","headSha":"h","baseSha":"s"})",
                              R"({"repositoryFullName":"o/n","repositoryFullName":"o/n","cloneUrl":"u","username":"x","token":"t","branch":"b","headSha":"h","baseSha":"s"})"})
    EXPECT_FALSE(json::read_as<VerifyDevinCandidateInput>(*json::parse(refused))) << refused;
}

TEST(CandidateInput, TheFirstBrokenRuleAnswers) {
  ASSERT_TRUE(devin_cloud::validate_verify_input(valid_input()));
  using Edit = void (*)(VerifyDevinCandidateInput&);
  struct Row {
    Edit edit;
    const char* error;
  };
  const char* kRepo = "repository must be an exact GitHub owner/name identity";
  const char* kInvalidUrl = "repository clone URL is invalid";
  const char* kUrl = "repository clone URL does not match the lease repository";
  const char* kCredential = "repository credential is invalid";
  const char* kBranch = "lane branch is not a Tessivar-authorized branch";
  const char* kSha = "candidate and base must be full lowercase SHAs";
  const Row rows[] = {
      {[](auto& i) { i.repository_full_name = " o/n"; }, kRepo},
      {[](auto& i) { i.repository_full_name = "o/n"; i.clone_url = "github.com/o/n.git"; }, kInvalidUrl},
      {[](auto& i) { i.clone_url = "https://github.com/my-org/repo.one.git/"; }, kUrl},
      {[](auto& i) { i.clone_url = "https://user@github.com/my-org/repo.one.git"; }, kUrl},
      {[](auto& i) { i.clone_url = "https://:pw@github.com/my-org/repo.one.git"; }, kUrl},
      {[](auto& i) { i.clone_url = "https://github.com/my-org/repo.one.git?"; }, kUrl},
      {[](auto& i) { i.clone_url = "http://github.com/my-org/repo.one.git"; }, kUrl},
      {[](auto& i) { i.clone_url = "https://api.github.com/my-org/repo.one.git"; }, kUrl},
      {[](auto& i) { i.clone_url = "https://github.com/my-org/repo.two.git"; }, kUrl},
      {[](auto& i) { i.username = "X-Access-Token"; }, kCredential},
      {[](auto& i) { i.token = std::string(19, 't'); }, kCredential},
      {[](auto& i) { i.token = std::string(4097, 't'); }, kCredential},
      {[](auto& i) { i.token = kToken + " x"; }, kCredential},
      {[](auto& i) { i.token = kToken + "\n"; }, kCredential},
      {[](auto& i) { i.token = kToken + "\u00a0"; }, kCredential},
      {[](auto& i) { i.branch = "tessivar/"; }, kBranch},
      {[](auto& i) { i.branch = "main"; i.head_sha = "x"; }, kBranch},
      {[](auto& i) { i.head_sha = std::string(40, 'B'); }, kSha},
      {[](auto& i) { i.base_sha = std::string(39, 'a'); }, kSha},
  };
  for (const auto& row : rows) {
    auto in = valid_input();
    row.edit(in);
    auto st = devin_cloud::validate_verify_input(in);
    EXPECT_EQ(st ? "ok" : st.error(), row.error) << in.clone_url << " " << in.branch;
  }
  // Bounds included; port and fragment are not looked at.
  for (auto edit : {+[](VerifyDevinCandidateInput& i) { i.token = std::string(20, 't'); },
                    +[](VerifyDevinCandidateInput& i) { i.token = std::string(4096, 't'); },
                    +[](VerifyDevinCandidateInput& i) { i.clone_url = "https://GitHub.com:8443/my-org/repo.one.git#f"; }}) {
    auto in = valid_input();
    edit(in);
    EXPECT_TRUE(devin_cloud::validate_verify_input(in)) << in.clone_url;
  }
}

TEST(CandidateRules, LaneBranches) {
  for (const char* ok : {"tessivar/a", "tessivar/Lane_1.two-3/x", "tessivar/a.b"})
    EXPECT_TRUE(acp_cloud::is_safe_lane_branch(ok)) << ok;
  for (const char* refused : {"tessivar/", "tessivar", "tessivar/a..b", "tessivar/a.lock", "tessivar/a/", "tessivar/a b",
                              "main", "other/tessivar/a", "tessivar/é", "tessivar/a~1", "Tessivar/a"})
    EXPECT_FALSE(acp_cloud::is_safe_lane_branch(refused)) << refused;
}

TEST(CandidateRules, RefsOutputYieldsTheWantedBranchOnly) {
  const std::string upper(40, 'C');
  const std::string output = "garbage\n" + kBase + "\trefs/heads/tessivar/a-other\r\n" + upper +
                             "\trefs/heads/tessivar/a\r\n" + kHead + "\trefs/heads/tessivar/a\n";
  EXPECT_EQ(acp_cloud::parse_ls_remote_head(output, "tessivar/a"), std::string(40, 'c'));
  EXPECT_EQ(acp_cloud::parse_ls_remote_head(output, "tessivar/b"), std::nullopt);
  EXPECT_EQ(acp_cloud::parse_ls_remote_head("abc\trefs/heads/x\n" + kHead + " refs/heads/x", "x"), kHead);
  EXPECT_EQ(acp_cloud::parse_ls_remote_head("", "x"), std::nullopt);
}

std::string files(size_t n) {
  std::string out = "[";
  for (size_t i = 0; i < n; ++i) out += (i ? "," : "") + std::string(R"({"filename":"f)") + std::to_string(i) + R"("})";
  return out + "]";
}

TEST(CandidateRules, CompareJudgement) {
  const std::string merge = R"("merge_base_commit":{"sha":")" + std::string(40, 'A') + R"("})";
  struct Row {
    std::string compare;
    std::string expected;  // the rejection, or the paths and ahead_by
  };
  const Row rows[] = {
      {R"({"status":"ahead","ahead_by":3,"behind_by":0,)" + merge +
           R"(,"files":[{"filename":"b"},{"filename":"a/new","previous_filename":"a/old"},{"filename":"B"},)"
           R"({"filename":"b"},{"filename":""},{"filename":7,"previous_filename":"z"},"junk"]})",
       "B a/new a/old b z | 3"},
      {R"({"status":"ahead","ahead_by":1,"behind_by":0,)" + merge + R"(,"files":)" + files(299) + "}", "299 files | 1"},
      {R"({"status":"ahead","ahead_by":1,"behind_by":0,)" + merge + R"(,"files":)" + files(300) + "}",
       "candidate changes 300 or more files; GitHub truncates the list, so Tessivar cannot prove its write scope"},
      {R"({"status":"ahead","ahead_by":1,)" + merge + R"(,"files":[{"filename":"a"}]})",
       "candidate is not strictly ahead of the sealed base (status ahead, ahead 1, behind 18446744073709551615)"},
      {R"({"status":"diverged","ahead_by":1,"behind_by":0})",
       "candidate is not strictly ahead of the sealed base (status diverged, ahead 1, behind 0)"},
      {R"({"status":"ahead","ahead_by":0,"behind_by":0})",
       "candidate is not strictly ahead of the sealed base (status ahead, ahead 0, behind 0)"},
      {R"({"status":"ahead","ahead_by":2,"behind_by":1})",
       "candidate is not strictly ahead of the sealed base (status ahead, ahead 2, behind 1)"},
      {R"({"ahead_by":-1,"behind_by":0.0})",
       "candidate is not strictly ahead of the sealed base (status , ahead 0, behind 18446744073709551615)"},
      {R"({"status":"ahead","ahead_by":1,"behind_by":0,"merge_base_commit":{"sha":")" + kHead + R"("},"files":[{"filename":"a"}]})",
       "candidate does not descend from the sealed base commit"},
      {R"({"status":"ahead","ahead_by":1,"behind_by":0,)" + merge + "}", "candidate changes no files"},
      {R"({"status":"ahead","ahead_by":1,"behind_by":0,)" + merge + R"(,"files":[]})", "candidate changes no files"},
  };
  for (const auto& row : rows) {
    auto compare = json::parse(row.compare);
    ASSERT_TRUE(compare) << row.compare;
    auto r = acp_cloud::evaluate_compare(*compare, kBase);
    std::string got;
    if (!r) {
      got = r.error();
    } else if (r->changed_paths.size() > 10) {
      got = std::to_string(r->changed_paths.size()) + " files | " + std::to_string(r->ahead_by);
    } else {
      for (const auto& p : r->changed_paths) got += (got.empty() ? "" : " ") + p;
      got += " | " + std::to_string(r->ahead_by);
    }
    EXPECT_EQ(got, row.expected) << row.compare.substr(0, 120);
  }
}

}  // namespace
}  // namespace candidate_rules_test
