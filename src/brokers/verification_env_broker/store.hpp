#pragma once
// The store of signed verification profiles, one file per repository in the
// "verification-env" folder of the application data folder, and the two
// commands of the web interface that use it.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "brokers/verification_env_broker/profile.hpp"
#include "core/result.hpp"

namespace framework {
class AppHandle;
}
namespace device_identity {
class DeviceIdentityStore;
}

namespace verification_env_broker {

// The load command's argument.
struct LoadVerificationEnvProfileInput {
  std::string repo_full_name;
};
Result<LoadVerificationEnvProfileInput> read(const json::Value& v, json::Tag<LoadVerificationEnvProfileInput>);

// The profile file of a repository: the lower-case hex SHA-256 of its trimmed,
// ASCII-lower-cased name, with ".json". Creates the store folder on every call.
Result<std::filesystem::path> profile_store_path(const framework::AppHandle& app, std::string_view repo_full_name);

// The stored profile exactly as stored (neither verified nor admitted); none
// when the repository has no file.
Result<std::optional<VerificationEnvProfileInput>> load_stored_profile(const framework::AppHandle& app,
                                                                        std::string_view repo_full_name);

// Signs the profile with this device's key, proves that it would be admitted,
// and replaces the repository's file atomically. Answers the profile as
// stored, with its new signature.
Result<VerificationEnvProfileInput> save_verification_env_profile(const framework::AppHandle& app,
                                                                  const device_identity::DeviceIdentityStore& identity,
                                                                  const VerificationEnvProfileInput& profile);

// The load command's body.
Result<std::optional<VerificationEnvProfileInput>> load_verification_env_profile(
    const framework::AppHandle& app, const LoadVerificationEnvProfileInput& input);

}  // namespace verification_env_broker
