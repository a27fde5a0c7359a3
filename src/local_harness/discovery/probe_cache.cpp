/*
 * Answers repeated tool probes from memory while nothing relevant has changed. Both entry points
 * resolve the program, fingerprint the executable and the login material, and pass these with a
 * probe callback to one shared lookup. That lookup compares fingerprints and age under the cache
 * lock and runs the callback on a miss. The map in LocalHarnessState is the shared state, so the
 * callback must not call back into the cache.
 */
#include "local_harness/discovery/probe_cache.hpp"

#include <sys/stat.h>

#include "core/files.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "local_harness/discovery/command_resolution.hpp"
#include "local_harness/discovery/harness_probe.hpp"
#include "local_harness/discovery/opencode_probe.hpp"
#include "local_harness/isolation/opencode_isolation.hpp"

namespace local_harness {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::seconds kReuseWindow{45};

// A failed stat leaves size and time as they were, so a file that appears or vanishes later
// changes the fingerprint. The time is in nanoseconds, 2 s and 5 ns giving 2000000005, in 128 bits
// so that the multiplication cannot overflow. Times before 1970 are left absent.
void fill_metadata(HarnessFileFingerprint& f, const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return;
  f.size = static_cast<uint64_t>(st.st_size);
  if (st.st_mtim.tv_sec >= 0)
    f.modified = static_cast<unsigned __int128>(st.st_mtim.tv_sec) * 1000000000u +
                 static_cast<unsigned __int128>(st.st_mtim.tv_nsec);
}

// An entry counts only if both fingerprints are equal and it is under 45 whole seconds old: 44.9 s
// is cut to 44 and still fits, 45.0 s does not. A negative age counts as zero.
bool fresh(const CachedHarnessProbe& entry, const HarnessFileFingerprint& binary, const HarnessFileFingerprint& auth,
           timeutil::Instant now) {
  if (entry.binary != binary || entry.auth_material != auth) return false;
  auto age = now - entry.probed_at;
  if (age < timeutil::Instant::duration::zero()) age = timeutil::Instant::duration::zero();
  return std::chrono::duration_cast<std::chrono::seconds>(age) < kReuseWindow;
}

// Looks the key up and probes on a miss, holding the lock throughout.
Result<HarnessProbeResult> cached(LocalHarnessState& state, const HarnessProbeKey& key,
                                  const HarnessFileFingerprint& binary, const HarnessFileFingerprint& auth,
                                  bool force_refresh, const std::function<HarnessProbeResult()>& probe) {
  auto map = state.probe_cache.lock();
  if (!map) return fail(kProbeCacheUnavailable);
  // Taken after the lock is held, so time spent queueing counts towards the entry's age.
  const auto now = timeutil::instant();
  // Forcing skips only the lookup; the new result still replaces the entry for later callers.
  if (!force_refresh) {
    auto it = (*map)->find(key);
    if (it != (*map)->end() && fresh(it->second, binary, auth, now)) return it->second.result;
  }
  // The fingerprints were taken before this call. If the probe or the user changes a file
  // meanwhile, the entry holds the old state and the next caller misses.
  HarnessProbeResult result = probe();
  // The window starts when the result is known: a probe that ran long (a
  // busy machine, callers queued on the lock behind it) must not hand its
  // callers an entry that is already stale.
  (**map)[key] = CachedHarnessProbe{binary, auth, result, timeutil::instant()};
  return result;
}

}  // namespace

// Links are resolved first, so pointing a link at another installation changes the path and
// invalidates the entry. Two absent fingerprints compare equal, so a "not installed" result can be
// reused too, until the program appears.
HarnessFileFingerprint harness_binary_fingerprint_for_program(const std::optional<fs::path>& program) {
  HarnessFileFingerprint f;
  if (!program) return f;
  auto canonical = files::canonical_or_none(*program);
  if (!canonical || !text::is_valid_utf8(canonical->native())) return f;
  f.path = canonical->native();
  fill_metadata(f, *canonical);
  return f;
}

HarnessFileFingerprint harness_auth_material_fingerprint(LocalHarnessKind kind,
                                                         const std::optional<fs::path>& codex_home) {
  std::optional<fs::path> path;
  auto home = files::home_dir();
  auto under_home = [&](const char* rel) -> std::optional<fs::path> {
    if (!home) return std::nullopt;
    return *home / rel;
  };
  switch (kind) {
    case LocalHarnessKind::Codex: path = codex_home ? *codex_home / "auth.json" : under_home(".codex/auth.json"); break;
    // With no path the fingerprint stays empty and always matches, so a login change shows only
    // once the window ends or a refresh is forced.
    case LocalHarnessKind::Claude: break;
    case LocalHarnessKind::OpenCode: path = opencode_provider_auth_path(); break;
    case LocalHarnessKind::Grok: path = under_home(".grok/auth.json"); break;
    case LocalHarnessKind::Cursor: path = under_home("cursor-store/auth.json"); break;
    // A folder is fingerprinted here, so its time moves when entries are added, removed or
    // renamed.
    case LocalHarnessKind::Devin: path = under_home(".config/devin"); break;
  }
  HarnessFileFingerprint f;
  if (!path) return f;
  f.path = text::lossy_path(*path);
  fill_metadata(f, *path);
  return f;
}

Result<HarnessProbeResult> probe_one_harness_cached(LocalHarnessState& state, LocalHarnessKind kind,
                                                    const std::optional<fs::path>& codex_home, bool force_refresh) {
  // Resolved once and shared by the fingerprint and the probe, so both speak of the same
  // executable.
  const auto program = command_invocation_resolution(harness_kind_info(kind).program).path;
  auto probe = [&] { return probe_one_harness_at_program(kind, codex_home, std::nullopt, std::nullopt, program); };
  // Skips the cache in both directions, so the "not approved" answer is never stored and cannot
  // outlive a later approval.
  if (kind == LocalHarnessKind::OpenCode && !opencode_credential_probe_approved()) return probe();
  const auto binary = harness_binary_fingerprint_for_program(program);
  const auto auth = harness_auth_material_fingerprint(kind, codex_home);
  // The Codex home is not part of the key, but its path is in the login fingerprint, so another
  // home misses and replaces the entry.
  return cached(state, {kind, "system"}, binary, auth, force_refresh, probe);
}

Result<HarnessProbeResult> probe_codex_profile_cached(LocalHarnessState& state, const fs::path& codex_home,
                                                      const std::string& profile_id,
                                                      const std::optional<std::string>& label, bool force_refresh) {
  const auto kind = LocalHarnessKind::Codex;
  const auto program = command_invocation_resolution(harness_kind_info(kind).program).path;
  const auto binary = harness_binary_fingerprint_for_program(program);
  const auto auth = harness_auth_material_fingerprint(kind, codex_home);
  return cached(state, {kind, profile_id}, binary, auth, force_refresh,
                [&] { return probe_one_harness_at_program(kind, codex_home, profile_id, label, program); });
}

}  // namespace local_harness
