/*
 * Turns a verification profile between JSON and records, builds the bytes its signature covers,
 * and admits it for use. Admission checks the plain fields first, then the signature over the
 * canonical payload, and only then normalises the host entries and secret bindings into an
 * AdmittedProfile. The production-host test serves twice: on each listed entry during admission,
 * and again on each host passed to AdmittedProfile::allows. Both go through the same host
 * normalisation, so case and trailing dots cannot make them disagree. Nothing here keeps mutable
 * state between calls.
 */
#include "brokers/verification_env_broker/profile.hpp"

#include <algorithm>
#include <array>

#include "brokers/service_domains.hpp"
#include "core/text.hpp"
#include "identity/device_identity.hpp"

namespace verification_env_broker {

namespace {

constexpr std::string_view kDenyByDefault = "deny_by_default";
// The limits count bytes, not characters. Version, binding id and account are measured after
// trimming, a scope exactly as given.
constexpr size_t kMaxVersionBytes = 64;
constexpr size_t kMaxHosts = 64;
constexpr size_t kMaxBindings = 32;
constexpr size_t kMaxBindingIdBytes = 80;
constexpr size_t kMaxAccountBytes = 240;
constexpr size_t kMaxScopes = 32;
constexpr size_t kMaxScopeBytes = 120;

std::string with_subject(std::string_view message, std::string_view subject) {
  return std::string(message).append(subject);
}

// Returns a view into the argument, so the caller's text must outlive the result. Text made only
// of dots comes back empty.
std::string_view strip_trailing_dots(std::string_view s) {
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

bool is_ascii_lower_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

json::Value strings(const std::vector<std::string>& list) {
  json::Value out = json::Value::array();
  for (const auto& s : list) out.push(json::Value(s));
  return out;
}

// One allowHosts entry as given: its pattern, or the message naming it.
Result<HostPattern> admit_host(const std::string& entry) {
  std::string_view t = text::trim(entry);
  // The length is taken after trimming but before dots are stripped, so leading and trailing dots
  // count towards the 253 bytes.
  if (t.empty() || t.size() > kMaxHostBytes) return fail(with_subject("verification-env host is invalid: ", entry));

  std::string lower = text::ascii_lower(t);
  // Runs before the character check below so that "config/.env" gets the message about env files
  // rather than the one about bare hostnames. It is also what refuses ".env.local", which would
  // otherwise pass as a suffix pattern.
  if (lower == ".env" || lower.starts_with(".env.") || lower.find("/.env") != std::string::npos ||
      lower.find("\\.env") != std::string::npos)
    return fail(with_subject("verification-env allowHosts must contain hostnames, not env files: ", entry));

  // The colon rules out ports and IPv6 literals, and the star rules out wildcards: subdomains are
  // listed with a leading dot instead.
  if (t.find_first_of("/\\:# \t\r\n*,?@") != std::string_view::npos)
    return fail(with_subject("verification-env host must be a bare hostname: ", entry));

  std::string n = text::ascii_lower(strip_trailing_dots(t));
  // A leading dot asks for a suffix pattern. Extra leading dots are dropped here and one is put
  // back at the end, so "..Example.com." becomes ".example.com".
  bool suffix = n.starts_with('.');
  std::string_view bare = n;
  while (bare.starts_with('.')) bare.remove_prefix(1);
  bool well_formed = !bare.empty() && !bare.starts_with('-') && !bare.ends_with('-') &&
                     bare.find("..") == std::string_view::npos &&
                     std::all_of(bare.begin(), bare.end(), [](char c) { return is_ascii_lower_alnum(c) || c == '.' || c == '-'; });
  if (!well_formed) return fail(with_subject("verification-env host is invalid: ", entry));

  // The bare domain is tested, so a suffix entry such as ".prod.example.com" is refused just like
  // the exact host.
  if (is_prod_host(bare))
    return fail(with_subject("verification-env profile may not allow the production host ", entry));

  if (suffix) return HostPattern{HostPattern::Kind::Suffix, "." + std::string(bare)};
  return HostPattern{HostPattern::Kind::Exact, std::string(bare)};
}

// Matches a whole label, or the word at either end of the label when "-" or "_" sets it off:
// "prod-eu" and "eu-prod" match, "product" does not.
bool is_production_label(std::string_view label) {
  for (std::string_view word : {std::string_view("production"), std::string_view("prod")}) {
    if (label == word) return true;
    // The label must be longer than the word, which keeps both index computations below in range.
    // For "eu-prod" the second reads index 7 - 4 - 1 = 2, the hyphen.
    if (label.size() > word.size()) {
      char after = label[word.size()];
      if (label.starts_with(word) && (after == '-' || after == '_')) return true;
      char before = label[label.size() - word.size() - 1];
      if (label.ends_with(word) && (before == '-' || before == '_')) return true;
    }
  }
  return false;
}

// Compared with whole labels only, so "staging" counts but "staging-eu" does not.
constexpr std::array<std::string_view, 13> kStagingLabels = {
    "qa",      "ci",      "dev",     "test",      "stage", "local",       "staging",
    "preview", "testing", "sandbox", "fixture", "localhost", "development",
};

}  // namespace

// --- Reading and writing -----------------------------------------------------

Result<VerificationEnvSecretBindingInput> read(const json::Value& v, json::Tag<VerificationEnvSecretBindingInput>) {
  using B = VerificationEnvSecretBindingInput;
  static const std::array<json::Field<B>, 3> fields = {
      json::field("id", &B::id, json::required),
      json::field("keychainAccount", &B::keychain_account, json::required),
      json::field("scopes", &B::scopes, json::defaulted),
  };
  return json::read_record<B>(v, "VerificationEnvSecretBindingInput", fields);
}

Result<VerificationEnvSecretsInput> read(const json::Value& v, json::Tag<VerificationEnvSecretsInput>) {
  using S = VerificationEnvSecretsInput;
  static const std::array<json::Field<S>, 1> fields = {
      json::field("bindings", &S::bindings, json::defaulted),
  };
  return json::read_record<S>(v, "VerificationEnvSecretsInput", fields);
}

Result<VerificationEnvEgressInput> read(const json::Value& v, json::Tag<VerificationEnvEgressInput>) {
  using E = VerificationEnvEgressInput;
  static const std::array<json::Field<E>, 2> fields = {
      json::field("mode", &E::mode, json::required),
      json::field("allowHosts", &E::allow_hosts, json::defaulted),
  };
  return json::read_record<E>(v, "VerificationEnvEgressInput", fields);
}

Result<VerificationEnvProfileInput> read(const json::Value& v, json::Tag<VerificationEnvProfileInput>) {
  using P = VerificationEnvProfileInput;
  // A profile without approval data or a signature can still be read, so a draft can be loaded; it
  // is admission that refuses an empty signature.
  static const std::array<json::Field<P>, 7> fields = {
      json::field("version", &P::version, json::required),
      json::field("repoFullName", &P::repo_full_name, json::required),
      json::field("approvedAt", &P::approved_at, json::defaulted),
      json::field("approvedBy", &P::approved_by, json::defaulted),
      json::field("signature", &P::signature, json::defaulted),
      json::field("egress", &P::egress, json::required),
      json::field("secrets", &P::secrets, json::defaulted),
  };
  return json::read_record<P>(v, "VerificationEnvProfileInput", fields);
}

json::Value to_json(const VerificationEnvSecretBindingInput& binding) {
  return json::obj(
      {{"id", binding.id}, {"keychainAccount", binding.keychain_account}, {"scopes", strings(binding.scopes)}});
}

json::Value to_json(const VerificationEnvSecretsInput& secrets) {
  json::Value bindings = json::Value::array();
  for (const auto& b : secrets.bindings) bindings.push(to_json(b));
  return json::obj({{"bindings", std::move(bindings)}});
}

json::Value to_json(const VerificationEnvEgressInput& egress) {
  return json::obj({{"mode", egress.mode}, {"allowHosts", strings(egress.allow_hosts)}});
}

json::Value to_json(const VerificationEnvProfileInput& profile) {
  return json::obj({{"version", profile.version},
                    {"repoFullName", profile.repo_full_name},
                    {"approvedAt", profile.approved_at},
                    {"approvedBy", profile.approved_by},
                    {"signature", profile.signature},
                    {"egress", to_json(profile.egress)},
                    {"secrets", to_json(profile.secrets)}});
}

std::string pretty_profile(const VerificationEnvProfileInput& profile) { return to_json(profile).dump(2); }

// Key order and compact form are part of what is signed: changing either makes existing signatures
// fail. The signature cannot cover itself and is left out. A field added to the profile must be
// added here as well as in to_json, or it can be altered without breaking the signature.
Result<std::string> canonical_profile_payload(const VerificationEnvProfileInput& profile) {
  json::Value canonical = json::obj({{"version", profile.version},
                                     {"repoFullName", profile.repo_full_name},
                                     {"approvedAt", profile.approved_at},
                                     {"approvedBy", profile.approved_by},
                                     {"secrets", to_json(profile.secrets)},
                                     {"egress", to_json(profile.egress)}});
  std::string payload(device_identity::kVerificationProfileSigningTag);
  payload += canonical.dump();
  return payload;
}

// --- Admission ---------------------------------------------------------------

std::string normalize_host(std::string_view host) { return text::ascii_lower(strip_trailing_dots(text::trim(host))); }

bool AdmittedProfile::allows(std::string_view host) const {
  std::string h = normalize_host(host);
  // Needed even though admission screened the patterns: ".example.com" can be admitted, yet
  // "prod.example.com" falls under it and must still be refused.
  if (h.empty() || is_prod_host(h)) return false;
  for (const auto& pattern : hosts) {
    // A suffix pattern keeps its leading dot, so ".example.com" matches "api.example.com" but
    // neither "example.com" nor "badexample.com".
    if (pattern.kind == HostPattern::Kind::Exact ? h == pattern.text
                                                 : h.size() > pattern.text.size() && h.ends_with(pattern.text))
      return true;
  }
  return false;
}

// The order of the tests decides mixed cases. Local names come first, so "prod.local" is not
// production; a production label then outweighs a staging one, so "prod.staging.example.com" is;
// and a staging label exempts a host under a listed production domain.
bool is_prod_host(std::string_view host) {
  std::string h = normalize_host(host);
  if (h.empty()) return false;
  if (h == "localhost" || h == "127.0.0.1" || h == "::1" || h == "[::1]" || h == "0.0.0.0") return false;
  if (h.ends_with(".local")) return false;

  std::vector<std::string_view> labels;
  // Empty labels, as a leading or doubled dot produces, are skipped. The labels are views, so h
  // must stay unchanged while they are in use.
  for (auto label : text::split(h, '.'))
    if (!label.empty()) labels.push_back(label);
  if (std::any_of(labels.begin(), labels.end(), is_production_label)) return true;
  for (auto label : labels)
    if (std::find(kStagingLabels.begin(), kStagingLabels.end(), label) != kStagingLabels.end()) return false;
  for (std::string_view domain : service_domains::kProduction) {
    if (h == domain) return true;
    // The character before the domain must be a dot, so with "example.com" listed,
    // "notexample.com" does not match: index 14 - 11 - 1 = 2 holds "t".
    if (h.size() > domain.size() && h.ends_with(domain) && h[h.size() - domain.size() - 1] == '.') return true;
  }
  return false;
}

Result<std::pair<std::string, SecretBinding>> validate_binding(const VerificationEnvSecretBindingInput& binding) {
  std::string id(text::trim(binding.id));
  // Upper-case letters are refused rather than folded, so an id has a single spelling once
  // trimmed.
  bool id_ok = !id.empty() && id.size() <= kMaxBindingIdBytes &&
               std::all_of(id.begin(), id.end(), [](char c) { return is_ascii_lower_alnum(c) || c == '_' || c == '-'; });
  if (!id_ok) return fail(with_subject("verification-env binding id is invalid: ", binding.id));

  std::string_view account = text::trim(binding.keychain_account);
  bool account_ok = !account.empty() && account.size() <= kMaxAccountBytes &&
                    account.find_first_of(std::string_view(" \0\n\r", 4)) == std::string_view::npos;
  if (!account_ok) return fail("verification-env binding " + id + " has an invalid Keychain account reference");

  // An empty scope list passes, but a blank scope within the list does not.
  bool scopes_ok = binding.scopes.size() <= kMaxScopes &&
                   std::all_of(binding.scopes.begin(), binding.scopes.end(), [](const std::string& scope) {
                     return !text::is_blank(scope) && scope.size() <= kMaxScopeBytes;
                   });
  if (!scopes_ok) return fail("verification-env binding " + id + " has invalid scopes");

  return std::pair{std::move(id), SecretBinding{std::string(account)}};
}

Result<AdmittedProfile> admit_profile(const VerificationEnvProfileInput& profile,
                                      const crypto::Ed25519PublicKey& verifying_key) {
  if (text::trim(profile.egress.mode) != kDenyByDefault)
    return fail("verification-env profile egress mode must be deny_by_default");
  std::string_view version = text::trim(profile.version);
  if (version.empty() || version.size() > kMaxVersionBytes) return fail("verification-env profile version is required");
  if (text::is_blank(profile.repo_full_name)) return fail("verification-env profile must name a repository");
  std::string_view signature_text = text::trim(profile.signature);
  if (signature_text.empty()) return fail("verification-env profile must be signed before use");

  // The payload is built from the values as given, not the trimmed ones, so whitespace around a
  // signed field is part of what the signature covers.
  auto payload = canonical_profile_payload(profile);
  if (!payload) return fail(std::move(payload).error());
  auto decoded = text::base64_decode(signature_text);
  // The size must be checked before the copy below, which writes every decoded byte into a
  // fixed-size array.
  if (!decoded || decoded->size() != crypto::Ed25519Signature{}.size())
    return fail("verification-env profile signature is invalid");
  crypto::Ed25519Signature signature{};
  std::copy(decoded->begin(), decoded->end(), reinterpret_cast<char*>(signature.data()));
  if (!crypto::ed25519_verify(verifying_key, *payload, signature))
    return fail("verification-env profile signature is invalid");

  // The limit applies to the list as written, before duplicates are merged. From here on, error
  // messages concern content whose signature has verified.
  if (profile.egress.allow_hosts.size() > kMaxHosts) return fail("verification-env profile allows too many hosts");
  if (profile.secrets.bindings.size() > kMaxBindings)
    return fail("verification-env profile declares too many secret bindings");

  AdmittedProfile admitted;
  admitted.version = std::string(version);
  for (const auto& entry : profile.egress.allow_hosts) {
    auto pattern = admit_host(entry);
    if (!pattern) return fail(std::move(pattern).error());
    // Compares normalised patterns, so "API.example.com." and "api.example.com" yield one entry,
    // at the position of the first. The linear search stays short because the list is capped at
    // 64.
    if (std::find(admitted.hosts.begin(), admitted.hosts.end(), *pattern) == admitted.hosts.end())
      admitted.hosts.push_back(std::move(*pattern));
  }
  for (const auto& binding : profile.secrets.bindings) {
    auto checked = validate_binding(binding);
    if (!checked) return fail(std::move(checked).error());
    auto [id, secret] = std::move(*checked);
    // Ids are compared after trimming, so "a" and " a " collide. Unlike a repeated host this is an
    // error, since the two entries may name different accounts.
    if (admitted.bindings.contains(id)) return fail("duplicate verification-env binding: " + id);
    admitted.bindings.emplace(std::move(id), std::move(secret));
  }
  return admitted;
}

}  // namespace verification_env_broker
