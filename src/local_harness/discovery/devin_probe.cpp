/*
 * Runs a single Devin command in a private throw-away folder behind its own egress proxy, and
 * interprets the model catalog such a command prints. A run creates the isolation, starts the
 * proxy, asks the installed builder for a command, runs it under the shared probe limits and then
 * removes the folder. The builder is shared state behind a mutex and has to be installed before a
 * confined run can succeed. Catalog parsing and failure classification only read bytes already
 * collected.
 */
#include "local_harness/discovery/devin_probe.hpp"

#include <unistd.h>

#include <array>
#include <map>
#include <mutex>

#include "brokers/opencode_egress.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/os.hpp"
#include "core/text.hpp"
#include "local_harness/discovery/harness_probe.hpp"
#include "local_harness/runtime/private_files.hpp"

namespace local_harness {

namespace {

struct DevinModel {
  std::string_view id;
  std::string_view tier;
};
// parse_devin_models builds its result by walking this table, so the order here is the order
// callers see, whatever order the catalog used. Ids are compared exactly, letter case included.
constexpr std::array<DevinModel, 3> kDevinModels = {{
    {"swe-2-medium", "fast"},
    {"swe-2-high", "balanced"},
    {"swe-2-max", "deep"},
}};

// Markers must stay in lower case: the text they are searched in has been lowered first, so a
// capital letter here could never match.
constexpr std::array<std::string_view, 5> kSignInMarkers = {"not authenticated", "authentication required",
                                                            "not logged in", "login required", "sign in required"};

// The cut at 16384 bytes comes before decoding and may split a multi-byte character, hence the
// lossy conversion. A marker that straddles the cut is not found.
bool names_missing_sign_in(std::string_view bytes) {
  const std::string lower = text::ascii_lower(text::utf8_lossy(bytes.substr(0, 16384)));
  for (std::string_view marker : kSignInMarkers)
    if (lower.find(marker) != std::string::npos) return true;
  return false;
}

std::mutex builder_mutex;
// The function-local static is constructed on first use, so a builder can be installed even during
// static initialization. Callers hold builder_mutex while they use the returned reference.
ConfinedDevinCommand& builder_slot() {
  static ConfinedDevinCommand builder;
  return builder;
}

// The tag becomes part of a folder name, so separators and dots are refused: "models-probe"
// passes, "../x" does not.
bool safe_tag(std::string_view tag) {
  for (char c : tag)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

// The command inside the isolation, which holds its proxy by then.
Result<ChildOutput> run_in_isolation(const DevinRuntimeIsolation& isolation, const std::filesystem::path& program,
                                     const std::vector<std::string>& args, std::string_view label,
                                     bool credentials_write, bool sealed_data_home) {
  // The private home doubles as the working folder, so relative paths used by the command start
  // inside the throw-away folder.
  auto cmd = confined_devin_probe_command(isolation, program, isolation.private_home, credentials_write);
  if (!cmd) return fail(cmd.error());
  // Handled after the builder has returned; if the sealed folder cannot be provided, the run ends
  // here and no child is started.
  if (sealed_data_home) {
    auto data_home = devin_sealed_data_home();
    if (!data_home) return fail(data_home.error());
    cmd->set_env("XDG_DATA_HOME", data_home->native());
  }
  return run_harness_probe_command(std::move(*cmd), args, label);
}

}  // namespace

Result<proc::Command> confined_devin_probe_command(const DevinRuntimeIsolation& isolation,
                                                  const std::filesystem::path& program,
                                                  const std::filesystem::path& working_folder,
                                                  bool credentials_write) {
  ConfinedDevinCommand builder;
  {
    // Only the copy is made under the lock. The builder is called after the lock is released, so a
    // slow one does not hold up other threads, and one that installs another builder does not
    // deadlock.
    std::lock_guard lock(builder_mutex);
    builder = builder_slot();
  }
  // Calling an empty std::function would throw, so a builder that was not installed is turned into
  // an ordinary error.
  if (!builder) return fail("the sandboxed Devin command is not available in this build");
  return builder(isolation, program, working_folder, credentials_write);
}

// Replaces the builder for later calls; a call that has already taken its copy finishes with the
// old one. An empty function uninstalls it.
void set_confined_devin_command(ConfinedDevinCommand builder) {
  std::lock_guard lock(builder_mutex);
  builder_slot() = std::move(builder);
}

Result<DevinRuntimeIsolation> devin_probe_isolation(std::string_view tag) {
  if (!safe_tag(tag)) return fail("devin probe tag must be safe for a path segment");
  auto base = files::private_temp_base();
  if (!base) return fail("create Devin probe home: " + base.error());
  // The process id keeps concurrent processes apart and the clock reading keeps calls within one
  // process apart: tag "models-probe" in process 412 at reading 1700 gives
  // "models-probe-412-1700".
  const auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  DevinRuntimeIsolation isolation;
  isolation.private_home = *base / "tessivar-devin-probe" /
                           (std::string(tag) + "-" + std::to_string(::getpid()) + "-" + std::to_string(nanos));
  isolation.temp_root = isolation.private_home / "tmp";
  // Removal uses an error code of its own and ignores it, so the caller gets the error that caused
  // the abandonment and not one from the clean-up.
  auto abandon = [&](std::string error) -> Result<DevinRuntimeIsolation> {
    std::error_code ec;
    std::filesystem::remove_all(isolation.private_home, ec);
    return fail(std::move(error));
  };
  std::error_code ec;
  // temp_root lies inside private_home, so this one call creates both folders.
  std::filesystem::create_directories(isolation.temp_root, ec);
  if (ec) return abandon("create Devin probe home: " + core::os_error(ec.value()));
  // Newly created folders get permissions that depend on the process umask, so both are narrowed
  // explicitly before the isolation is handed out.
  if (auto st = set_private_mode(isolation.temp_root, 0700); !st) return abandon(st.error());
  if (auto st = set_private_mode(isolation.private_home, 0700); !st) return abandon(st.error());
  return isolation;
}

Result<ChildOutput> run_confined_devin_probe(const std::filesystem::path& program, std::string_view tag,
                                             const std::vector<std::string>& args, std::string_view label,
                                             bool credentials_write, bool sealed_data_home) {
  auto isolation = devin_probe_isolation(tag);
  if (!isolation) return fail(isolation.error());
  // A placeholder failure; each branch below overwrites it.
  Result<ChildOutput> out = fail("");
  if (auto proxy = opencode_egress::start_devin_egress_proxy(); !proxy) {
    out = fail(proxy.error());
  } else {
    // The isolation takes ownership of the proxy, which keeps it running while the command does.
    isolation->egress_proxy = std::move(*proxy);
    out = run_in_isolation(*isolation, program, args, label, credentials_write, sealed_data_home);
  }
  // Reached after a failed proxy start as well as after a run. A failed removal discards the
  // output of a successful run, while after a failed run both messages are joined, the run's own
  // first.
  if (auto cleaned = cleanup_devin_runtime_isolation(*isolation); !cleaned)
    out = out ? fail("Devin probe cleanup failed: " + cleaned.error())
              : fail(out.error() + "; Devin probe cleanup failed: " + cleaned.error());
  // Dropping the isolation ends its egress proxy.
  return out;
}

Result<std::vector<HarnessProbeModel>> parse_devin_models(std::string_view stdout_bytes) {
  auto doc = json::parse(stdout_bytes);
  if (!doc) return fail("invalid JSON: " + doc.error());
  const json::Value* families = doc->is_object() ? doc->find("families") : nullptr;
  if (!families || !families->is_array()) return fail("missing families array");
  // Keys view the ids in the static table, not strings of the parsed document. If a model occurs
  // in several variants, the last one decides the label.
  std::map<std::string_view, std::string> labels;
  for (const auto& family : families->as_array()) {
    const json::Value* variants = family.is_object() ? family.find("variants") : nullptr;
    // A malformed family or variant is skipped, so one odd entry does not cost the rest of the
    // catalog.
    if (!variants || !variants->is_array()) continue;
    for (const auto& variant : variants->as_array()) {
      const json::Value* uid = variant.is_object() ? variant.find("model_uid") : nullptr;
      if (!uid || !uid->is_string()) continue;
      for (const auto& model : kDevinModels) {
        if (uid->as_string() != model.id) continue;
        const json::Value* label = variant.find("label");
        // A missing, non-string or blank label falls back to the id: "swe-2-high" with the label "
        // " is shown as "swe-2-high".
        bool usable = label && label->is_string() && !text::is_blank(label->as_string());
        labels[model.id] = usable ? label->as_string() : std::string(model.id);
      }
    }
  }
  // A well-formed catalog without a known model yields an empty list, not an error.
  std::vector<HarnessProbeModel> out;
  for (const auto& model : kDevinModels) {
    auto it = labels.find(model.id);
    if (it == labels.end()) continue;
    out.push_back(HarnessProbeModel{std::string(model.id), it->second, {std::string(model.tier)}, true});
  }
  return out;
}

std::pair<std::string, std::string> devin_model_probe_failure(const ChildOutput& output) {
  if (names_missing_sign_in(output.stderr_bytes) || names_missing_sign_in(output.stdout_bytes))
    return {"needs_login", "Devin reported authentication_required. Run `devin auth login`."};
  return {"unknown", "Devin model probe failed (provider_probe_failed). Check again."};
}

}  // namespace local_harness
