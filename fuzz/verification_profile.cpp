// Signed verification profiles: the record read from JSON, admission, and the
// stored file's text read back. Each input is admitted twice: as it stands,
// and signed with the harness's own key, so that the checks behind the
// signature are reached too.
#include <algorithm>
#include <string>

#include "brokers/verification_env_broker/profile.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "fuzz_support.hpp"

namespace {

using namespace verification_env_broker;

const crypto::Ed25519Seed kSeed = {7,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
                                   16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31};

void check_admitted(const AdmittedProfile& admitted) {
  FUZZ_CHECK(!admitted.version.empty() && admitted.version.size() <= 64);
  for (size_t i = 0; i < admitted.hosts.size(); ++i)
    FUZZ_CHECK(std::find(admitted.hosts.begin() + i + 1, admitted.hosts.end(), admitted.hosts[i]) ==
               admitted.hosts.end());
  for (std::string_view host : {"api.example.com", "a.b.example.org", "localhost", "127.0.0.1", "[::1]"})
    (void)admitted.allows(host);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const crypto::Ed25519PublicKey key = *crypto::ed25519_public_key(kSeed);
  auto doc = json::parse(fuzz::text(data, size));
  if (!doc) return 0;
  auto profile = json::read_as<VerificationEnvProfileInput>(*doc);
  if (!profile) return 0;

  if (auto admitted = admit_profile(*profile, key)) check_admitted(*admitted);

  auto payload = canonical_profile_payload(*profile);
  if (!payload) return 0;
  // The stored file reads back as the profile whose bytes were signed.
  auto stored = json::parse(pretty_profile(*profile));
  FUZZ_CHECK(stored);
  auto reread = json::read_as<VerificationEnvProfileInput>(*stored);
  FUZZ_CHECK(reread);
  auto reread_payload = canonical_profile_payload(*reread);
  FUZZ_CHECK(reread_payload && *reread_payload == *payload);

  auto signature = crypto::ed25519_sign(kSeed, *payload);
  FUZZ_CHECK(signature);
  profile->signature =
      text::base64_encode(std::string_view(reinterpret_cast<const char*>(signature->data()), signature->size()));
  auto admitted = admit_profile(*profile, key);
  if (admitted)
    check_admitted(*admitted);
  else
    FUZZ_CHECK(admitted.error() != "verification-env profile signature is invalid");
  return 0;
}
