#pragma once
// Asking an installed Codex about the signed-in account and its rate-limit
// windows without reading any of its credential files: its app server runs
// as a short-lived child speaking newline-delimited JSON-RPC on standard
// input and output, gets the handshake and exactly one request, and is
// stopped. Whatever the child does runs under the Codex home the caller
// names; nothing here opens a network connection.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/process.hpp"

namespace vendor_quota {

// "ok" with the response's result as payload (JSON null when it had none),
// or "unavailable" / "auth_revoked" with a detail.
struct QuotaProbeResult {
  std::string status;
  std::optional<json::Value> payload;
  std::optional<std::string> detail;
  std::optional<uint64_t> retry_after_ms;
  friend bool operator==(const QuotaProbeResult&, const QuotaProbeResult&) = default;
};
// {"status", "payload", "detail", "retryAfterMs"} in that order, absent
// members left out (a present null payload is written).
json::Value to_json(const QuotaProbeResult& result);

QuotaProbeResult result_status(std::string_view status, std::string_view detail);
QuotaProbeResult result_ok(json::Value payload);

// A revoked or rejected sign-in ("token revoked", "invalid oauth",
// "unauthorized") is "auth_revoked" with "Codex rejected the subscription
// token"; "not logged", "authentication required" or "unauthenticated" is
// "unavailable" with "Codex is not signed in"; anything else "unavailable"
// with the text as it came.
QuotaProbeResult classify_rpc_error(std::string_view text);

// One compact JSON line ending in LF: {"id","method","params"} or
// {"method","params"}, params left out when absent.
std::string encode_rpc(uint64_t id, std::string_view method, const std::optional<json::Value>& params);
std::string encode_notification(std::string_view method, const std::optional<json::Value>& params);

struct CodexRpcLimits {
  // How long the caller waits for the exchange before it gives up and stops
  // the child (TERM, then KILL to its group after kill_after).
  std::chrono::milliseconds answer{9000};
  // Between lines, the exchange itself gives up after this long.
  std::chrono::milliseconds exchange{8000};
  std::chrono::milliseconds kill_after{2000};
};

// Runs `{program} -c cli_auth_credentials_store="file" app-server --listen
// stdio://` in "/" with the caller's pairs (never their PATH: the child's is
// the harness child PATH of the program built from the first "PATH" pair),
// CODEX_HOME set to the home, and sends "initialize", "initialized" and one
// request of `method`. Never fails otherwise: every problem is a status
// other than "ok". The child has been reaped, or signalled while still
// unreaped, by the time this returns.
QuotaProbeResult probe_codex_rpc(std::string_view program, const std::filesystem::path& codex_home,
                                 const proc::Env& env, std::string_view method, const CodexRpcLimits& limits = {});

// Makes the next probe's worker thread fail to start. For tests.
void fail_next_worker_start_for_tests();

}  // namespace vendor_quota
