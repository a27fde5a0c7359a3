#pragma once
// The quota-reading commands. Only Codex is read live, through its app
// server in the private home of the chosen profile; Grok and Claude answer a
// fixed "unavailable" without reading anything.
#include <optional>
#include <string>

#include "core/result.hpp"
#include "local_harness/discovery/vendor_quota.hpp"

namespace local_harness {

// The rate limits of a Codex profile ("default" when absent): an unknown
// profile rejects the call with its home's error; every other problem is an
// answered status other than "ok".
Result<vendor_quota::QuotaProbeResult> read_codex_account_rate_limits(
    const std::optional<std::string>& account_profile_id);

vendor_quota::QuotaProbeResult read_grok_cli_billing();
vendor_quota::QuotaProbeResult read_claude_oauth_usage();

}  // namespace local_harness
