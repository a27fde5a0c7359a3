/*
 * Turns the sign-in answers of two agent tools into account profiles. The Codex path sends one
 * account request through a replaceable callback, while the Claude path takes an already parsed
 * status object. Both check the sign-in and the subscription before the e-mail reaches the shared
 * hashing step, so a refusal names the first check that failed. The e-mail in clear text leaves
 * only through the separate field of the Codex result; a profile carries its digest.
 */
#include "local_harness/discovery/account_identity.hpp"

#include "core/crypto.hpp"
#include "core/text.hpp"
#include "local_harness/discovery/vendor_quota.hpp"

namespace local_harness {

namespace {

constexpr std::string_view kCodexSource = "codex_app_server_account_read";
constexpr std::string_view kClaudeSource = "claude_auth_status";

// A kind without a name here cannot be qualified: the empty result makes qualified_account_profile
// return before it hashes anything.
std::optional<std::string_view> account_display_name(LocalHarnessKind kind) {
  switch (kind) {
    case LocalHarnessKind::Codex: return "ChatGPT";
    case LocalHarnessKind::Claude: return "Claude";
    case LocalHarnessKind::OpenCode: return "OpenCode";
    default: return std::nullopt;
  }
}

// Needs decoded code points. Tested on single bytes, ordinary letters would match, such as "À" (C3
// 80) through its second byte.
bool is_control(uint32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

// Whether any character of valid UTF-8 text passes the test.
template <class Test>
bool any_char(std::string_view s, Test test) {
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    size_t len = text::utf8_decode_at(s, i, cp);
    // Malformed text counts as a hit, so a caller that refuses matching characters refuses broken
    // text too. Returning here also keeps a zero length from looping for ever.
    if (len == 0) return true;  // not text at all
    if (test(cp)) return true;
    i += len;
  }
  return false;
}

// Accepts null and non-objects so that lookups can be chained: a missing "account" simply leads to
// a missing "type" or "email".
const json::Value* member(const json::Value* v, std::string_view key) {
  return v && v->is_object() ? v->find(key) : nullptr;
}

std::optional<std::string> string_member(const json::Value* v, std::string_view key) {
  const json::Value* m = member(v, key);
  if (m && m->is_string()) return m->as_string();
  return std::nullopt;
}

bool is_chatgpt_account(const json::Value* account) {
  const json::Value* type = member(account, "type");
  return type && type->is_string() && type->as_string() == "chatgpt";
}

}  // namespace

// The limit counts trimmed bytes, so " plus " passes as "plus", while "pro+" is refused whole
// instead of being shortened. Both provider paths also use this as a gate: a plan that fails here
// leaves the account unqualified.
std::optional<std::string> safe_subscription_label(const std::optional<std::string>& label) {
  if (!label) return std::nullopt;
  std::string_view t = text::trim(*label);
  if (t.empty() || t.size() > 48) return std::nullopt;
  for (char c : t) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '-' ||
              c == '.' || c == '_';
    if (!ok) return std::nullopt;
  }
  return std::string(t);
}

std::optional<HarnessAccountProfile> qualified_account_profile(LocalHarnessKind kind, std::string_view source,
                                                               std::string_view subject,
                                                               const std::optional<std::string>& subscription_label) {
  auto display = account_display_name(kind);
  if (!display) return std::nullopt;
  std::string_view trimmed = text::trim(subject);
  if (trimmed.empty()) return std::nullopt;
  std::string lowered = text::ascii_lower(trimmed);
  if (lowered.size() > 320) return std::nullopt;
  const std::string_view provider = harness_kind_info(kind).provider;
  // The NUL separators keep the fields apart: without them, provider "ab" with subject "c" would
  // hash like provider "a" with subject "bc". Changing the prefix, the order or the folding gives
  // accounts new ids, and ids handed out earlier no longer match.
  std::string input = "tessivar-local-provider-account-v1";
  input += '\0';
  input += provider;
  input += '\0';
  input += lowered;
  const std::string digest = crypto::sha256_hex(input);
  // Eight of the 64 digits help a reader tell accounts apart, but two accounts may share them.
  // Comparisons need the full profile_id.
  const std::string short_form = digest.substr(0, 8);
  auto label = safe_subscription_label(subscription_label);

  HarnessAccountProfile p;
  p.version = 1;
  p.state = "qualified";
  p.provider = std::string(provider);
  p.profile_id = std::string(kProviderAccountIdPrefix) + digest;
  p.display_label = label ? std::string(*display) + " " + *label + " \u00b7 " + short_form
                          : std::string(*display) + " account \u00b7 " + short_form;
  p.subscription_label = label;
  p.source = std::string(source);
  return p;
}

HarnessAccountProfile unqualified_account_profile(LocalHarnessKind kind, std::string_view source,
                                                  std::string_view reason) {
  HarnessAccountProfile p;
  p.version = 1;
  p.state = "unqualified";
  p.provider = std::string(harness_kind_info(kind).provider);
  p.source = std::string(source);
  p.reason = std::string(reason);
  return p;
}

// Stricter than the hashing step, which only trims and limits the length. An address with an inner
// space therefore gives no e-mail here, yet can still yield a qualified profile.
std::optional<std::string> codex_account_email_from_payload(const std::optional<json::Value>& payload) {
  if (!payload) return std::nullopt;
  const json::Value* account = member(&*payload, "account");
  if (!is_chatgpt_account(account)) return std::nullopt;
  auto email = string_member(account, "email");
  if (!email) return std::nullopt;
  std::string_view t = text::trim(*email);
  if (t.empty() || t.size() > 320 || t.find('@') == std::string_view::npos) return std::nullopt;
  if (any_char(t, [](uint32_t cp) { return text::is_unicode_whitespace(cp) || is_control(cp); })) return std::nullopt;
  return std::string(t);
}

CodexAccount codex_account_profile(std::string_view program, const std::filesystem::path& codex_home,
                                   const CodexRpc& rpc) {
  const auto kind = LocalHarnessKind::Codex;
  CodexRpcAnswer answer = rpc(program, codex_home, safe_parent_environment(), "account/read");
  if (answer.status != "ok")
    return {unqualified_account_profile(kind, kCodexSource, "provider_identity_unavailable"), std::nullopt};
  // Starts out as the refusal that the next two checks return unchanged. The e-mail is filled in
  // already, so a ChatGPT account without a usable plan still reports it.
  CodexAccount out{unqualified_account_profile(kind, kCodexSource, "subscription_account_unavailable"),
                   codex_account_email_from_payload(answer.payload)};
  const json::Value* account = answer.payload ? member(&*answer.payload, "account") : nullptr;
  if (!is_chatgpt_account(account)) return out;
  auto plan = string_member(account, "planType");
  if (!plan || !safe_subscription_label(plan)) return out;
  auto email = string_member(account, "email");
  std::optional<HarnessAccountProfile> qualified;
  // Stays empty when the e-mail is missing, blank or longer than 320 bytes, which becomes
  // "stable_subject_unavailable" below.
  if (email) qualified = qualified_account_profile(kind, kCodexSource, *email, plan);
  out.profile = qualified ? *qualified : unqualified_account_profile(kind, kCodexSource, "stable_subject_unavailable");
  return out;
}

CodexRpc codex_app_server_rpc() {
  // Captures nothing, so the returned function can be stored and called at any time.
  return [](std::string_view program, const std::filesystem::path& home, const EnvList& env, std::string_view method) {
    vendor_quota::QuotaProbeResult r = vendor_quota::probe_codex_rpc(program, home, env, method);
    return CodexRpcAnswer{std::move(r.status), std::move(r.payload)};
  };
}

CodexAccount codex_account_profile(std::string_view program, const std::filesystem::path& codex_home) {
  return codex_account_profile(program, codex_home, codex_app_server_rpc());
}

HarnessAccountProfile claude_account_profile(const json::Value& status) {
  const auto kind = LocalHarnessKind::Claude;
  const json::Value* logged_in = member(&status, "loggedIn");
  // A missing or non-boolean value counts as signed out; the string "true" does not pass.
  if (!logged_in || !logged_in->is_bool() || !logged_in->as_bool())
    return unqualified_account_profile(kind, kClaudeSource, "provider_identity_unavailable");
  auto method = string_member(&status, "authMethod");
  auto api = string_member(&status, "apiProvider");
  auto subscription = string_member(&status, "subscriptionType");
  // All three values must fit: "claude.ai", "firstParty" and a type such as "max" pass, while
  // another provider is refused even when signed in.
  bool subscribed = method && (*method == "oauth_token" || *method == "claude.ai") && api && *api == "firstParty" &&
                    subscription && safe_subscription_label(subscription);
  if (!subscribed) return unqualified_account_profile(kind, kClaudeSource, "subscription_account_unavailable");
  auto email = string_member(&status, "email");
  std::optional<HarnessAccountProfile> qualified;
  if (email) qualified = qualified_account_profile(kind, kClaudeSource, *email, subscription);
  return qualified ? *qualified : unqualified_account_profile(kind, kClaudeSource, "stable_subject_unavailable");
}

}  // namespace local_harness
