/*
 * Pins the exact JSON text that to_json gives for the outcomes of a cloud operation. A table pairs
 * outcome values with their expected text, and one loop converts, dumps and compares. Whole
 * strings are compared, so key names, key order, nulls and escaping all count, and moving a key in
 * the writer breaks a row here.
 */
#include <gtest/gtest.h>

#include "cloud/cloud_outcome.hpp"

namespace {

using acp_cloud::CloudOutcome;
using acp_cloud::CloudSessionStatus;
using acp_cloud::DevinResultLine;

TEST(CloudOutcomeJson, EveryKindWritesItsKeysInOrderWithNullsForAbsentValues) {
  CloudSessionStatus full;
  full.session_id = "devin-1";
  full.pr_urls = {"https://example.test/pr/1", "https://example.test/pr/2"};
  full.session_status = "running";
  full.status_enum = "working";
  full.devin_version = "devin-swe-2-max";
  full.url = "https://example.test/s/1";
  full.result = DevinResultLine{"tessivar/lane", std::string(40, 'a')};
  full.last_agent_message = "done";
  full.is_archived = true;
  // Only the id is set. The unset optionals must come out as null, while the empty list of pull
  // requests stays [] and the archived flag stays false.
  CloudSessionStatus bare;
  bare.session_id = "devin-2";

  struct Row {
    CloudOutcome outcome;
    const char* json;
  };
  // The expected texts are raw literals, so a backslash in them is a real character of the JSON:
  // the last row feeds in a quote and a line break and expects the two-character escapes. The
  // Capacity row is default-built and so also fixes the defaults, 0 running and a cap of 5.
  const Row rows[] = {
      {CloudOutcome::Dispatched{"devin-1", std::nullopt}, R"({"kind":"dispatched","sessionId":"devin-1","url":null})"},
      {CloudOutcome::Dispatched{"devin-1", "https://x.test/s"},
       R"({"kind":"dispatched","sessionId":"devin-1","url":"https://x.test/s"})"},
      {full,
       R"({"kind":"status","sessionId":"devin-1","sessionStatus":"running","statusEnum":"working",)"
       R"("devinVersion":"devin-swe-2-max","isArchived":true,"url":"https://example.test/s/1",)"
       R"("prUrls":["https://example.test/pr/1","https://example.test/pr/2"],)"
       R"("result":{"branch":"tessivar/lane","sha":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},"lastAgentMessage":"done"})"},
      {bare,
       R"({"kind":"status","sessionId":"devin-2","sessionStatus":null,"statusEnum":null,"devinVersion":null,)"
       R"("isArchived":false,"url":null,"prUrls":[],"result":null,"lastAgentMessage":null})"},
      {CloudOutcome::Stopped{"devin-1", false}, R"({"kind":"stopped","sessionId":"devin-1","archived":false})"},
      {CloudOutcome::Capacity{}, R"({"kind":"capacity","runningSwe2":0,"cap":5})"},
      {CloudOutcome::SessionNotFound{"devin-1"}, R"({"kind":"session_not_found","sessionId":"devin-1"})"},
      {CloudOutcome::PromoCapacityFull{std::nullopt, "2 SWE-2 sessions running"},
       R"({"kind":"promo_capacity_full","sessionId":null,"message":"2 SWE-2 sessions running"})"},
      {CloudOutcome::QuotaExhausted{"devin-1", "out_of_quota"},
       R"({"kind":"quota_exhausted","sessionId":"devin-1","message":"out_of_quota"})"},
      {CloudOutcome::RepoNotConnected{"devin-1", "o/n", std::nullopt},
       R"({"kind":"repo_not_connected","sessionId":"devin-1","repositoryFullName":"o/n","manageUrl":null})"},
      {CloudOutcome::VersionUnavailable{std::nullopt, "devin-swe-2-max", "devin-swe-2"},
       R"({"kind":"version_unavailable","sessionId":null,"requested":"devin-swe-2-max","echoed":"devin-swe-2"})"},
      {CloudOutcome::AuthRequired{"Not Logged In"}, R"({"kind":"auth_required","message":"Not Logged In"})"},
      {CloudOutcome::Failed{"line \"one\"\n"}, R"({"kind":"failed","message":"line \"one\"\n"})"},
  };
  for (const auto& row : rows) EXPECT_EQ(acp_cloud::to_json(row.outcome).dump(), row.json);
}

}  // namespace
