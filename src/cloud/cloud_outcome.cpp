/*
 * Maps a CloudOutcome to its kind name and its JSON object. kind() looks the active variant
 * alternative up in a name table by its index, and to_json() visits the same alternative to put
 * that kind's own fields after the name. A status goes through a helper, which uses the
 * DevinResultLine overload for its nested result. Nothing here keeps state or changes the outcome.
 */
#include "cloud/cloud_outcome.hpp"

#include <array>

namespace acp_cloud {

namespace {

// Entry n names alternative n of CloudOutcome::value, so both lists must change together: index 3
// is Capacity and reads "capacity". The fixed size rejects a surplus name at compile time, but a
// missing one would leave an empty name at the end.
constexpr std::array<std::string_view, 11> kKindNames = {
    "dispatched",         "status",          "stopped",           "capacity",
    "session_not_found",  "promo_capacity_full", "quota_exhausted", "repo_not_connected",
    "version_unavailable", "auth_required",  "failed"};

// Writes the kind as a literal, which has to stay equal to entry 1 of kKindNames. A session
// without pull requests gets an empty prUrls array, not null.
json::Value status_json(const CloudSessionStatus& s) {
  json::Value urls = json::Value::array();
  for (const auto& u : s.pr_urls) urls.push(u);
  return json::obj({{"kind", "status"},
                    {"sessionId", s.session_id},
                    {"sessionStatus", s.session_status},
                    {"statusEnum", s.status_enum},
                    {"devinVersion", s.devin_version},
                    {"isArchived", s.is_archived},
                    {"url", s.url},
                    {"prUrls", std::move(urls)},
                    {"result", s.result ? to_json(*s.result) : json::Value()},
                    {"lastAgentMessage", s.last_agent_message}});
}

}  // namespace

std::string_view CloudOutcome::kind() const { return kKindNames[value.index()]; }

json::Value to_json(const DevinResultLine& line) { return json::obj({{"branch", line.branch}, {"sha", line.sha}}); }

json::Value to_json(const CloudOutcome& outcome) {
  using O = CloudOutcome;
  const std::string_view kind = outcome.kind();
  return std::visit(
      [&](const auto& k) -> json::Value {
        using K = std::decay_t<decltype(k)>;
        // The last else takes both AuthRequired and Failed. A new kind with a message would also
        // land there and lose its other fields, so it needs a branch of its own.
        if constexpr (std::is_same_v<K, O::Dispatched>)
          return json::obj({{"kind", kind}, {"sessionId", k.session_id}, {"url", k.url}});
        else if constexpr (std::is_same_v<K, O::Status>)
          return status_json(k);
        else if constexpr (std::is_same_v<K, O::Stopped>)
          return json::obj({{"kind", kind}, {"sessionId", k.session_id}, {"archived", k.archived}});
        else if constexpr (std::is_same_v<K, O::Capacity>)
          return json::obj({{"kind", kind}, {"runningSwe2", k.running_swe2}, {"cap", k.cap}});
        else if constexpr (std::is_same_v<K, O::SessionNotFound>)
          return json::obj({{"kind", kind}, {"sessionId", k.session_id}});
        else if constexpr (std::is_same_v<K, O::PromoCapacityFull> || std::is_same_v<K, O::QuotaExhausted>)
          return json::obj({{"kind", kind}, {"sessionId", k.session_id}, {"message", k.message}});
        else if constexpr (std::is_same_v<K, O::RepoNotConnected>)
          return json::obj({{"kind", kind},
                            {"sessionId", k.session_id},
                            {"repositoryFullName", k.repository_full_name},
                            {"manageUrl", k.manage_url}});
        else if constexpr (std::is_same_v<K, O::VersionUnavailable>)
          return json::obj(
              {{"kind", kind}, {"sessionId", k.session_id}, {"requested", k.requested}, {"echoed", k.echoed}});
        else
          return json::obj({{"kind", kind}, {"message", k.message}});
      },
      outcome.value);
}

}  // namespace acp_cloud
