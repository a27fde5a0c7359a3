/*
 * Keeps signed verification profiles on disk as one JSON file per repository. Saving builds the
 * canonical payload, has the device identity sign it, admits the signed copy against the same
 * device's key and only then writes it. Loading finds the file by the same path rule, parses it
 * and hands it back without looking at the signature. Nothing is held in memory between calls, so
 * each load reads the file again.
 */
#include "brokers/verification_env_broker/store.hpp"

#include <sys/stat.h>

#include <array>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "framework/app.hpp"
#include "identity/device_identity.hpp"

namespace verification_env_broker {

namespace fs = std::filesystem;

namespace {
constexpr const char* kStoreFolder = "verification-env";
constexpr const char* kNoRepository = "verification-env profile must name a repository";
}  // namespace

// A blank name passes here; profile_store_path refuses it later.
Result<LoadVerificationEnvProfileInput> read(const json::Value& v, json::Tag<LoadVerificationEnvProfileInput>) {
  using L = LoadVerificationEnvProfileInput;
  static const std::array<json::Field<L>, 1> fields = {
      json::field("repoFullName", &L::repo_full_name, json::required),
  };
  return json::read_record<L>(v, "LoadVerificationEnvProfileInput", fields);
}

// Trimming and lower-casing come before hashing, so " Acme/App " and "acme/app" share one file.
// Hashing also turns the slash of a repository name into part of a plain hex string, so the result
// is a single file name directly inside the folder.
Result<fs::path> profile_store_path(const framework::AppHandle& app, std::string_view repo_full_name) {
  std::string_view name = text::trim(repo_full_name);
  if (name.empty()) return fail(kNoRepository);
  auto data_dir = app.app_data_dir();
  if (!data_dir) return fail("resolve app-data directory: " + data_dir.error());
  fs::path folder = *data_dir / kStoreFolder;
  if (auto made = files::create_private_dir(folder); !made)
    return fail("create verification-env profile store: " + made.error());
  return folder / (crypto::sha256_hex(text::ascii_lower(name)) + ".json");
}

Result<std::optional<VerificationEnvProfileInput>> load_stored_profile(const framework::AppHandle& app,
                                                                        std::string_view repo_full_name) {
  auto path = profile_store_path(app, repo_full_name);
  if (!path) return fail(std::move(path).error());
  struct stat st{};
  // lstat looks at the entry itself, so a symbolic link counts as present even when its target is
  // gone, and goes on to read_regular instead of answering none.
  if (::lstat(path->c_str(), &st) != 0) return std::optional<VerificationEnvProfileInput>();
  auto bytes = files::read_regular(*path);
  if (!bytes) return fail("read verification-env profile: " + bytes.error());
  auto doc = json::parse(*bytes);
  if (!doc) return fail("parse verification-env profile: " + doc.error());
  auto profile = json::read_as<VerificationEnvProfileInput>(*doc);
  if (!profile) return fail("parse verification-env profile: " + profile.error());
  return std::optional(std::move(*profile));
}

Result<VerificationEnvProfileInput> save_verification_env_profile(const framework::AppHandle& app,
                                                                  const device_identity::DeviceIdentityStore& identity,
                                                                  const VerificationEnvProfileInput& profile) {
  // Checked first, so that a blank name never reaches the signing key.
  if (text::is_blank(profile.repo_full_name)) return fail(kNoRepository);
  auto payload = canonical_profile_payload(profile);
  if (!payload) return fail(std::move(payload).error());
  // Only this path yields profile signatures: ordinary device signing refuses
  // payloads that begin with the profile signing tag.
  auto signature = identity.sign_verification_profile_payload(*payload);
  if (!signature) return fail(std::move(signature).error());
  // Any signature that came with the input is replaced here. The repository name stays as given;
  // only the file name uses the normalised form.
  VerificationEnvProfileInput signed_profile = profile;
  signed_profile.signature = std::move(*signature);

  auto key = identity.verifying_key();
  if (!key) return fail(std::move(key).error());
  // Admission runs before the path is even worked out, so a profile that would be refused never
  // replaces the one already stored.
  auto admitted = admit_profile(signed_profile, *key);
  if (!admitted) return fail(std::move(admitted).error());

  auto path = profile_store_path(app, signed_profile.repo_full_name);
  if (!path) return fail(std::move(path).error());
  // Replaced whole through a temporary sibling: a crash or a full disk leaves
  // the earlier profile as it was.
  if (auto written = files::write_atomic(*path, pretty_profile(signed_profile)); !written)
    return fail("store verification-env profile: " + written.error());
  return signed_profile;
}

Result<std::optional<VerificationEnvProfileInput>> load_verification_env_profile(
    const framework::AppHandle& app, const LoadVerificationEnvProfileInput& input) {
  return load_stored_profile(app, input.repo_full_name);
}

}  // namespace verification_env_broker
