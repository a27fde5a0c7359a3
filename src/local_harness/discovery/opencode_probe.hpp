#pragma once
// The login check of OpenCode. OpenCode keeps a credential store of its own
// for one or more upstream providers; the probe proves that no device
// management overrides the sealed launch, that the store holds credentials,
// that each maps to exactly one provider of its model catalog, and
// fingerprints the store (by hashing it, never reading it) into the subject
// of the account profile. Closed unless
// TESSIVAR_OPENCODE_CREDENTIAL_PROBE_APPROVED allows it.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "local_harness/records.hpp"

namespace local_harness {

struct OpenCodeProbe {
  std::string auth;  // "ok", "needs_login", "unknown" or "error"
  HarnessAccountProfile profile;
  std::vector<HarnessProbeModel> models;
  std::optional<std::string> detail;
};

// One entry line of `opencode providers list`.
struct OpenCodeCredentialEntry {
  std::string provider;
  std::string kind;
  bool stored = false;  // under "Credentials", not "Environment"
  friend bool operator==(const OpenCodeCredentialEntry&, const OpenCodeCredentialEntry&) = default;
};

OpenCodeProbe opencode_probe(const std::filesystem::path& program);

// "1", or "true" in any letter case.
bool opencode_credential_probe_approved();

// The entries of the provider list's output; a bullet line with a single
// word fails with "unparseable provider entry line: {debug-quoted text}".
Result<std::vector<OpenCodeCredentialEntry>> parse_opencode_provider_list(std::string_view output);

// Model ids of `opencode models`: lines of 1 to 256 bytes of ASCII letters,
// digits, '-', '.', '_' and '/', holding a '/' that neither starts nor ends
// them.
std::vector<std::string> parse_opencode_models(std::string_view output);

// Lower-cased, only ASCII letters and digits kept.
std::string opencode_provider_key(std::string_view provider);

// "{provider}:{kind}" of each pair joined by NUL, then NUL, "sha256:" and
// the store's digest; none when the store is not a regular file of at most
// 1 MiB or no digest command yields a digest.
std::optional<std::string> opencode_credential_store_subject(
    const std::vector<std::pair<std::string, std::string>>& pairs, const std::filesystem::path& store);

// A digest program and the arguments before the file's path.
struct DigestCommand {
  std::string program;
  std::vector<std::string> args;
};
// "/usr/bin/shasum -a 256", "/usr/bin/sha256sum", "/sbin/sha256sum", tried
// in that order. Tests replace the table; nullopt restores it.
std::vector<DigestCommand> opencode_digest_commands();
void set_opencode_digest_commands_for_tests(std::optional<std::vector<DigestCommand>> commands);

}  // namespace local_harness
