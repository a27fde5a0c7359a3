#pragma once
// The private Codex homes of the harness ("provider-homes" in the application
// data folder) and the registry of Codex account profiles. Codex keeps its
// sign-in in CODEX_HOME; the probes, quota reads, logins and Missions of
// Codex run it with CODEX_HOME set to the home of the chosen profile, never
// the user's own folder. "default" names the shared home; registered
// profiles ("codex-" and 24 hexadecimal digits) each have their own.
//
// No lock guards the registry: it is only ever replaced by a rename, so a
// reader sees the old file or the new one.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/json_read.hpp"
#include "core/result.hpp"
#include "local_harness/records.hpp"

namespace local_harness {

struct StoredCodexProfile {
  std::string id;
  std::string label;
  friend bool operator==(const StoredCodexProfile&, const StoredCodexProfile&) = default;
};

// "codex-profiles.json": {"profiles": [{"id", "label"}, ...]}; other keys are
// ignored and dropped when the file is next written.
struct StoredCodexProfiles {
  std::vector<StoredCodexProfile> profiles;
};
Result<StoredCodexProfile> read(const json::Value& v, json::Tag<StoredCodexProfile>);
Result<StoredCodexProfiles> read(const json::Value& v, json::Tag<StoredCodexProfiles>);
json::Value to_json(const StoredCodexProfiles& registry);

struct HarnessAccountRegistration {
  LocalHarnessKind kind = LocalHarnessKind::Codex;
  std::string profile_id;
  std::string label;
  std::string account_isolation = "codex_home";
};
json::Value to_json(const HarnessAccountRegistration& registration);

// "provider-homes/codex", created 0700 when missing; "provider-homes" is set
// to 0700 too. A link or a file there: "Codex provider home is not a private
// directory".
Result<std::filesystem::path> codex_provider_home();

// The home of a profile id (trimmed): "default" is the shared home; a
// registered id is "provider-homes/codex-profiles/{id}", created 0700 when
// missing. Errors: "provider account profile id is invalid", "Codex account
// profile is not registered on this Mac", the registry's errors, "create
// Codex profile root: {}", "create Codex profile home: {}", "inspect Codex
// profile home: {}", "Codex profile home is not a private directory".
Result<std::filesystem::path> codex_profile_home(std::string_view profile_id);

// The registry; an absent file is an empty one. Errors: "read Codex profile
// registry: {}", "parse Codex profile registry: {}".
Result<StoredCodexProfiles> load_codex_profiles();

// Registers a Codex profile under a label (trimmed, 1 to 80 bytes, no
// control character) and creates its home. Other kinds are refused with
// "additional account registration is unavailable: {reason}".
Result<HarnessAccountRegistration> register_local_harness_account(LocalHarnessKind kind, std::string_view label);

// 2n lower-case hexadecimal digits from n secure random bytes.
std::string random_hex(size_t n);

}  // namespace local_harness
