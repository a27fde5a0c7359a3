#pragma once
// One refusal of a preflight check and the hold the web interface shows for
// it. The four constructors decide what of the user-facing texts may also
// be copied into the structured hold kind: only texts that begin with known
// phrases, short version-like tokens, and texts free of URL separators and
// of words that suggest a credential.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.hpp"

namespace local_harness {

// --- Hold kinds ---------------------------------------------------------------

struct DiskCapacityHold {
  uint64_t available_bytes = 0;
  uint8_t available_percent = 0;  // 0 to 100
  uint64_t required_bytes = 0;
  std::string volume;  // mount point
  friend bool operator==(const DiskCapacityHold&, const DiskCapacityHold&) = default;
};

struct ResourceBusyHold {
  std::string resource;
  std::string owner_task_id;
  friend bool operator==(const ResourceBusyHold&, const ResourceBusyHold&) = default;
};

// Every field is written only when present.
struct ToolchainHold {
  std::optional<std::string> requirement;
  std::optional<std::string> observed;
  std::optional<std::string> tool;
  std::optional<std::string> message;
  std::optional<std::string> remediation;
  friend bool operator==(const ToolchainHold&, const ToolchainHold&) = default;
};

struct EnvHold {
  std::vector<std::string> missing;
  friend bool operator==(const EnvHold&, const EnvHold&) = default;
};

// `detail` is a stable code naming the failed step ("disk_inspect_failed").
struct InternalHold {
  std::string detail;
  friend bool operator==(const InternalHold&, const InternalHold&) = default;
};

// In the order the variants are declared; the JSON form is one object whose
// first key "kind" names the variant.
using LocalPreflightHoldKind = std::variant<DiskCapacityHold, ResourceBusyHold, ToolchainHold, EnvHold, InternalHold>;

// "disk_capacity", "resource_busy", "toolchain", "env", "internal"
std::string_view hold_kind_name(const LocalPreflightHoldKind& kind);
json::Value to_json(const LocalPreflightHoldKind& kind);

// --- Failures -----------------------------------------------------------------

// Held in memory only; `reason` and `remediation` are always the texts the
// check gave, whatever the hold kind copies of them.
struct PreflightFailure {
  std::string reason;
  std::string remediation;
  LocalPreflightHoldKind hold_kind;

  // A toolchain kind without requirement, observed value or tool; the texts
  // are copied in only when the reason begins with a known phrase and both
  // texts are short and free of control characters. (`new` in other
  // languages; a keyword here.)
  static PreflightFailure new_(std::string reason, std::string remediation);
  static PreflightFailure env(std::vector<std::string> missing, std::string reason, std::string remediation);
  static PreflightFailure internal(std::string detail, std::string reason, std::string remediation);
  // A toolchain kind naming the tool; the requirement and observed value are
  // kept when they are short version-like tokens. The texts are copied only
  // when every piece is safe; otherwise the kind carries two fixed texts.
  static PreflightFailure toolchain(std::string tool, std::string_view requirement,
                                    std::optional<std::string_view> observed, std::string reason,
                                    std::string remediation);

  friend bool operator==(const PreflightFailure&, const PreflightFailure&) = default;
};

// At most 64 bytes of ASCII letters, digits and ".@+-<>=^~ " (the empty
// text too).
bool safe_version_token(std::string_view token);

// --- Holds --------------------------------------------------------------------

struct LocalPreflightHold {
  std::string status = "held";
  LocalPreflightHoldKind hold_kind;
  std::string reason;
  std::string remediation;
};

// A hold with the failure's kind and texts.
LocalPreflightHold hold_from(const PreflightFailure& failure);
json::Value to_json(const LocalPreflightHold& hold);

}  // namespace local_harness
