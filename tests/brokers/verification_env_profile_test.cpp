/*
 * Checks how a verification profile is read from JSON, rendered, and admitted. Reading tests go
 * through read_text and compare exact error texts. Rendering tests pin the bytes of the stored
 * form, the compact form and the signed payload. Admission tests mostly go through signed_error,
 * which changes the sample, signs it with the test key and reports the outcome, so that the
 * signature is good and the rule under test decides. Tests of the signature itself sign first and
 * change afterwards.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brokers/verification_env_broker/profile.hpp"
#include "core/text.hpp"
#include "verification_env_fixtures.hpp"

namespace verification_env_profile_test {
namespace {

using namespace verification_env_broker;
using verification_env_test::other_seed;
using verification_env_test::public_key;
using verification_env_test::sample_profile;
using verification_env_test::sign_with;
using verification_env_test::test_seed;

// Checks against the test seed's key only, so a profile signed with other_seed is refused.
Result<AdmittedProfile> admit(const VerificationEnvProfileInput& p) { return admit_profile(p, public_key(test_seed())); }

// Turns both outcomes into one string, so a table can hold either. The angle brackets keep success
// from being taken for an error text.
std::string admission_error(const VerificationEnvProfileInput& p) {
  auto r = admit(p);
  return r ? std::string("<admitted>") : r.error();
}

// Signed with the test key after `change`: only the admission rules decide.
std::string signed_error(std::function<void(VerificationEnvProfileInput&)> change) {
  auto p = sample_profile();
  change(p);
  sign_with(p, test_seed());
  return admission_error(p);
}

// --- Reading -----------------------------------------------------------------

Result<VerificationEnvProfileInput> read_text(std::string_view text) {
  // Malformed JSON and JSON of the wrong shape both come back as the error of the same result.
  auto doc = json::parse(text);
  if (!doc) return fail(doc.error());
  return json::read_as<VerificationEnvProfileInput>(*doc);
}

// The key "notes" is not part of a profile and is ignored, while a known key given twice is
// refused.
TEST(VerificationProfileRecords, DefaultsUnknownKeysAndRefusals) {
  auto minimal = read_text(R"({"version":"1","repoFullName":"a/b","egress":{"mode":"m"},"notes":"x"})");
  ASSERT_TRUE(minimal) << minimal.error();
  EXPECT_EQ(minimal->approved_at, "");
  EXPECT_EQ(minimal->signature, "");
  EXPECT_TRUE(minimal->egress.allow_hosts.empty());
  EXPECT_TRUE(minimal->secrets.bindings.empty());

  // Leaving a field out and giving it as null are different things: secrets may be absent, but
  // "secrets":null is a type error. A missing nested field is named by its own key, without the
  // path to it.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"repoFullName":"a/b","egress":{"mode":"m"}})", "missing field `version`"},
      {R"({"version":"1","repoFullName":"a/b"})", "missing field `egress`"},
      {R"({"version":"1","repoFullName":"a/b","egress":{}})", "missing field `mode`"},
      {R"({"version":"1","version":"2","repoFullName":"a/b","egress":{"mode":"m"}})", "duplicate field `version`"},
      {R"({"version":"1","repoFullName":"a/b","egress":{"mode":"m"},"secrets":null})",
       "invalid type: null, expected struct VerificationEnvSecretsInput"},
      {R"({"version":"1","repoFullName":"a/b","approvedAt":null,"egress":{"mode":"m"}})",
       "invalid type: null, expected a string"},
      {R"({"version":"1","repoFullName":"a/b","egress":{"mode":"m","allowHosts":["x",1]}})",
       "invalid type: integer `1`, expected a string"},
      {R"({"version":"1","repoFullName":"a/b","egress":{"mode":"m"},
           "secrets":{"bindings":[{"id":"gh"}]}})",
       "missing field `keychainAccount`"},
  };
  for (const auto& c : cases) {
    auto r = read_text(c.text);
    // The error may be read only from a failed result, so this must stop the test if the text was
    // accepted.
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

TEST(VerificationProfileRecords, PositionalForm) {
  // Positions follow the order of the keys in the stored form. The secrets value is nested three
  // deep: the record, its list of bindings, and the binding, whose scopes are one more list.
  auto p = read_text(R"(["1","a/b","at","by","sig",["deny_by_default",["h.example"]],[[["gh","acct",["s"]]]]])");
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->approved_by, "by");
  EXPECT_EQ(p->egress.allow_hosts, std::vector<std::string>{"h.example"});
  ASSERT_EQ(p->secrets.bindings.size(), 1u);
  EXPECT_EQ(p->secrets.bindings[0].keychain_account, "acct");

  // Trailing defaulted positions may be left out; a required one may not, nor
  // may anything follow the last.
  EXPECT_TRUE(read_text(R"(["1","a/b","","","",["deny_by_default"]])"));
  // Stops after the signature, so the required egress record is missing.
  EXPECT_FALSE(read_text(R"(["1","a/b","","",""])"));
  // All seven positions are filled here, so "extra" is an eighth.
  EXPECT_FALSE(read_text(R"(["1","a/b","","","",["m"],[[]],"extra"])"));
}

// --- Renderings --------------------------------------------------------------

VerificationEnvProfileInput golden_profile() {
  VerificationEnvProfileInput p;
  p.version = "v\x01/\x7f\xc3\xa9";  // U+0001, solidus, DEL, e acute
  p.repo_full_name = "acme/web";
  p.approved_at = "t\"\\\n";
  // Not a real signature; rendering does not check it.
  p.signature = "SIG";
  p.egress.mode = "deny_by_default";
  p.secrets.bindings.push_back({"gh", "acct", {"repo", "a/b"}});
  return p;
}

// The payload is what gets signed, so a change in a single byte of it would make existing
// signatures fail. That is why whole texts are compared here and not parsed values.
TEST(VerificationProfileRenderings, GoldenBytes) {
  auto p = golden_profile();
  // An empty list stays on one line as [], even in the indented form.
  EXPECT_EQ(pretty_profile(p),
            "{\n"
            "  \"version\": \"v\\u0001/\x7f\xc3\xa9\",\n"
            "  \"repoFullName\": \"acme/web\",\n"
            "  \"approvedAt\": \"t\\\"\\\\\\n\",\n"
            "  \"approvedBy\": \"\",\n"
            "  \"signature\": \"SIG\",\n"
            "  \"egress\": {\n"
            "    \"mode\": \"deny_by_default\",\n"
            "    \"allowHosts\": []\n"
            "  },\n"
            "  \"secrets\": {\n"
            "    \"bindings\": [\n"
            "      {\n"
            "        \"id\": \"gh\",\n"
            "        \"keychainAccount\": \"acct\",\n"
            "        \"scopes\": [\n"
            "          \"repo\",\n"
            "          \"a/b\"\n"
            "        ]\n"
            "      }\n"
            "    ]\n"
            "  }\n"
            "}");
  EXPECT_EQ(to_json(p).dump(),
            "{\"version\":\"v\\u0001/\x7f\xc3\xa9\",\"repoFullName\":\"acme/web\",\"approvedAt\":\"t\\\"\\\\\\n\","
            "\"approvedBy\":\"\",\"signature\":\"SIG\",\"egress\":{\"mode\":\"deny_by_default\",\"allowHosts\":[]},"
            "\"secrets\":{\"bindings\":[{\"id\":\"gh\",\"keychainAccount\":\"acct\",\"scopes\":[\"repo\",\"a/b\"]}]}}");
  // The payload differs from the compact form in three ways: a first line naming the format, no
  // signature, and secrets placed before egress.
  auto payload = canonical_profile_payload(p);
  ASSERT_TRUE(payload);
  EXPECT_EQ(*payload,
            "verif-profile/v1\n"
            "{\"version\":\"v\\u0001/\x7f\xc3\xa9\",\"repoFullName\":\"acme/web\",\"approvedAt\":\"t\\\"\\\\\\n\","
            "\"approvedBy\":\"\",\"secrets\":{\"bindings\":[{\"id\":\"gh\",\"keychainAccount\":\"acct\",\"scopes\":"
            "[\"repo\",\"a/b\"]}]},\"egress\":{\"mode\":\"deny_by_default\",\"allowHosts\":[]}}");

  // The stored form reads back as it was written.
  auto back = json::parse(pretty_profile(p));
  ASSERT_TRUE(back);
  // Both sides are rendered to text, which compares all fields at once.
  EXPECT_EQ(to_json(*json::read_as<VerificationEnvProfileInput>(*back)).dump(), to_json(p).dump());
}

// --- Admission ---------------------------------------------------------------

TEST(VerificationProfileAdmission, AdmitsASignedProfileAndNormalisesIt) {
  auto p = sample_profile();
  p.version = "  2024-06  ";
  p.egress.mode = " deny_by_default\t";
  // Seven entries become five. The first three are one host once spaces, case and the trailing dot
  // are gone, and "..Example.com" loses one leading dot to become the suffix .example.com, which
  // stays distinct from the exact example.com.
  p.egress.allow_hosts = {"api.example.com", "API.Example.COM.", "  api.example.com  ", "..Example.com",
                          "example.com", "localhost", "127.0.0.1"};
  // Only outer white space goes: the id becomes the key "github", while the tab inside the account
  // name stays.
  p.secrets.bindings = {{"  github ", " acct\tname ", {}}};
  // The signature is made over the text as written, spaces included, so it has to be verified
  // before any of it is normalised.
  sign_with(p, test_seed());
  auto admitted = admit(p);
  ASSERT_TRUE(admitted) << admitted.error();
  EXPECT_EQ(admitted->version, "2024-06");
  std::vector<std::string> listed;
  for (const auto& h : admitted->hosts) listed.push_back(h.as_listed());
  // Hosts keep the order in which they first appear.
  EXPECT_EQ(listed, (std::vector<std::string>{"api.example.com", ".example.com", "example.com", "localhost", "127.0.0.1"}));
  EXPECT_EQ(admitted->hosts[1].kind, HostPattern::Kind::Suffix);
  EXPECT_EQ(admitted->hosts[2].kind, HostPattern::Kind::Exact);
  ASSERT_EQ(admitted->bindings.size(), 1u);
  EXPECT_EQ(admitted->bindings.at("github").keychain_account, "acct\tname");

  // Surrounding white space of the signature is not signed.
  p.signature = "  " + p.signature + "\n";
  EXPECT_TRUE(admit(p));
}

// Several cases break two rules at once; the error that comes back shows which is checked first.
TEST(VerificationProfileAdmission, ChecksInOrder) {
  // The mode is looked at first, even when nothing is signed.
  auto unsigned_caps = sample_profile();
  // The mode is compared with case, although spaces around it are forgiven.
  unsigned_caps.egress.mode = "DENY_BY_DEFAULT";
  unsigned_caps.signature = "";
  EXPECT_EQ(admission_error(unsigned_caps), "verification-env profile egress mode must be deny_by_default");

  // 64 characters is the longest version accepted; one more gives the same error as none at all.
  EXPECT_EQ(signed_error([](auto& p) { p.version = std::string(64, 'v'); }), "<admitted>");
  EXPECT_EQ(signed_error([](auto& p) { p.version = std::string(65, 'v'); }), "verification-env profile version is required");
  // Trimming covers Unicode white space too: U+3000 here and the no-break space in the repository
  // name below.
  EXPECT_EQ(signed_error([](auto& p) { p.version = " \u3000"; }), "verification-env profile version is required");
  EXPECT_EQ(signed_error([](auto& p) { p.repo_full_name = "\u00a0"; }), "verification-env profile must name a repository");

  auto unsigned_profile = sample_profile();
  // A signature of nothing but spaces counts as missing, which has its own error, and not as
  // invalid.
  unsigned_profile.signature = "   ";
  EXPECT_EQ(admission_error(unsigned_profile), "verification-env profile must be signed before use");

  // Too many hosts is judged before any host, even 65 copies of one.
  EXPECT_EQ(signed_error([](auto& p) { p.egress.allow_hosts.assign(65, "api.example.com"); }),
            "verification-env profile allows too many hosts");
  // 64 copies of one host are admitted, and they count as 64 because the limit applies before
  // repeats are merged.
  EXPECT_EQ(signed_error([](auto& p) { p.egress.allow_hosts.assign(64, "api.example.com"); }), "<admitted>");
  EXPECT_EQ(signed_error([](auto& p) {
              // The production host alone would be refused, yet the error is about the 33
              // bindings: both counts are judged before the content of any host.
              p.egress.allow_hosts = {"prod.example.com"};
              p.secrets.bindings.assign(33, {"x", "y", {}});
            }),
            "verification-env profile declares too many secret bindings");
  // Hosts before bindings.
  EXPECT_EQ(signed_error([](auto& p) {
              p.egress.allow_hosts = {"ok.example.com", "bad host"};
              p.secrets.bindings = {{"BAD", "y", {}}};
            }),
            "verification-env host must be a bare hostname: bad host");
}

// Each spoiled signature must give the same error, whether its length, its encoding or its key is
// at fault.
TEST(VerificationProfileAdmission, SignatureForms) {
  auto p = sample_profile();
  sign_with(p, test_seed());
  const std::string good = p.signature;
  // 64 bytes are 21 groups of three, which take 84 characters, and one byte left over, which takes
  // two characters and "==".
  ASSERT_EQ(good.size(), 88u);
  ASSERT_TRUE(good.ends_with("=="));
  std::string raw = *text::base64_decode(good);

  // The last character before "==" carries four unused bits.
  std::string stray_bits = good;
  // Index 85 is that character, as the padding sits at 86 and 87. It holds two bits of the last
  // byte and four spare ones.
  char& last = stray_bits[85];
  // A correct encoding has A, Q, g or w here. The next letter sets one spare bit and leaves the
  // decoded bytes alone, so a lenient decoder would accept it.
  last = last == 'A' ? 'B' : static_cast<char>(last + 1);

  auto other = sample_profile();
  sign_with(other, other_seed());

  const std::string forms[] = {
      text::base64_encode(raw.substr(0, 63)),
      text::base64_encode(raw + "x"),
      good.substr(0, 86),  // padding left out
      stray_bits,
      other.signature,     // valid, but made by another key
      "not base64 at all",
  };
  for (const auto& form : forms) {
    // The signed fields stay as they were; only the signature changes from form to form.
    p.signature = form;
    EXPECT_EQ(admission_error(p), "verification-env profile signature is invalid") << form;
  }

  // Any change to a signed value, white space included.
  for (auto change : std::vector<std::function<void(VerificationEnvProfileInput&)>>{
           [](auto& q) { q.approved_by = "someone else"; },
           [](auto& q) { q.egress.allow_hosts[0] = "api.example .com"; },
           [](auto& q) { q.egress.allow_hosts[0] += " "; },
           [](auto& q) { q.secrets.bindings[0].scopes.push_back("more"); },
       }) {
    // Starts from a fresh copy each time, so the changes do not add up.
    auto q = sample_profile();
    q.signature = good;
    change(q);
    // One of the changes also makes a host malformed, yet the signature is what gets reported: it
    // is checked before the hosts.
    EXPECT_EQ(admission_error(q), "verification-env profile signature is invalid");
  }
}

// The rules run in order, and the first to fail gives the error. "app/.env" is reported as an env
// file although its slash alone would fail the bare hostname rule. Messages repeat the entry as
// written, with its spaces and case. A host may have 253 characters, not 254.
TEST(VerificationProfileAdmission, HostRules) {
  struct Case {
    std::string entry;
    std::string error;  // empty: admitted
  } cases[] = {
      {".env", "verification-env allowHosts must contain hostnames, not env files: .env"},
      {".ENV.local", "verification-env allowHosts must contain hostnames, not env files: .ENV.local"},
      {"app/.env", "verification-env allowHosts must contain hostnames, not env files: app/.env"},
      {"C:\\repo\\.env", "verification-env allowHosts must contain hostnames, not env files: C:\\repo\\.env"},
      {"https://api.example.com", "verification-env host must be a bare hostname: https://api.example.com"},
      {"api.example.com:443", "verification-env host must be a bare hostname: api.example.com:443"},
      {"*.example.com", "verification-env host must be a bare hostname: *.example.com"},
      {"user@example.com", "verification-env host must be a bare hostname: user@example.com"},
      {"a,b", "verification-env host must be a bare hostname: a,b"},
      {"-api.example.com", "verification-env host is invalid: -api.example.com"},
      {"api..example.com", "verification-env host is invalid: api..example.com"},
      {"api_example.com", "verification-env host is invalid: api_example.com"},
      {"b\xc3\xbc" "cher.example", "verification-env host is invalid: b\xc3\xbc" "cher.example"},
      {".", "verification-env host is invalid: ."},
      {"  ", "verification-env host is invalid:   "},
      {std::string(254, 'a'), "verification-env host is invalid: " + std::string(254, 'a')},
      {std::string(253, 'a'), ""},
      {" api.prod.example.com ", "verification-env profile may not allow the production host  api.prod.example.com "},
      {"prod-eu.example.com", "verification-env profile may not allow the production host prod-eu.example.com"},
      // The host form is checked before the production rule: "_" is refused first.
      {"eu_production.example.com", "verification-env host is invalid: eu_production.example.com"},
      {"staging-prod.example.com",
       "verification-env profile may not allow the production host staging-prod.example.com"},
      {".tessivar-pay.io", "verification-env profile may not allow the production host .tessivar-pay.io"},
      {"db.tessivar-data.com", "verification-env profile may not allow the production host db.tessivar-data.com"},
      {"preprod.example.com", ""},
      {"production1.example.com", ""},
      {"prod.local", ""},
      {"dev.tessivar-pay.io", ""},
      {"localhost", ""},
      {"127.0.0.1", ""},
  };
  for (const auto& c : cases) {
    // Each entry is signed as it stands, so the host rules decide and not the signature.
    EXPECT_EQ(signed_error([&](auto& p) { p.egress.allow_hosts = {c.entry}; }), c.error.empty() ? "<admitted>" : c.error)
        << c.entry;
  }
}

// An invalid id is reported as written, but later errors use the trimmed one: " gh " appears as
// gh. A scope may have 120 characters and a binding 32 scopes; one more of either is refused. Ids
// are compared after trimming, so "gh" and " gh" are duplicates.
TEST(VerificationProfileAdmission, BindingRules) {
  using B = VerificationEnvSecretBindingInput;
  struct Case {
    std::vector<B> bindings;
    std::string error;
  } cases[] = {
      {{{"GitHub", "acct", {}}}, "verification-env binding id is invalid: GitHub"},
      {{{" ", "acct", {}}}, "verification-env binding id is invalid:  "},
      {{{std::string(81, 'a'), "acct", {}}}, "verification-env binding id is invalid: " + std::string(81, 'a')},
      {{{"gh.token", "acct", {}}}, "verification-env binding id is invalid: gh.token"},
      {{{" gh ", "my acct", {}}}, "verification-env binding gh has an invalid Keychain account reference"},
      {{{"gh", std::string("a\0b", 3), {}}}, "verification-env binding gh has an invalid Keychain account reference"},
      {{{"gh", std::string(241, 'a'), {}}}, "verification-env binding gh has an invalid Keychain account reference"},
      {{{"gh", " \n ", {}}}, "verification-env binding gh has an invalid Keychain account reference"},
      {{{" gh ", "acct", {std::string(121, 's')}}}, "verification-env binding gh has invalid scopes"},
      {{{"gh", "acct", {" "}}}, "verification-env binding gh has invalid scopes"},
      {{{"gh", "acct", std::vector<std::string>(33, "s")}}, "verification-env binding gh has invalid scopes"},
      {{{"gh", "acct", {std::string(120, 's')}}, {"gh_2-x", "a\tb", std::vector<std::string>(32, "s")}}, ""},
      {{{"gh", "acct", {}}, {" gh", "other", {}}}, "duplicate verification-env binding: gh"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(signed_error([&](auto& p) { p.secrets.bindings = c.bindings; }), c.error.empty() ? "<admitted>" : c.error);
  }
}

// Calls the rule without admission, so it must cope with case, spaces and a trailing dot by
// itself. A label counts when "prod" or "production" is a whole piece of it between '-' or '_':
// staging-prod does, preprod and production1 do not. Hosts under .local are exempt.
TEST(VerificationProfileAdmission, ProductionHostRule) {
  // The named domains cover their subdomains except under dev or preview, but a prod label
  // outweighs that: dev.tessivar-pay.io is not production, prod.dev.tessivar-pay.io is. For
  // tessivar.io only app and what lies below it count.
  struct Case {
    const char* host;
    bool production;
  } cases[] = {
      {"", false},
      {" . ", false},
      {"LOCALHOST", false},
      {"[::1]", false},
      {"0.0.0.0.", false},
      {"prod.local", false},
      {"api.prod.local", false},
      {"staging-prod.example.com", true},
      {"PROD.example.com.", true},
      {"x.production", true},
      {"prod_eu.example.com", true},
      {"eu_production.example.com", true},
      {"preprod.example.com", false},
      {"production1.example.com", false},
      {"tessivar-data.io", true},
      {"auth.tessivar-data.io.", true},
      {"tessivar-data.com", true},
      {"tessivar-pay.io", true},
      {"app.tessivar.io", true},
      {"eu.app.tessivar.io", true},
      {"tessivar.io", false},
      {"xtessivar-pay.io", false},
      {"dev.tessivar-pay.io", false},
      {"preview.app.tessivar.io", false},
      {"prod.dev.tessivar-pay.io", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_prod_host(c.host), c.production) << c.host;
}

}  // namespace
}  // namespace verification_env_profile_test
