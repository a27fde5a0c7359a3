/*
 * Keeps the private folders that Codex runs in and the JSON registry of additional account
 * profiles. Registration loads the whole registry, appends an entry with a random id, replaces the
 * file through a synced temporary file and a rename, and then creates the home. That order
 * matters, because the home lookup accepts a non-default id only if the registry on disk lists it.
 * Shared and registered homes pass the same check, which refuses links and non-directories and
 * sets the mode to 0700.
 */
#include "local_harness/discovery/codex_homes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/os.hpp"
#include "core/text.hpp"
#include "local_harness/runtime/private_files.hpp"

namespace local_harness {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRegistryName = "codex-profiles.json";

struct HomeTexts {
  const char* create;
  const char* inspect;
  const char* not_private;
};
constexpr HomeTexts kProviderHome{
    "create Codex provider home: ", "inspect Codex provider home: ", "Codex provider home is not a private directory"};
constexpr HomeTexts kProfileHome{
    "create Codex profile home: ", "inspect Codex profile home: ", "Codex profile home is not a private directory"};

// Creates the home (its parent must exist) or checks the one there: a real
// directory, not a link, ends 0700. A home that another thread created in
// the meantime is checked like any existing one.
Result<fs::path> ensure_private_home(const fs::path& home, const HomeTexts& texts) {
  struct stat st{};
  // This follows links, so a dangling link looks absent. The mkdir then fails with EEXIST, and the
  // lstat below refuses the link.
  if (::stat(home.c_str(), &st) != 0) {
    if (::mkdir(home.c_str(), 0700) == 0) {
      // The umask can take bits away from the mode given to mkdir, so the mode is set again
      // explicitly.
      TRY_STATUS(set_private_mode(home, 0700));
      return home;
    }
    if (errno != EEXIST) return fail(texts.create + core::last_os_error());
  }
  // Looks at the entry itself, so a link to a directory fails the directory test. This has to come
  // before the mode change, which leaves a refused entry untouched.
  if (::lstat(home.c_str(), &st) != 0) return fail(texts.inspect + core::last_os_error());
  if (!S_ISDIR(st.st_mode)) return fail(texts.not_private);
  TRY_STATUS(set_private_mode(home, 0700));
  return home;
}

// The id becomes a folder name. Without '/' and '.' in the allowed set it stays a single path
// component below the profiles root. Generated ids fit: "codex-" plus 24 digits makes 30 bytes.
bool valid_profile_id(std::string_view id) {
  if (id.size() < 8 || id.size() > 80) return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

// Codex gets an empty text, as the caller asks only about other kinds. With no default case, a
// compiler that checks enum switches can point out a new kind that lacks a reason.
std::string_view registration_refusal(LocalHarnessKind kind) {
  switch (kind) {
    case LocalHarnessKind::Claude:
      return "Claude Code stores macOS subscription credentials in the shared Keychain; CLAUDE_CONFIG_DIR does not "
             "create an independently authenticated account on macOS";
    case LocalHarnessKind::OpenCode:
      return "OpenCode upstream credentials are provider configuration, not a Tessivar subscription profile";
    case LocalHarnessKind::Grok:
      return "Grok Build documents one active browser-login session per GROK_AUTH_PATH; Tessivar does not copy or "
             "move that session";
    case LocalHarnessKind::Cursor:
      return "Cursor Agent documents one provider-owned CLI session and no supported per-profile credential directory";
    case LocalHarnessKind::Devin:
      return "Devin CLI documents one provider-owned login per machine; Tessivar does not copy or move that session";
    case LocalHarnessKind::Codex: break;
  }
  return {};
}

// Refuses malformed UTF-8 as well as control characters, since the label is written into the JSON
// registry. Decoding whole characters lets accented letters pass even when one of their bytes lies
// in 0x80 to 0x9F.
bool label_is_printable(std::string_view label) {
  for (size_t i = 0; i < label.size();) {
    uint32_t cp = 0;
    size_t len = text::utf8_decode_at(label, i, cp);
    if (len == 0) return false;
    if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) return false;
    i += len;
  }
  return true;
}

// Writes the temporary registry: created 0600 without following a link,
// written whole and synced before anyone renames it.
Status write_registry_temp(const fs::path& tmp, std::string_view bytes) {
  auto failed = [&](std::string err) { return fail("write private file " + tmp.string() + ": " + err); };
  // A temporary file left by an interrupted run is truncated and reused. A link under that name
  // makes the open fail instead of redirecting the write.
  core::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return failed(core::last_os_error());
  // The mode passed to open counts only when the file is created; a leftover file would keep its
  // old one.
  if (::fchmod(fd.get(), 0600) != 0) return failed(core::last_os_error());
  if (!core::write_all(fd.get(), bytes.data(), bytes.size())) return failed(core::last_os_error());
  // The data must reach the disk before the rename. Otherwise a crash could leave the registry's
  // name on an empty or partial file.
  if (::fsync(fd.get()) != 0) return failed(core::last_os_error());
  return set_private_mode(tmp, 0600);
}

}  // namespace

std::string random_hex(size_t n) { return n == 0 ? std::string() : text::hex_lower(crypto::random_bytes(n)); }

Result<StoredCodexProfile> read(const json::Value& v, json::Tag<StoredCodexProfile>) {
  using P = StoredCodexProfile;
  static const std::array<json::Field<P>, 2> fields = {
      json::field("id", &P::id, json::required),
      json::field("label", &P::label, json::required),
  };
  return json::read_record<P>(v, "StoredCodexProfile", fields);
}

Result<StoredCodexProfiles> read(const json::Value& v, json::Tag<StoredCodexProfiles>) {
  using R = StoredCodexProfiles;
  static const std::array<json::Field<R>, 1> fields = {json::field("profiles", &R::profiles, json::defaulted)};
  return json::read_record<R>(v, "StoredCodexProfiles", fields);
}

json::Value to_json(const StoredCodexProfiles& registry) {
  json::Value profiles = json::Value::array();
  for (const auto& p : registry.profiles) profiles.push(json::obj({{"id", p.id}, {"label", p.label}}));
  return json::obj({{"profiles", std::move(profiles)}});
}

json::Value to_json(const HarnessAccountRegistration& r) {
  return json::obj({{"kind", to_json(r.kind)},
                    {"profile_id", r.profile_id},
                    {"label", r.label},
                    {"account_isolation", r.account_isolation}});
}

Result<fs::path> codex_provider_home() {
  auto root = app_data_subdir("provider-homes");
  if (!root) return root;
  // Closes the root to other users before the home is created inside it.
  TRY_STATUS(set_private_mode(*root, 0700));
  return ensure_private_home(*root / "codex", kProviderHome);
}

Result<StoredCodexProfiles> load_codex_profiles() {
  auto root = app_data_subdir("provider-homes");
  if (!root) return fail(root.error());
  const fs::path file = *root / kRegistryName;
  struct stat st{};
  if (::stat(file.c_str(), &st) != 0) return StoredCodexProfiles{};
  // The registry may be a link, which the stat above follows too. The next registration's rename
  // replaces the link itself with a regular file.
  auto bytes = files::read_regular(file, SIZE_MAX, files::Links::Follow);
  if (!bytes) return fail("read Codex profile registry: " + bytes.error());
  auto doc = json::parse(*bytes);
  if (!doc) return fail("parse Codex profile registry: " + doc.error());
  auto registry = json::read_as<StoredCodexProfiles>(*doc);
  if (!registry) return fail("parse Codex profile registry: " + json::with_position(registry.error(), *doc));
  return registry;
}

Result<fs::path> codex_profile_home(std::string_view profile_id) {
  std::string_view id = text::trim(profile_id);
  // Has to come before the pattern check, which "default" would fail with its 7 characters. The
  // shared home needs no registry entry.
  if (id == "default") return codex_provider_home();
  if (!valid_profile_id(id)) return fail("provider account profile id is invalid");
  auto registry = load_codex_profiles();
  if (!registry) return fail(registry.error());
  // A well-formed id is not enough: without this match, a made-up id would get a folder of its
  // own.
  bool registered = false;
  for (const auto& p : registry->profiles)
    if (p.id == id) registered = true;
  if (!registered) return fail("Codex account profile is not registered on this Mac");
  auto root = app_data_subdir("provider-homes");
  if (!root) return root;
  const fs::path profiles_root = *root / "codex-profiles";
  std::error_code ec;
  // ensure_private_home creates only the last folder of its path, so the profiles root must exist
  // first.
  fs::create_directories(profiles_root, ec);
  if (ec) return fail("create Codex profile root: " + core::os_error(ec.value()));
  TRY_STATUS(set_private_mode(profiles_root, 0700));
  return ensure_private_home(profiles_root / std::string(id), kProfileHome);
}

Result<HarnessAccountRegistration> register_local_harness_account(LocalHarnessKind kind, std::string_view label) {
  if (kind != LocalHarnessKind::Codex)
    return fail("additional account registration is unavailable: " + std::string(registration_refusal(kind)));
  std::string_view trimmed = text::trim(label);
  if (trimmed.empty() || trimmed.size() > 80 || !label_is_printable(trimmed))
    return fail("account profile label must contain 1 to 80 printable characters");
  // A registry that fails to parse ends the registration before anything is written, so its
  // content is not overwritten with a list holding only the new entry.
  auto registry = load_codex_profiles();
  if (!registry) return fail(registry.error());
  // Twelve random bytes make a clash so unlikely that existing ids are not searched. The field
  // left out, account_isolation, keeps its default "codex_home".
  HarnessAccountRegistration out{kind, "codex-" + random_hex(12), std::string(trimmed)};
  registry->profiles.push_back({out.profile_id, out.label});

  auto root = app_data_subdir("provider-homes");
  if (!root) return fail(root.error());
  const fs::path file = *root / kRegistryName;
  // Lies in the same folder as the registry because a rename replaces a file atomically only
  // within one file system.
  const fs::path tmp = *root / (std::string(kRegistryName) + ".tmp");
  TRY_STATUS(write_registry_temp(tmp, to_json(*registry).dump(2)));
  // From here on the new entry counts. The folder sync that follows is best effort, and a later
  // error is returned without taking the entry back.
  if (::rename(tmp.c_str(), file.c_str()) != 0) return fail("replace Codex profile registry: " + core::last_os_error());
  (void)files::sync_dir(*root);
  TRY_STATUS(set_private_mode(file, 0600));
  // Reads back the registry just written, so it must follow the rename. If it fails, the profile
  // stays registered, and a later lookup of its id tries again to create the home.
  auto home = codex_profile_home(out.profile_id);
  if (!home) return fail(home.error());
  return out;
}

}  // namespace local_harness
