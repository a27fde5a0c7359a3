#pragma once
// Verification profiles: the signed, per-repository statement of the hosts a
// verification environment may reach and the keychain credentials that may be
// injected into its requests. The records, their three JSON renderings, the
// exact bytes that are signed, and admission, which checks the signature and
// normalises every entry into the AdmittedProfile that the broker enforces.
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/crypto.hpp"
#include "core/json_read.hpp"
#include "core/result.hpp"

namespace verification_env_broker {

// The longest host name, in bytes: a profile admits none longer, so the
// proxy refuses a longer one before anything records it.
inline constexpr size_t kMaxHostBytes = 253;

struct VerificationEnvSecretBindingInput {
  std::string id;
  std::string keychain_account;
  std::vector<std::string> scopes;
};

struct VerificationEnvSecretsInput {
  std::vector<VerificationEnvSecretBindingInput> bindings;
};

struct VerificationEnvEgressInput {
  std::string mode;
  std::vector<std::string> allow_hosts;
};

struct VerificationEnvProfileInput {
  std::string version;
  std::string repo_full_name;
  std::string approved_at;
  std::string approved_by;
  std::string signature;
  VerificationEnvEgressInput egress;
  VerificationEnvSecretsInput secrets;
};

// Keys matched exactly, unknown keys skipped, no key nullable; the positional
// form is accepted too.
Result<VerificationEnvSecretBindingInput> read(const json::Value& v, json::Tag<VerificationEnvSecretBindingInput>);
Result<VerificationEnvSecretsInput> read(const json::Value& v, json::Tag<VerificationEnvSecretsInput>);
Result<VerificationEnvEgressInput> read(const json::Value& v, json::Tag<VerificationEnvEgressInput>);
Result<VerificationEnvProfileInput> read(const json::Value& v, json::Tag<VerificationEnvProfileInput>);

// Every key, in declaration order. dump() is the compact rendering, dump(2)
// the pretty one (the stored file).
json::Value to_json(const VerificationEnvSecretBindingInput& binding);
json::Value to_json(const VerificationEnvSecretsInput& secrets);
json::Value to_json(const VerificationEnvEgressInput& egress);
json::Value to_json(const VerificationEnvProfileInput& profile);

// The stored file's text: two-space indentation, no final line feed.
std::string pretty_profile(const VerificationEnvProfileInput& profile);

// The signing tag followed by the compact JSON of the profile without its
// signature, `secrets` before `egress`. Values are taken exactly as given.
Result<std::string> canonical_profile_payload(const VerificationEnvProfileInput& profile);

struct HostPattern {
  enum class Kind { Exact, Suffix };
  Kind kind = Kind::Exact;
  // Exact: the bare host. Suffix: "." and the bare domain; it stands for the
  // strict subdomains of that domain.
  std::string text;

  // The pattern as a profile lists it: the bare host, or the domain with its
  // leading dot.
  const std::string& as_listed() const { return text; }
  friend bool operator==(const HostPattern&, const HostPattern&) = default;
};

struct SecretBinding {
  std::string keychain_account;  // trimmed
};

struct AdmittedProfile {
  std::string version;                                       // trimmed, 1 to 64 bytes
  std::vector<HostPattern> hosts;                            // first appearance order, no duplicates
  std::unordered_map<std::string, SecretBinding> bindings;  // by trimmed id

  // Whether a request may reach the host: normalised, never a production host,
  // then matched against the patterns in order.
  bool allows(std::string_view host) const;
};

// Admission: the first failed check ends it with its message. Pure.
Result<AdmittedProfile> admit_profile(const VerificationEnvProfileInput& profile,
                                      const crypto::Ed25519PublicKey& verifying_key);

// Whether the host counts as one of the service's production hosts. Pure.
bool is_prod_host(std::string_view host);

// Trimmed, trailing dots removed, ASCII letters lower-cased; nothing else
// changes.
std::string normalize_host(std::string_view host);

// The trimmed id and its binding, or the binding's error.
Result<std::pair<std::string, SecretBinding>> validate_binding(const VerificationEnvSecretBindingInput& binding);

}  // namespace verification_env_broker
