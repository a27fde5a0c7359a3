#pragma once
// Renewing a task's custody lease on the service's word: the web interface
// hands over the custody context endpoint of the agent session, the custody
// context token it holds and the attempt's binding; the service must accept
// the token, the token must carry the task's own binding, and the lease is
// written to expire at most 30 seconds later (never after the token). A
// stopped task is never renewed. The token never enters a message, an
// argument of a child or a log.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/crypto.hpp"
#include "core/json_read.hpp"
#include "core/result.hpp"
#include "core/url.hpp"
#include "local_harness/records.hpp"
#include "local_harness/runtime/harness_state.hpp"
#include "local_harness/runtime/local_task.hpp"

namespace local_harness {

// The service's domain: custody context endpoints live on its subdomains.
#ifdef TESSIVAR_SERVICE_DOMAIN
inline constexpr std::string_view kServiceDomain = TESSIVAR_SERVICE_DOMAIN;
#else
inline constexpr std::string_view kServiceDomain = "tessivar.io";
#endif

// A custody context token as received; zeroed when it goes away.
struct CustodyToken {
  crypto::SecretBytes value;
};
Result<CustodyToken> read(const json::Value& v, json::Tag<CustodyToken>);

// An absolute URL on a subdomain of the service's domain over https (or on
// "localhost" or "127.0.0.1" over any scheme), without query or fragment,
// whose path is exactly /api/agent-sessions/<id>/context. Errors: "local
// custody authority requires a valid Tessivar context URL", "local custody
// authority must come from the trusted Tessivar context endpoint", "local
// custody authority must use /api/agent-sessions/<id>/context".
Result<url::Url> local_custody_context_url(std::string_view text);

// The expiry, in whole seconds, that a v3 custody token carries for this
// binding, while it lies after `now_ms`. Errors: "server-validated local
// custody token is malformed", "... has no payload", "... requires execution
// protocol v3", "... expiry is invalid", "... fence is invalid", "... does not
// match this worktree binding", "... is expired".
Result<uint64_t> server_validated_token_expiry(std::string_view token, const LocalExecutionBindingV1& binding,
                                               uint64_t now_ms);

// Under the binding lock: refuses a stopped task (custody_refusal) or one
// whose binding is not the given one, else writes the live lease.
Status commit_refreshed_custody_lease(LocalTask& task, const LocalExecutionBindingV1& binding,
                                      uint64_t expires_at_unix);

// The refusal for a stopped task: "revocation pending" while a stranded
// revocation has not confirmed the lease revoked, else "was revoked".
std::string custody_refusal(LocalTask& task);

struct CustodyRefreshSettings {
  // The whole request, connection included.
  std::chrono::milliseconds request_limit{15000};
};

// The command: checks, asks the endpoint, and commits the lease. Errors: the
// texts of the steps above and "task {} not found", "local worktree has no
// sealed execution binding; restart with the current Desktop", "local
// custody authority does not match this worktree; restart the Mission",
// "local custody authority client: {}", "verify current local custody
// authority: {}", "Tessivar rejected local custody authority (HTTP {});
// update/restart Desktop and retry the Mission", "read local custody clock:
// {}".
Status refresh_local_custody_lease(LocalHarnessState& state, const std::string& task_id, const std::string& context_url,
                                   const CustodyToken& context_token, const LocalExecutionBindingV1& execution_binding);
Status refresh_local_custody_lease_with(LocalHarnessState& state, const std::string& task_id,
                                        const std::string& context_url, const CustodyToken& context_token,
                                        const LocalExecutionBindingV1& execution_binding,
                                        const CustodyRefreshSettings& settings);

}  // namespace local_harness
