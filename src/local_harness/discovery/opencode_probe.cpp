/*
 * Decides whether OpenCode is usable for a sealed launch and which account identity it has.
 * opencode_probe runs the CLI twice, for its providers and then its models, feeds both outputs
 * through the line parsers, and binds each stored credential to a provider prefix from the model
 * ids. The resulting sorted pairs and a digest of the credential store form the account subject. A
 * stage that cannot be completed ends the probe early with an auth state, a reason and a text for
 * the user. The only shared state is the replaceable table of digest commands, guarded by a mutex.
 */
#include "local_harness/discovery/opencode_probe.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include "core/files.hpp"
#include "core/os.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "core/unicode_case.hpp"
#include "local_harness/discovery/account_identity.hpp"
#include "local_harness/discovery/command_resolution.hpp"
#include "local_harness/discovery/harness_probe.hpp"
#include "local_harness/isolation/opencode_isolation.hpp"

namespace local_harness {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSource = "opencode_providers_list";
constexpr std::string_view kApprovalVariable = "TESSIVAR_OPENCODE_CREDENTIAL_PROBE_APPROVED";
constexpr uint64_t kMaxStoreBytes = 1048576;

// Guards the override below; digest_override hands out a bare reference, so its callers hold this
// lock for as long as they use it.
std::mutex digest_mutex;
std::optional<std::vector<DigestCommand>>& digest_override() {
  static std::optional<std::vector<DigestCommand>> commands;
  return commands;
}

// Builds the answer for every early exit: no models, and a profile left unqualified for the given
// reason, so a caller never gets an identity together with a failed check.
OpenCodeProbe ended(std::string auth, std::string_view reason, std::string detail) {
  return OpenCodeProbe{
      std::move(auth), unqualified_account_profile(LocalHarnessKind::OpenCode, kSource, reason), {}, std::move(detail)};
}

// Asks for plain output through the environment. The parsers still strip ANSI sequences, so they
// do not depend on the CLI honouring either variable.
proc::Command opencode_command(const fs::path& program) {
  proc::Command cmd = std_command_for_harness_program(program, program);
  cmd.set_env("NO_COLOR", "1");
  cmd.set_env("CI", "1");
  return cmd;
}

// The box-drawing characters of the provider list's frame.
constexpr std::array<std::string_view, 10> kBoxChars = {"┌", "├", "│", "└", "┐", "┘", "┤", "┬", "┴", "┼"};

// Removes a run of adjacent frame characters, then the blanks after it: "│  ● OpenAI api" becomes
// "● OpenAI api". The loop repeats until no character matches, since the table order need not be
// the order in the line. A blank ends the run, so a frame character behind one stays.
std::string_view strip_box(std::string_view s) {
  bool stripped = true;
  while (stripped) {
    stripped = false;
    for (std::string_view box : kBoxChars)
      if (s.starts_with(box)) {
        s.remove_prefix(box.size());
        stripped = true;
      }
  }
  return text::trim_start(s);
}

bool is_model_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '/';
}

// The digest of the store by one command, or none. The output file is ours
// alone (created exclusively, 0600, never through a link) and is removed in
// every case.
std::optional<std::string> digest_with(const DigestCommand& digest, const fs::path& store) {
  auto base = files::private_temp_base();
  if (!base) return std::nullopt;
  const auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const fs::path file = *base / ("tessivar-auth-digest-" + std::to_string(::getpid()) + "-" + std::to_string(nanos));
  core::UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return std::nullopt;
  // Set up only after the exclusive open succeeded, so a name that already existed is left alone.
  // From here on, each return unlinks the file.
  struct Remove {
    fs::path path;
    ~Remove() { ::unlink(path.c_str()); }
  } remove{file};
  // The mode given to open is narrowed by the process umask; this sets exactly 0600 whatever the
  // umask is.
  if (::fchmod(fd.get(), 0600) != 0) return std::nullopt;

  proc::Command cmd(digest.program, digest.args);
  cmd.arg(store.native());
  cmd.set_env("PATH", "/usr/bin:/bin:/usr/sbin:/sbin");
  cmd.cwd = "/";
  cmd.in = proc::Stdio::Null;
  cmd.err = proc::Stdio::Null;
  cmd.out = proc::Stdio::Fd;
  cmd.out_fd = fd.get();
  auto child = proc::spawn(cmd);
  if (!child) return std::nullopt;
  std::optional<proc::ExitStatus> status;
  // Polls up to 501 times with 10 ms pauses, so a digest command gets about five seconds. An empty
  // poll result means it is still running; a polling error leaves the loop at once and is handled
  // like a timeout.
  for (int tick = 0; tick <= 500; ++tick) {
    auto polled = child->try_wait();
    if (!polled) break;
    if ((status = *polled)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // No exit status was obtained, so the group and the child are both killed, and the wait collects
  // the child before the function gives up on this command.
  if (!status) {
    (void)proc::signal_group_checked(child->pid(), SIGKILL);
    (void)child->kill();
    (void)child->wait();
    return std::nullopt;
  }
  if (!status->success()) return std::nullopt;
  char buf[128];
  // The child's writes can move the file offset shared with this descriptor, so the read names
  // offset 0 explicitly. 128 bytes hold the 64 digits and the blank after them; a file name cut
  // off behind that does no harm, as only the first word is used.
  ssize_t got = ::pread(fd.get(), buf, sizeof buf, 0);
  if (got <= 0) return std::nullopt;
  const std::string head = text::utf8_lossy(std::string_view(buf, static_cast<size_t>(got)));
  auto words = text::split_whitespace(head);
  if (words.empty() || words.front().size() != 64) return std::nullopt;
  for (char c : words.front())
    if (!text::is_hex_digit(c)) return std::nullopt;
  return text::ascii_lower(words.front());
}

}  // namespace

// Reads the environment at every call. An unset variable, invalid UTF-8 or any other text, such as
// "yes" or "1 " with a trailing blank, counts as not approved.
bool opencode_credential_probe_approved() {
  const char* v = std::getenv(std::string(kApprovalVariable).c_str());
  if (!v || !text::is_valid_utf8(v)) return false;
  return std::string_view(v) == "1" || text::equals_ignore_ascii_case(v, "true");
}

// Returns a copy taken under the lock, so the digest commands themselves run without holding it.
std::vector<DigestCommand> opencode_digest_commands() {
  std::lock_guard lock(digest_mutex);
  if (digest_override()) return *digest_override();
  return {{"/usr/bin/shasum", {"-a", "256"}}, {"/usr/bin/sha256sum", {}}, {"/sbin/sha256sum", {}}};
}

void set_opencode_digest_commands_for_tests(std::optional<std::vector<DigestCommand>> commands) {
  std::lock_guard lock(digest_mutex);
  digest_override() = std::move(commands);
}

// Walks the framed list line by line and remembers which section it is in. Under "Credentials", "●
// GitHub Copilot oauth" gives provider "GitHub Copilot", kind "oauth" and stored = true. One
// bullet line that cannot be split fails the whole parse, so the caller never decides on a partial
// list.
Result<std::vector<OpenCodeCredentialEntry>> parse_opencode_provider_list(std::string_view output) {
  enum class Section { None, Credentials, Environment };
  Section section = Section::None;
  std::vector<OpenCodeCredentialEntry> out;
  const std::string cleaned = strip_ansi_sequences(text::utf8_lossy(output));
  for (std::string_view raw : text::split(cleaned, '\n')) {
    if (raw.ends_with('\r')) raw.remove_suffix(1);
    std::string_view line = text::trim(raw);
    if (line.empty() || line == "│") continue;
    std::string_view rest = strip_box(line);
    auto section_word = [&]() -> std::optional<Section> {
      if (rest.starts_with("Credentials")) return Section::Credentials;
      if (rest.starts_with("Environment")) return Section::Environment;
      return std::nullopt;
    };
    // A top frame line starts a new block and forgets the old section, even when its title is
    // neither known word. Both words are 11 bytes long, so a shorter title cannot match.
    if (line.starts_with("┌")) {
      section = Section::None;
      if (rest.size() >= 11)
        if (auto s = section_word()) section = *s;
      continue;
    }
    if (auto s = section_word()) {
      section = *s;
      continue;
    }
    if (line.starts_with("└")) {
      section = Section::None;
      continue;
    }
    // Both bullets take three bytes in UTF-8, which is why three bytes are tested for and cut off.
    // Bullets outside a known section are skipped rather than reported as errors.
    if (rest.size() < 3 || !(rest.starts_with("●") || rest.starts_with("◇"))) continue;
    std::string_view entry = text::trim(rest.substr(3));
    if (section == Section::None || entry.empty()) continue;
    auto words = text::split_whitespace(entry);
    if (words.size() < 2) return fail("unparseable provider entry line: " + text::debug_quote(entry));
    // The last word is the kind and all words before it are the provider name, rejoined with
    // single blanks whatever spacing the list used.
    std::vector<std::string> name(words.begin(), words.end() - 1);
    out.push_back({text::join(name, " "), std::string(words.back()), section == Section::Credentials});
  }
  return out;
}

// Lines that do not look like a model id are dropped silently, so banners and messages do not fail
// the parse. "anthropic/some-model" is kept, "loading a/b" falls out because of its blank. Order
// and duplicates stay as printed.
std::vector<std::string> parse_opencode_models(std::string_view output) {
  std::vector<std::string> out;
  const std::string cleaned = strip_ansi_sequences(text::utf8_lossy(output));
  for (std::string_view raw : text::split(cleaned, '\n')) {
    std::string_view line = text::trim(raw);
    if (line.empty() || line.size() > 256 || line.find('/') == std::string_view::npos) continue;
    if (line.front() == '/' || line.back() == '/') continue;
    if (!std::all_of(line.begin(), line.end(), is_model_byte)) continue;
    out.emplace_back(line);
  }
  return out;
}

// Makes display names and catalog ids comparable: "GitHub Copilot" and "github-copilot" both
// become "githubcopilot". A name without ASCII letters or digits gives an empty key.
std::string opencode_provider_key(std::string_view provider) {
  std::string out;
  for (char c : text::unicode_lower(provider))
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out += c;
  return out;
}

// The pairs enter in the order given, so the caller must sort them for a stable subject. For
// anthropic:oauth and openai:api the text is "anthropic:oauth", NUL, "openai:api", NUL, "sha256:"
// and the digest. The digest covers the whole file, so a store rewritten with different bytes gets
// a different subject.
std::optional<std::string> opencode_credential_store_subject(
    const std::vector<std::pair<std::string, std::string>>& pairs, const fs::path& store) {
  struct stat st{};
  if (::stat(store.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kMaxStoreBytes)
    return std::nullopt;
  std::optional<std::string> digest;
  for (const auto& command : opencode_digest_commands())
    if ((digest = digest_with(command, store))) break;
  if (!digest) return std::nullopt;
  std::vector<std::string> parts;
  for (const auto& [provider, kind] : pairs) parts.push_back(provider + ":" + kind);
  // The explicit length keeps the NUL; built from the literal alone, the separator would be empty.
  std::string subject = text::join(parts, std::string_view("\0", 1));
  subject += '\0';
  subject += "sha256:" + *digest;
  return subject;
}

// The order of the gates matters: approval and managed configuration are checked before any
// OpenCode process is started, and the store is digested only after every credential has been
// bound to a provider.
OpenCodeProbe opencode_probe(const fs::path& program) {
  if (!opencode_credential_probe_approved())
    return ended("unknown", "credential_probe_not_approved",
                 "OpenCode credential probing is closed on this device: it launches a Tessivar-spawned read of the "
                 "provider auth store, which is pending a security decision. The CLI's installation and version were "
                 "still reported. For internal certification, relaunch Desktop with " +
                     std::string(kApprovalVariable) + "=1.");
  if (auto findings = opencode_managed_configuration_findings(); !findings.empty())
    return ended("error", "managed_configuration_detected",
                 "OpenCode has managed (MDM) configuration on this Mac (" + text::join(findings, ", ") +
                     ") that overrides Tessivar's sealed provider, model, and MCP controls. The local OpenCode route "
                     "stays closed on managed configuration.");

  auto listed = run_harness_probe_command(opencode_command(program), {"providers", "list"}, "OpenCode providers probe");
  if (!listed)
    return ended("unknown", "provider_identity_unavailable",
                 "OpenCode provider auth probe could not run (" + listed.error() + "); launch will verify reactively.");
  // A command that ran and failed is read as a missing login, while one that could not run at all,
  // just above, leaves the login state unknown.
  if (!listed->status.success()) {
    std::string err = text::lossy_trimmed(listed->stderr_bytes);
    return ended("needs_login", "provider_identity_unavailable",
                 "OpenCode's provider list failed: " + (err.empty() ? std::string("unknown error") : err) +
                     ". Connect an upstream provider with `opencode auth login`.");
  }
  auto entries = parse_opencode_provider_list(listed->stdout_bytes);
  if (!entries)
    return ended("unknown", "malformed_provider_response",
                 "OpenCode provider list was not parseable (" + entries.error() + "); launch will verify reactively.");
  // Entries listed under "Environment" are dropped here, so a provider known only from an exported
  // key ends in "needs_login".
  std::vector<OpenCodeCredentialEntry> stored;
  for (auto& e : *entries)
    if (e.stored) stored.push_back(std::move(e));
  if (stored.empty())
    return ended("needs_login", "provider_identity_unavailable",
                 "OpenCode is installed but its credential store has no provider. Connect an upstream provider with "
                 "`opencode auth login` \u2014 shell-exported API keys do not survive the sealed spawn environment.");
  // One such entry closes the route even when the other credentials are usable.
  for (const auto& e : stored)
    if (e.kind == "wellknown")
      return ended("error", "unsupported_provider",
                   "OpenCode's credential store contains a `wellknown` entry, which fetches remote provider "
                   "configuration Tessivar cannot pin. Remove it (`opencode auth logout`) before using the local "
                   "route.");

  auto catalog = run_harness_probe_command(opencode_command(program), {"models"}, "OpenCode models probe");
  if (!catalog)
    return ended(
        "unknown", "provider_identity_unavailable",
        "OpenCode model catalog probe could not run (" + catalog.error() + "); launch will verify reactively.");
  if (!catalog->status.success())
    return ended("unknown", "provider_identity_unavailable",
                 "OpenCode could not list upstream models; launch will verify reactively.");
  const std::vector<std::string> model_ids = parse_opencode_models(catalog->stdout_bytes);
  std::set<std::string> catalog_providers;
  // The provider is the part before the first slash: "a/b/c" counts for "a". The parser kept only
  // ids that contain a slash, so find always succeeds.
  for (const auto& id : model_ids) catalog_providers.insert(id.substr(0, id.find('/')));

  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& e : stored) {
    const std::string key = opencode_provider_key(e.provider);
    std::vector<std::string> candidates;
    for (const auto& p : catalog_providers)
      if (opencode_provider_key(p) == key) candidates.push_back(p);
    // No match and several matches are treated alike: if the catalog had both "openai" and
    // "open-ai", a credential "OpenAI" would fit both and the probe would stop rather than pick
    // one.
    if (candidates.size() != 1)
      return ended("unknown", "provider_identity_unavailable",
                   "OpenCode credential " + text::debug_quote(e.provider) +
                       " could not be bound to exactly one upstream provider; launch will verify reactively.");
    pairs.emplace_back(candidates.front(), e.kind);
  }
  // Sorting makes the subject independent of the list's order, and equal pairs collapse into one.
  // A provider stored with two kinds keeps both pairs, so its name then appears twice in the
  // label.
  std::sort(pairs.begin(), pairs.end());
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());

  std::optional<std::string> subject;
  if (auto store = opencode_provider_auth_path()) subject = opencode_credential_store_subject(pairs, *store);
  if (!subject)
    return ended("needs_login", "stable_subject_unavailable",
                 "OpenCode's credential store could not be identified; reconnect the upstream provider.");

  std::vector<std::string> providers;
  for (const auto& pair : pairs) providers.push_back(pair.first);
  const std::string joined = text::join(providers, " ");
  std::string label = "byok " + joined;
  // The limit counts bytes, of which "byok " takes five, leaving 43 for the names: "byok anthropic
  // openai" has 21 and stays.
  if (label.size() > 48) label = "byok upstream";
  OpenCodeProbe out;
  out.auth = "ok";
  auto qualified = qualified_account_profile(LocalHarnessKind::OpenCode, kSource, *subject, label);
  // Auth stays "ok" even if the subject cannot be qualified; the profile then carries the reason,
  // and the detail text below follows the profile's state.
  out.profile = qualified
                    ? *qualified
                    : unqualified_account_profile(LocalHarnessKind::OpenCode, kSource, "stable_subject_unavailable");
  for (const auto& id : model_ids) out.models.push_back(HarnessProbeModel{id, id, {}, true});
  out.detail = out.profile.state == "qualified"
                   ? "Authenticated through OpenCode's provider-owned credential store (" + joined + ")."
                   : "OpenCode is authenticated, but its provider identity could not be sealed.";
  return out;
}

}  // namespace local_harness
