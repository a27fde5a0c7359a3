/*
 * Renews a task's short custody lease once a remote endpoint has accepted the caller's token. A
 * refresh first compares the request with the task's sealed binding and stop bit, then checks the
 * URL, sends the token, and reads the expiry out of that same token. The binding lock is not held
 * during the network exchange, so the commit step takes it again and repeats the binding and stop
 * checks before writing the lease. Token copies made along the way are wiped or kept in secret
 * buffers.
 */
#include "local_harness/isolation/custody_refresh.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <vector>

#include "core/guarded.hpp"
#include "core/http_client.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "local_harness/isolation/custody.hpp"
#include "local_harness/isolation/execution_binding.hpp"

namespace local_harness {

namespace {

constexpr const char* kMismatch = "local custody authority does not match this worktree; restart the Mission";
// Upper bound on one renewal: without another successful refresh the lease lapses about this many
// seconds after the last one.
constexpr uint64_t kLeaseSeconds = 30;

bool is_trusted_host(std::string_view host) {
  if (host == "localhost" || host == "127.0.0.1") return true;
  // Accepts only proper subdomains. The length test demands at least one character before the dot
  // and keeps the index below from underflowing; the dot test refuses a longer name that merely
  // ends in the same letters.
  return host.size() > kServiceDomain.size() + 1 && host.ends_with(kServiceDomain) &&
         host[host.size() - kServiceDomain.size() - 1] == '.';
}

std::optional<uint64_t> parse_u64(std::string_view s) {
  uint64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be digits: "12x" stops at the x and is refused, as are a sign, a leading
  // space and a value beyond 64 bits.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// One GET of the custody context endpoint on a client of its own: no
// redirects, the whole exchange within the limit, the body thrown away.
// Answers the HTTP status.
Result<int> get_custody_context(const std::string& url, std::string_view token, std::chrono::milliseconds limit) {
  http::ClientOptions options;
  options.timeout = limit;
  // With redirects off the bearer token is not carried on to another address; a 3xx comes back as
  // a plain status, which the caller refuses.
  options.follow_redirects = false;
  auto client = http::Client::create(std::move(options));
  if (!client) return fail("local custody authority client: " + client.error());
  http::Request request;
  request.url = url;
  std::string bearer;  // one buffer of our own, zeroed below
  // Seven is the length of "Bearer ", so the appends need no reallocation that would leave a piece
  // of the token in freed memory.
  bearer.reserve(7 + token.size());
  bearer.append("Bearer ").append(token);
  request.headers.push_back({"Authorization", std::move(bearer)});
  auto head = client->stream(
      request, [](const http::Head&) -> Status { return {}; }, [](std::string_view) -> Status { return {}; });
  // Wiped before the result is looked at, so a failed exchange clears the header too.
  crypto::secure_zero(request.headers.front().value);
  if (!head) return fail("verify current local custody authority: " + head.error().message);
  return head->status;
}

Result<LocalExecutionBindingV1> task_binding(LocalTask& task) {
  auto lock = task.execution_binding.lock();
  if (!lock) return fail(lock.error());
  if (!(*lock)->has_value())
    return fail("local worktree has no sealed execution binding; restart with the current Desktop");
  // Returns a copy, so the lock is released on return and the caller can go on to the network
  // without holding it.
  return ***lock;
}

}  // namespace

Result<CustodyToken> read(const json::Value& v, json::Tag<CustodyToken>) {
  if (!v.is_string()) return fail(json::invalid_type(v, "a string"));
  return CustodyToken{crypto::SecretBytes(v.as_string())};
}

Result<url::Url> local_custody_context_url(std::string_view text) {
  auto parsed = url::parse(text);
  if (!parsed) return fail("local custody authority requires a valid Tessivar context URL");
  constexpr const char* kUntrusted = "local custody authority must come from the trusted Tessivar context endpoint";
  const std::string& host = parsed->host;
  if (host.empty() || !is_trusted_host(host)) return fail(kUntrusted);
  const bool loopback = host == "localhost" || host == "127.0.0.1";
  // Plain http is accepted for the two loopback hosts only; elsewhere the token would travel
  // unencrypted.
  if (!loopback && parsed->scheme != "https") return fail(kUntrusted);
  if (parsed->query || parsed->fragment) return fail(kUntrusted);
  const std::string& path = parsed->path;
  constexpr const char* kShape = "local custody authority must use /api/agent-sessions/<id>/context";
  if (!path.starts_with("/")) return fail(kShape);
  // The leading slash is dropped before splitting, so "/api/agent-sessions/abc/context" gives
  // exactly four segments, with "abc" as the id that must not be blank.
  auto segments = text::split(std::string_view(path).substr(1), '/');
  if (segments.size() != 4 || segments[0] != "api" || segments[1] != "agent-sessions" ||
      text::trim(segments[2]).empty() || segments[3] != "context")
    return fail(kShape);
  return parsed;
}

namespace {

// Reads the nine colon-separated payload fields: the version at 0, the expiry in milliseconds at
// 3, and the attempt, plan revision, contract digest and fence at 5 to 8. The other fields are not
// examined.
Result<uint64_t> token_expiry_from_payload(std::string_view payload, const LocalExecutionBindingV1& binding,
                                           uint64_t now_ms) {
  auto fields = text::split(payload, ':');
  if (fields.size() != 9 || fields[0] != "v3")
    return fail("server-validated local custody token requires execution protocol v3");
  auto expiry_ms = parse_u64(fields[3]);
  if (!expiry_ms) return fail("server-validated local custody token expiry is invalid");
  auto fence = parse_u64(fields[8]);
  if (!fence) return fail("server-validated local custody token fence is invalid");
  if (fields[5] != binding.attempt_id || fields[6] != binding.plan_revision_id ||
      fields[7] != binding.output_contract_digest || *fence != binding.custody_fence)
    return fail("server-validated local custody token does not match this worktree binding");
  // A token is already expired at its exact expiry millisecond. The division below rounds down, so
  // 61999 ms becomes second 61 and the lease cannot outlast the token.
  if (now_ms >= *expiry_ms) return fail("server-validated local custody token is expired");
  return *expiry_ms / 1000;
}

}  // namespace

// Only decodes the token and compares its contents with the binding; it proves nothing about who
// issued it. Call it after the endpoint has accepted the same token.
Result<uint64_t> server_validated_token_expiry(std::string_view token, const LocalExecutionBindingV1& binding,
                                               uint64_t now_ms) {
  constexpr const char* kMalformed = "server-validated local custody token is malformed";
  auto decoded = text::base64url_decode(text::trim(token));
  if (!decoded) return fail(kMalformed);
  crypto::SecretBytes bytes(std::move(*decoded));
  auto document = json::parse(bytes.view());
  if (!document) return fail(kMalformed);
  json::Value* payload = document->is_object() ? document->find("payload") : nullptr;
  if (!payload || !payload->is_string()) return fail("server-validated local custody token has no payload");
  auto expiry = token_expiry_from_payload(payload->as_string(), binding, now_ms);
  // The parsed document holds its own copy of the payload apart from the secret buffer, so it is
  // wiped by hand, after the expiry has been taken from it and on failure as well.
  crypto::secure_zero(payload->as_string());
  return expiry;
}

std::string custody_refusal(LocalTask& task) {
  // Both flags set means the provider was lost but no revoked lease has been written successfully
  // yet. Once a lease with expiry 0 is stored, the live flag drops and the final text below
  // applies. Only atomics are read, so this may be called with the binding lock held.
  if (task.provider_stranded.load() && task.custody_lease_live.load())
    return "local custody revocation pending: the task's lease file is not confirmed revoked and its provider "
           "process group is not confirmed gone; retry, do not settle";
  return "local custody authority was revoked: the task is stopped; the lease is not renewed";
}

Status commit_refreshed_custody_lease(LocalTask& task, const LocalExecutionBindingV1& binding,
                                      uint64_t expires_at_unix) {
  auto lock = task.execution_binding.lock();
  if (!lock) return fail(lock.error());
  // Checked under the same lock that revocation holds while it sets the bit and writes expiry 0.
  // If revocation came first, the bit is seen here; if this write comes first, revocation
  // overwrites it.
  if (task.stop_word.load() & kStopRequested) return fail(custody_refusal(task));
  // The binding may have changed during the network exchange; an empty one also counts as a
  // mismatch.
  if (**lock != binding) return fail(kMismatch);
  return write_local_custody_lease_file(task, expires_at_unix, binding);
}

Status refresh_local_custody_lease(LocalHarnessState& state, const std::string& task_id, const std::string& context_url,
                                   const CustodyToken& context_token,
                                   const LocalExecutionBindingV1& execution_binding) {
  return refresh_local_custody_lease_with(state, task_id, context_url, context_token, execution_binding, {});
}

Status refresh_local_custody_lease_with(LocalHarnessState& state, const std::string& task_id,
                                        const std::string& context_url, const CustodyToken& context_token,
                                        const LocalExecutionBindingV1& execution_binding,
                                        const CustodyRefreshSettings& settings) {
  auto task = state.get_task(task_id);
  if (!task) return fail(task.error());
  auto binding = validate_execution_binding(execution_binding);
  if (!binding) return fail(binding.error());
  auto current = task_binding(**task);
  if (!current) return fail(current.error());
  // These local checks run before the request, so the token is not sent for a task that is stopped
  // or bound to another attempt.
  if (*current != *binding) return fail(kMismatch);
  if ((*task)->stop_word.load() & kStopRequested) return fail(custody_refusal(**task));
  auto endpoint = local_custody_context_url(context_url);
  if (!endpoint) return fail(endpoint.error());

  // The same trimmed view is sent and later decoded, so the expiry comes from exactly the token
  // the endpoint accepted.
  const std::string_view token = text::trim(context_token.value.view());
  auto status = get_custody_context(endpoint->href, token, settings.request_limit);
  if (!status) return fail(status.error());
  if (*status < 200 || *status > 299)
    return fail("Tessivar rejected local custody authority (HTTP " + std::to_string(*status) +
                "); update/restart Desktop and retry the Mission");

  // The clock is read after the answer, so a slow exchange does not shorten the lease and a token
  // that expired meanwhile is refused.
  const auto since_epoch = timeutil::now().time_since_epoch();
  // A negative count would turn into a huge unsigned time in the cast below.
  if (since_epoch.count() < 0) return fail("read local custody clock: the system clock is before 1970");
  const uint64_t now_ms =
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
  auto token_expiry = server_validated_token_expiry(token, *binding, now_ms);
  if (!token_expiry) return fail(token_expiry.error());
  // The earlier limit wins: at 1000500 ms with a token expiring at second 1020, the choice is
  // between 1030 and 1020, and the lease ends at 1020.
  const uint64_t expiry = std::min(now_ms / 1000 + kLeaseSeconds, *token_expiry);
  return commit_refreshed_custody_lease(**task, *binding, expiry);
}

}  // namespace local_harness
