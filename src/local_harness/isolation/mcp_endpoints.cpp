/*
 * Checks a list of endpoint records as a whole and turns a list into the references an execution
 * spec takes. The check walks the list once and carries the port and capability of the entries
 * accepted so far, so later entries must agree with them; one bad entry refuses the whole list.
 * The conversion copies id and url without checking anything, so it carries the guarantees of the
 * check only for a list that came out of it.
 */
#include "local_harness/isolation/mcp_endpoints.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <string>

#include "core/text.hpp"
#include "core/url.hpp"

namespace local_harness {

namespace {

constexpr std::string_view kNotTheBroker = "harness MCP endpoints must target the attempt loopback broker";

bool valid_id(std::string_view id) {
  if (id.empty() || id.size() > 80) return false;
  return std::all_of(id.begin(), id.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'; });
}

bool is_capability(std::string_view s) { return s.size() == 64 && text::is_lower_hex(s); }

}  // namespace

Result<std::vector<LocalMcpEndpoint>> validate_local_mcp_endpoints(std::span<const LocalMcpEndpoint> endpoints) {
  if (endpoints.size() > kMaxLocalMcpEndpoints) return fail("too many local MCP endpoints");
  std::vector<LocalMcpEndpoint> kept;
  kept.reserve(endpoints.size());
  std::set<std::string, std::less<>> ids;
  std::optional<uint16_t> port;
  std::optional<std::string> capability;
  for (const LocalMcpEndpoint& endpoint : endpoints) {
    // insert reports false for an id already in the set, so one step both records the id and finds
    // duplicates.
    if (!valid_id(endpoint.id) || !ids.insert(endpoint.id).second)
      return fail("local MCP endpoint identity is invalid or duplicated");
    auto parsed = url::parse(text::trim(endpoint.url));
    if (!parsed) return fail("local MCP endpoint URL is invalid");
    const url::Url& u = *parsed;
    if (u.scheme != "http" || u.host != "127.0.0.1" || !u.port || u.has_credentials() || u.query || u.fragment)
      return fail(std::string(kNotTheBroker));
    // The first entry has no port to be compared with and sets it; with ports 4000 and then 4001,
    // the second entry refuses the list.
    if (port && *port != *u.port) return fail(std::string(kNotTheBroker));
    // "/mcp/{capability}/{id}", nothing before or after.
    if (!u.path.starts_with("/")) return fail(std::string(kNotTheBroker));
    auto segments = text::split(std::string_view(u.path).substr(1), '/');
    // Tying the last segment to the entry's own id keeps an entry from being listed under one id
    // while its url leads to another's.
    if (segments.size() != 3 || segments[0] != "mcp" || !is_capability(segments[1]) || segments[2] != endpoint.id)
      return fail(std::string(kNotTheBroker));
    if (capability && *capability != segments[1]) return fail(std::string(kNotTheBroker));
    port = *u.port;
    capability = std::string(segments[1]);
    kept.push_back({endpoint.id, u.href});
  }
  // The ids are unique by now, so the result does not depend on the order of the input.
  std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  return kept;
}

std::vector<execution_spec::McpServerRef> mcp_server_refs(std::span<const LocalMcpEndpoint> endpoints) {
  std::vector<execution_spec::McpServerRef> refs;
  refs.reserve(endpoints.size());
  for (const LocalMcpEndpoint& endpoint : endpoints) refs.push_back({endpoint.id, endpoint.url});
  return refs;
}

}  // namespace local_harness
