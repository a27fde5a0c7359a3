#pragma once
// The one result of a cloud agent operation and its JSON form. Refusals with
// a known cause have kinds of their own; every other fault is `Failed` with
// a message. Plain values, copied freely.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.hpp"

namespace acp_cloud {

// The result a session reports: a trimmed, non-empty branch and a commit of
// 40 lower-case hexadecimal digits.
struct DevinResultLine {
  std::string branch;
  std::string sha;
  friend bool operator==(const DevinResultLine&, const DevinResultLine&) = default;
};

struct CloudSessionStatus {
  std::string session_id;
  std::vector<std::string> pr_urls;
  std::optional<std::string> session_status;
  std::optional<std::string> status_enum;
  std::optional<std::string> devin_version;
  std::optional<std::string> url;
  std::optional<DevinResultLine> result;
  // At most the last 2000 characters of the replayed agent messages.
  std::optional<std::string> last_agent_message;
  bool is_archived = false;
  friend bool operator==(const CloudSessionStatus&, const CloudSessionStatus&) = default;
};

struct CloudOutcome {
  struct Dispatched {
    std::string session_id;
    std::optional<std::string> url;
    friend bool operator==(const Dispatched&, const Dispatched&) = default;
  };
  using Status = CloudSessionStatus;
  struct Stopped {
    std::string session_id;
    bool archived = false;
    friend bool operator==(const Stopped&, const Stopped&) = default;
  };
  struct Capacity {
    uint32_t running_swe2 = 0;
    uint32_t cap = 5;
    friend bool operator==(const Capacity&, const Capacity&) = default;
  };
  struct SessionNotFound {
    std::string session_id;
    friend bool operator==(const SessionNotFound&, const SessionNotFound&) = default;
  };
  struct PromoCapacityFull {
    std::optional<std::string> session_id;
    std::string message;
    friend bool operator==(const PromoCapacityFull&, const PromoCapacityFull&) = default;
  };
  struct QuotaExhausted {
    std::optional<std::string> session_id;
    std::string message;
    friend bool operator==(const QuotaExhausted&, const QuotaExhausted&) = default;
  };
  struct RepoNotConnected {
    std::optional<std::string> session_id;
    std::string repository_full_name;
    std::optional<std::string> manage_url;
    friend bool operator==(const RepoNotConnected&, const RepoNotConnected&) = default;
  };
  struct VersionUnavailable {
    std::optional<std::string> session_id;
    std::string requested;
    std::optional<std::string> echoed;
    friend bool operator==(const VersionUnavailable&, const VersionUnavailable&) = default;
  };
  struct AuthRequired {
    std::string message;
    friend bool operator==(const AuthRequired&, const AuthRequired&) = default;
  };
  struct Failed {
    std::string message;
    friend bool operator==(const Failed&, const Failed&) = default;
  };

  // In the order of the kinds' numbers.
  std::variant<Dispatched, Status, Stopped, Capacity, SessionNotFound, PromoCapacityFull, QuotaExhausted,
               RepoNotConnected, VersionUnavailable, AuthRequired, Failed>
      value;

  template <class K>
  CloudOutcome(K kind) : value(std::move(kind)) {}

  // "dispatched", "status", ..., "failed".
  std::string_view kind() const;
  template <class K>
  const K* as() const {
    return std::get_if<K>(&value);
  }
  friend bool operator==(const CloudOutcome&, const CloudOutcome&) = default;
};

inline CloudOutcome failed(std::string message) { return CloudOutcome::Failed{std::move(message)}; }

// {"kind": …} followed by the kind's keys in their fixed order; an absent
// optional value is written as null, never left out.
json::Value to_json(const CloudOutcome& outcome);
json::Value to_json(const DevinResultLine& line);

}  // namespace acp_cloud
