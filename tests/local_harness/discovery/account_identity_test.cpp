/*
 * Checks how a provider login becomes an account profile: qualified with a stable id and a label,
 * or unqualified with a reason. The shared rules for subject and subscription label are tested
 * first, then the two readers built on them, one asking a Codex app server and one taking Claude's
 * status JSON. A fake server stands in for the real one, so no provider program is run. The
 * expected digest comes from sha256sum, apart from the code under test.
 */
#include "local_harness/discovery/account_identity.hpp"

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "support/test_support.hpp"

namespace {

using namespace local_harness;

// Throws on bad JSON, so a typing slip in a test's own input ends that test and is not mistaken
// for a refusal.
json::Value parse(std::string_view s) {
  auto v = json::parse(s);
  if (!v) throw std::runtime_error(v.error());
  return *v;
}

// An app server that answers every request the same way, recording what it
// was asked.
struct FakeAppServer {
  // The answer is fixed at construction and copied out for each call.
  explicit FakeAppServer(CodexRpcAnswer a) : answer(std::move(a)) {}
  CodexRpcAnswer answer;
  std::vector<std::string> methods;
  std::vector<std::string> homes;
  EnvList env;
  // The returned function holds a pointer to this object, so the server must outlive it. Calls add
  // to the methods and homes lists, while env keeps the latest environment alone.
  CodexRpc rpc() {
    return [this](std::string_view, const std::filesystem::path& home, const EnvList& e, std::string_view method) {
      methods.emplace_back(method);
      homes.push_back(home.string());
      env = e;
      return answer;
    };
  }
};

CodexAccount codex_with(const std::string& status, const std::optional<std::string>& payload) {
  // A missing payload stays an empty optional, which is a different case from a JSON null.
  FakeAppServer server(CodexRpcAnswer{status, payload ? std::optional<json::Value>(parse(*payload)) : std::nullopt});
  return codex_account_profile("/bin/codex", "/homes/codex", server.rpc());
}

TEST(AccountIdentity, ProfileIdIsTheDigestOfProviderAndLowerCasedSubject) {
  // The doubled backslash reaches the shell as \0, which printf writes as a NUL byte. The hashed
  // text is thus the tag, NUL, the provider, NUL and the subject, with no newline at the end.
  auto want = testing_support::sh("printf 'tessivar-local-provider-account-v1\\0codex\\0a@b.c' | sha256sum");
  auto p = qualified_account_profile(LocalHarnessKind::Codex, "codex_app_server_account_read", " \tA@B.c\n", "plus");
  ASSERT_TRUE(p);
  // sha256sum prints a file name after the 64 digits, so the output is cut. The label below shows
  // the first 8 digits.
  EXPECT_EQ(*p->profile_id, "provider-account-sha256:" + want.out.substr(0, 64));
  EXPECT_EQ(*p->display_label, "ChatGPT plus \u00b7 " + want.out.substr(0, 8));
  EXPECT_EQ(to_json(*p).dump(),
            R"({"version":1,"state":"qualified","provider":"codex","profile_id":")" + *p->profile_id +
                R"(","display_label":")" + *p->display_label +
                R"(","subscription_label":"plus","source":"codex_app_server_account_read","reason":null})");
  auto claude = qualified_account_profile(LocalHarnessKind::Claude, "claude_auth_status", "a@b.c", std::nullopt);
  ASSERT_TRUE(claude);
  // The provider is part of the hashed text, so one e-mail address gives unrelated ids for the two
  // providers.
  EXPECT_NE(claude->profile_id, p->profile_id);
  // The id's prefix is 24 characters long, so this takes the first 8 digits of the digest.
  EXPECT_EQ(*claude->display_label, "Claude account \u00b7 " + claude->profile_id->substr(24, 8));
  EXPECT_FALSE(claude->subscription_label);
}

TEST(AccountIdentity, SubjectLimits) {
  const auto kind = LocalHarnessKind::Codex;
  // The limit of 320 applies after trimming: this input is 322 characters long and still
  // qualifies.
  EXPECT_TRUE(qualified_account_profile(kind, "s", " " + std::string(320, 'x') + " ", std::nullopt));
  EXPECT_FALSE(qualified_account_profile(kind, "s", std::string(321, 'x'), std::nullopt));
  EXPECT_FALSE(qualified_account_profile(kind, "s", " \t ", std::nullopt));
  // The subject is fine here; Grok as the kind is what yields no profile.
  EXPECT_FALSE(qualified_account_profile(LocalHarnessKind::Grok, "s", "a@b.c", std::nullopt));
}

TEST(AccountIdentity, SubscriptionLabelRule) {
  // Outer spaces go, while the inner space, underscore, dot and hyphen are allowed.
  EXPECT_EQ(safe_subscription_label("  Pro Max_1.5-x  "), "Pro Max_1.5-x");
  EXPECT_EQ(safe_subscription_label(std::string(48, 'a')), std::string(48, 'a'));
  // Refused in turn: no label, 49 characters where 48 pass, a plus sign, a slash, blanks alone,
  // and a letter outside ASCII.
  for (std::optional<std::string> bad : {std::optional<std::string>(), std::optional<std::string>(std::string(49, 'a')),
                                         std::optional<std::string>("a+b"), std::optional<std::string>("a/b"),
                                         std::optional<std::string>("   "), std::optional<std::string>("caf\xc3\xa9")})
    EXPECT_FALSE(safe_subscription_label(bad)) << bad.value_or("<none>");
}

TEST(AccountIdentity, CodexReadsTheChatGptAccountOfTheAppServer) {
  FakeAppServer server(
      CodexRpcAnswer{"ok", parse(R"({"account":{"type":"chatgpt","email":" Me@Example.com ","planType":"plus"}})")});
  auto account = codex_account_profile("/bin/codex", "/homes/codex", server.rpc());
  // One call is enough, and the comparison of whole lists would show a second.
  EXPECT_EQ(server.methods, (std::vector<std::string>{"account/read"}));
  EXPECT_EQ(server.homes, (std::vector<std::string>{"/homes/codex"}));
  EXPECT_EQ(server.env, safe_parent_environment());
  EXPECT_EQ(account.profile.state, "qualified");
  EXPECT_EQ(account.profile.source, "codex_app_server_account_read");
  EXPECT_EQ(account.profile.subscription_label, "plus");
  // The address is trimmed but keeps its capitals for display, whereas the id is made from the
  // lower-cased form.
  EXPECT_EQ(account.email, "Me@Example.com");
  // Another source and no subscription label still give the same id, so neither may enter the
  // digest.
  EXPECT_EQ(account.profile.profile_id,
            qualified_account_profile(LocalHarnessKind::Codex, "x", "me@example.com", std::nullopt)->profile_id);
}

TEST(AccountIdentity, CodexRefusals) {
  struct Case {
    std::string status;
    std::optional<std::string> payload;
    std::string reason;
    std::optional<std::string> email;
  };
  // The first case carries a complete account, yet a status other than ok decides and the
  // payload's address is not reported. A missing or malformed plan still leaves the e-mail
  // available, but an account of type apiKey does not. A blank address counts as no subject.
  const Case cases[] = {
      {"unavailable", R"({"account":{"type":"chatgpt","email":"a@b.c","planType":"plus"}})",
       "provider_identity_unavailable", std::nullopt},
      {"ok", std::nullopt, "subscription_account_unavailable", std::nullopt},
      {"ok", R"({"account":{"type":"apiKey","email":"a@b.c","planType":"plus"}})", "subscription_account_unavailable",
       std::nullopt},
      {"ok", R"({"account":{"type":"chatgpt","email":"a@b.c"}})", "subscription_account_unavailable", "a@b.c"},
      {"ok", R"({"account":{"type":"chatgpt","email":"a@b.c","planType":"plus+"}})", "subscription_account_unavailable",
       "a@b.c"},
      {"ok", R"({"account":{"type":"chatgpt","planType":"plus"}})", "stable_subject_unavailable", std::nullopt},
      {"ok", R"({"account":{"type":"chatgpt","email":"   ","planType":"plus"}})", "stable_subject_unavailable",
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto account = codex_with(c.status, c.payload);
    EXPECT_EQ(account.profile.state, "unqualified") << c.payload.value_or("");
    EXPECT_EQ(account.profile.reason, c.reason) << c.payload.value_or("");
    EXPECT_EQ(account.profile.source, "codex_app_server_account_read");
    EXPECT_EQ(account.email, c.email) << c.payload.value_or("");
  }
  // A subject with an inner space qualifies; the account e-mail does not.
  auto spaced = codex_with("ok", R"({"account":{"type":"chatgpt","email":"a b@c.d","planType":"plus"}})");
  EXPECT_EQ(spaced.profile.state, "qualified");
  EXPECT_FALSE(spaced.email);
  // An address without an at sign is not reported as an e-mail.
  EXPECT_FALSE(codex_with("ok", R"({"account":{"type":"chatgpt","email":"nobody","planType":"plus"}})").email);
}

TEST(AccountIdentity, ClaudeStatus) {
  // Parses and classifies in one step; no server is involved, since the status arrives as JSON.
  auto profile = [](std::string_view s) { return claude_account_profile(parse(s)); };
  auto ok = profile(
      R"({"loggedIn":true,"authMethod":"claude.ai","apiProvider":"firstParty","subscriptionType":"max","email":"a@b.c"})");
  EXPECT_EQ(ok.state, "qualified");
  // The profile names the provider anthropic, not the harness name.
  EXPECT_EQ(ok.provider, "anthropic");
  EXPECT_EQ(ok.subscription_label, "max");
  EXPECT_EQ(profile(R"({"loggedIn":true,"authMethod":"oauth_token","apiProvider":"firstParty",)"
                    R"("subscriptionType":"pro","email":"a@b.c"})")
                .state,
            "qualified");
  // A loggedIn value that is the string "true" is not accepted as the boolean, and an array is no
  // status at all. The next three break one subscription condition each: login method, API
  // provider, and a label with a slash. The last lacks the e-mail that would be the subject.
  const std::pair<std::string_view, std::string_view> refusals[] = {
      {R"({"loggedIn":"true","authMethod":"claude.ai","apiProvider":"firstParty","subscriptionType":"max","email":"a@b.c"})",
       "provider_identity_unavailable"},
      {R"([true])", "provider_identity_unavailable"},
      {R"({"loggedIn":true,"authMethod":"api_key","apiProvider":"firstParty","subscriptionType":"max","email":"a@b.c"})",
       "subscription_account_unavailable"},
      {R"({"loggedIn":true,"authMethod":"claude.ai","apiProvider":"bedrock","subscriptionType":"max","email":"a@b.c"})",
       "subscription_account_unavailable"},
      {R"({"loggedIn":true,"authMethod":"claude.ai","apiProvider":"firstParty","subscriptionType":"m/x","email":"a@b.c"})",
       "subscription_account_unavailable"},
      {R"({"loggedIn":true,"authMethod":"claude.ai","apiProvider":"firstParty","subscriptionType":"max"})",
       "stable_subject_unavailable"},
  };
  for (const auto& [status, reason] : refusals) {
    auto p = profile(status);
    EXPECT_EQ(p.state, "unqualified") << status;
    EXPECT_EQ(p.reason, reason) << status;
    EXPECT_EQ(p.source, "claude_auth_status");
    // A refused profile must not carry an id that could be taken for an account.
    EXPECT_FALSE(p.profile_id);
  }
}

}  // namespace
