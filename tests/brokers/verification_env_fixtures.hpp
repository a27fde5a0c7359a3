/*
 * Builds a valid but unsigned sample profile and signs profiles with keys derived from fixed
 * seeds, so the results are the same on each run. A test takes sample_profile, changes it, and
 * calls sign_with last.
 */
#pragma once
// Verification profiles for tests, signed with fixed keys.
#include <algorithm>
#include <string>

#include "brokers/verification_env_broker/profile.hpp"
#include "core/crypto.hpp"
#include "core/text.hpp"

namespace verification_env_test {

inline crypto::Ed25519Seed seed_of(uint8_t fill) {
  crypto::Ed25519Seed seed{};
  seed.fill(fill);
  return seed;
}
inline crypto::Ed25519Seed test_seed() { return seed_of(7); }
inline crypto::Ed25519Seed other_seed() { return seed_of(9); }

inline crypto::Ed25519PublicKey public_key(const crypto::Ed25519Seed& seed) {
  return *crypto::ed25519_public_key(seed);
}

// Signs the canonical payload, which leaves the signature field out, so a profile can be signed
// again after a change. Any later change to a signed field makes the stored signature invalid.
inline void sign_with(verification_env_broker::VerificationEnvProfileInput& profile,
                      const crypto::Ed25519Seed& seed) {
  auto payload = verification_env_broker::canonical_profile_payload(profile);
  auto sig = crypto::ed25519_sign(seed, *payload);
  profile.signature = text::base64_encode(std::string_view(reinterpret_cast<const char*>(sig->data()), sig->size()));
}

inline verification_env_broker::VerificationEnvProfileInput sample_profile() {
  verification_env_broker::VerificationEnvProfileInput p;
  p.version = "1";
  p.repo_full_name = "Acme/Web";
  p.approved_at = "2024-06-01T00:00:00Z";
  p.approved_by = "reviewer";
  p.egress.mode = "deny_by_default";
  p.egress.allow_hosts = {"api.example.com", ".example.org"};
  p.secrets.bindings = {{"gh", "github-token", {"repo"}}};
  return p;
}

}  // namespace verification_env_test
