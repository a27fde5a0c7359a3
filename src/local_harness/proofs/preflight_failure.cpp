/*
 * Builds preflight failures and turns their hold kinds into JSON, deciding on the way which texts
 * may enter the structured kind. The constructors keep the full reason and remediation in the
 * failure itself and copy them into a toolchain kind only after the text checks pass. hold_from
 * then joins kind and texts, and the to_json overloads write them out. A text rejected for the
 * kind therefore still reaches the hold's own reason and remediation.
 */
#include "local_harness/proofs/preflight_failure.hpp"

#include <array>

#include "core/text.hpp"

namespace local_harness {

namespace {

constexpr size_t kMaxPublishedBytes = 300;
constexpr size_t kMaxTokenBytes = 64;

// Reasons whose wording is the system's own and safe to show structured.
constexpr std::array<std::string_view, 7> kPublishablePrefixes = {
    "Required tool ",
    "Dependencies are not installed",
    "Installed dependencies do not match",
    "Could not read package.json",
    "Could not parse package.json",
    "Could not determine the managed repository's Yarn generation",
    "Could not parse the managed repository's Yarn version",
};

// Keep these in lower case: they are searched for in a lowered copy of the text.
constexpr std::array<std::string_view, 5> kUnpublishableWords = {"://", "path=", "secret", "token", "password"};

constexpr std::string_view kToolchainMessage = "Repository toolchain pin does not match an installed tool.";
constexpr std::string_view kToolchainRemediation = "Repair the toolchain pin or install its required version, then retry.";

// Short, valid UTF-8, and without a C0 or C1 control character (or DEL).
bool short_plain_text(std::string_view s) {
  // Counts bytes, not characters, so accented text reaches the limit sooner.
  if (s.size() > kMaxPublishedBytes) return false;
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    // A length of 0 marks malformed UTF-8; stopping there also keeps the loop from standing still.
    size_t len = text::utf8_decode_at(s, i, cp);
    if (len == 0) return false;
    // Tests the decoded code point, not the bytes. An en dash is E2 80 93, whose last two bytes
    // lie in the 7F to 9F range, yet U+2013 passes.
    if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) return false;
    i += len;
  }
  return true;
}

// Matches anywhere, inside longer words too, so "Tokenizer" counts as containing "token".
bool mentions_unpublishable_word(std::string_view s) {
  std::string lower = text::ascii_lower(s);
  for (auto word : kUnpublishableWords)
    if (lower.find(word) != std::string::npos) return true;
  return false;
}

bool has_publishable_prefix(std::string_view reason) {
  for (auto prefix : kPublishablePrefixes)
    if (reason.starts_with(prefix)) return true;
  return false;
}

std::optional<std::string> safe_copy(std::string_view token) {
  if (!safe_version_token(token)) return std::nullopt;
  return std::string(token);
}

}  // namespace

// ">=18.0.0 <21" passes, while "lts/iron" fails on the slash. A non-ASCII byte fails as well, so
// an accepted token is plain ASCII.
bool safe_version_token(std::string_view token) {
  if (token.size() > kMaxTokenBytes) return false;
  for (char c : token) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view(".@+-<>=^~ ").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

PreflightFailure PreflightFailure::new_(std::string reason, std::string remediation) {
  ToolchainHold kind;
  // Both texts are copied or neither is, so the kind never pairs a message with a missing
  // remediation. The copies must come before the moves in the return below.
  if (has_publishable_prefix(reason) && short_plain_text(reason) && short_plain_text(remediation)) {
    kind.message = reason;
    kind.remediation = remediation;
  }
  return PreflightFailure{std::move(reason), std::move(remediation), std::move(kind)};
}

PreflightFailure PreflightFailure::env(std::vector<std::string> missing, std::string reason, std::string remediation) {
  return PreflightFailure{std::move(reason), std::move(remediation), EnvHold{std::move(missing)}};
}

PreflightFailure PreflightFailure::internal(std::string detail, std::string reason, std::string remediation) {
  return PreflightFailure{std::move(reason), std::move(remediation), InternalHold{std::move(detail)}};
}

PreflightFailure PreflightFailure::toolchain(std::string tool, std::string_view requirement,
                                             std::optional<std::string_view> observed, std::string reason,
                                             std::string remediation) {
  ToolchainHold kind;
  kind.tool = std::move(tool);
  // Requirement and observed value are judged one by one: an unsuitable observed value is left out
  // while a good requirement stays.
  kind.requirement = safe_copy(requirement);
  if (observed) kind.observed = safe_copy(*observed);
  // Known opening phrases are not required here; the word search takes their place. A reason
  // containing "path=" switches both texts to the fixed ones, even if the remediation alone would
  // have passed.
  bool publishable = safe_version_token(requirement) && (!observed || safe_version_token(*observed)) &&
                     short_plain_text(reason) && short_plain_text(remediation) &&
                     !mentions_unpublishable_word(reason) && !mentions_unpublishable_word(remediation);
  kind.message = publishable ? reason : std::string(kToolchainMessage);
  kind.remediation = publishable ? remediation : std::string(kToolchainRemediation);
  return PreflightFailure{std::move(reason), std::move(remediation), std::move(kind)};
}

std::string_view hold_kind_name(const LocalPreflightHoldKind& kind) {
  static constexpr std::array<std::string_view, 5> names = {"disk_capacity", "resource_busy", "toolchain", "env",
                                                            "internal"};
  // The names must follow the order of the variant's alternatives: EnvHold is at index 3 and gives
  // "env". Reordering one list without the other would mislabel holds.
  return names[kind.index()];
}

json::Value to_json(const LocalPreflightHoldKind& kind) {
  json::Value out = json::Value::object();
  out.append("kind", json::Value(hold_kind_name(kind)));
  // An absent value leaves its key out entirely instead of writing a null.
  auto optional = [&](std::string key, const std::optional<std::string>& value) {
    if (value) out.append(std::move(key), json::Value(*value));
  };
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, DiskCapacityHold>) {
          out.append("available_bytes", json::Value(k.available_bytes));
          out.append("available_percent", json::Value(k.available_percent));
          out.append("required_bytes", json::Value(k.required_bytes));
          out.append("volume", json::Value(k.volume));
        } else if constexpr (std::is_same_v<K, ResourceBusyHold>) {
          out.append("resource", json::Value(k.resource));
          out.append("owner_task_id", json::Value(k.owner_task_id));
        } else if constexpr (std::is_same_v<K, ToolchainHold>) {
          optional("requirement", k.requirement);
          optional("observed", k.observed);
          optional("tool", k.tool);
          optional("message", k.message);
          optional("remediation", k.remediation);
        } else if constexpr (std::is_same_v<K, EnvHold>) {
          json::Value missing = json::Value::array();
          for (const auto& name : k.missing) missing.push(json::Value(name));
          out.append("missing", std::move(missing));
        } else {
          // The last branch takes whatever the tests above did not, which today is InternalHold. A
          // new alternative without its own branch would land here and compile only if it had a
          // `detail`.
          out.append("detail", json::Value(k.detail));
        }
      },
      kind);
  return out;
}

LocalPreflightHold hold_from(const PreflightFailure& failure) {
  return LocalPreflightHold{"held", failure.hold_kind, failure.reason, failure.remediation};
}

json::Value to_json(const LocalPreflightHold& hold) {
  json::Value out = json::Value::object();
  out.append("status", json::Value(hold.status));
  out.append("hold_kind", to_json(hold.hold_kind));
  out.append("reason", json::Value(hold.reason));
  out.append("remediation", json::Value(hold.remediation));
  return out;
}

}  // namespace local_harness
